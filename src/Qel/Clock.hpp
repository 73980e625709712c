// Time values and the program's one clock.
//
// `UtcTime` is a point in time (nanoseconds since the Unix epoch); `ZonedTime`
// is a local calendar time together with its zone. Every part of the program
// reads time through `nowUtc()` / `nowLocal()`, so tests can install a
// `ManualClock` with `ScopedClock` instead of sleeping.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarnwick {

struct UtcTime {
    std::int64_t nanos = 0;  // since 1970-01-01 00:00:00 UTC
    auto operator<=>(const UtcTime&) const = default;
};

[[nodiscard]] inline UtcTime addSeconds(UtcTime t, double seconds) {
    return UtcTime{t.nanos + static_cast<std::int64_t>(seconds * 1e9)};
}

// A calendar date and time of day in some zone.
struct ZonedTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanos = 0;       // fraction of the second, 0..999999999
    int offsetMinutes = 0;        // east of UTC
    std::string zoneAbbreviation; // empty when the zone has none
    bool operator==(const ZonedTime&) const = default;
};

// The calendar form of a UTC time in UTC, and in the process's local zone.
[[nodiscard]] ZonedTime utcCalendar(UtcTime t);
[[nodiscard]] ZonedTime toLocalTime(UtcTime t);
// Inverse of utcCalendar (the zone fields are ignored); false when out of range.
[[nodiscard]] bool fromUtcCalendar(const ZonedTime& cal, UtcTime& out);

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual UtcTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] UtcTime now() const override;
};

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
public:
    explicit ManualClock(UtcTime start = UtcTime{1'700'000'000'000'000'000}) : time_(start) {}
    [[nodiscard]] UtcTime now() const override;
    void set(UtcTime t);
    void advanceSeconds(double seconds);

private:
    mutable std::mutex mutex_;
    UtcTime time_;
};

// The installed clock (the system clock unless a test installed another).
[[nodiscard]] UtcTime nowUtc();
[[nodiscard]] ZonedTime nowLocal();

// Installs a clock for the lifetime of the object (tests only; not nestable across threads).
class ScopedClock {
public:
    explicit ScopedClock(const Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    const Clock* previous_;
};

}  // namespace tarnwick
