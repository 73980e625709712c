/*
 * Turns the installed clock's reading into UTC nanoseconds and converts those to and from calendar
 * fields. nowUtc loads one atomic pointer, which ScopedClock swaps and later restores, and
 * nowLocal passes the reading on to toLocalTime. Both calendar conversions first split the count
 * with splitNanos, so times before 1970 still get a fraction from 0 to 999999999.
 */
#include "Qel/Clock.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

namespace tarnwick {

namespace {

// Never destroyed: detached threads (the connection channels') read the clock
// until the process ends, also while static objects are destroyed at exit.
const SystemClock& systemClock = *new SystemClock;
std::atomic<const Clock*> installedClock{&systemClock};

// std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 give January 2024.
// The zone fields are left for the caller to fill.
ZonedTime calendarOf(const std::tm& tm, std::int64_t fraction) {
    ZonedTime z;
    z.year = tm.tm_year + 1900;
    z.month = tm.tm_mon + 1;
    z.day = tm.tm_mday;
    z.hour = tm.tm_hour;
    z.minute = tm.tm_min;
    z.second = tm.tm_sec;
    z.nanos = fraction;
    return z;
}

// Splits nanoseconds into whole seconds (rounded down) and the fraction.
void splitNanos(std::int64_t nanos, std::time_t& seconds, std::int64_t& fraction) {
    std::int64_t s = nanos / 1'000'000'000;
    std::int64_t f = nanos % 1'000'000'000;
    // Division truncates toward zero: -1 ns gives s = 0 and f = -1, which becomes second -1 with
    // fraction 999999999.
    if (f < 0) {
        f += 1'000'000'000;
        s -= 1;
    }
    seconds = static_cast<std::time_t>(s);
    fraction = f;
}

}  // namespace

ZonedTime utcCalendar(UtcTime t) {
    std::time_t seconds;
    std::int64_t fraction;
    splitNanos(t.nanos, seconds, fraction);
    // By arithmetic rather than gmtime_r, which takes the C library's time
    // zone lock: every timing line of every thread reads the calendar.
    using namespace std::chrono;
    const std::int64_t secs = seconds;
    std::int64_t dayNumber = secs / 86400;
    std::int64_t secondOfDay = secs % 86400;
    // The same rounding down for days: second -1 becomes day -1, second 86399, which is 1969-12-31
    // 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        dayNumber -= 1;
    }
    const year_month_day ymd{sys_days{days{dayNumber}}};
    ZonedTime z;
    z.year = static_cast<int>(ymd.year());
    z.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    z.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    z.hour = static_cast<int>(secondOfDay / 3600);
    z.minute = static_cast<int>(secondOfDay % 3600 / 60);
    z.second = static_cast<int>(secondOfDay % 60);
    z.nanos = fraction;
    z.zoneAbbreviation = "UTC";
    return z;
}

ZonedTime toLocalTime(UtcTime t) {
    std::time_t seconds;
    std::int64_t fraction;
    splitNanos(t.nanos, seconds, fraction);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    ZonedTime z = calendarOf(tm, fraction);
    // tm_gmtoff is in seconds east of UTC, so 5400 becomes 90.
    z.offsetMinutes = static_cast<int>(tm.tm_gmtoff / 60);
    z.zoneAbbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
    return z;
}

// On false, out is left untouched. Second 60 is accepted and counts as second 0 of the next
// minute.
bool fromUtcCalendar(const ZonedTime& cal, UtcTime& out) {
    if (cal.month < 1 || cal.month > 12 || cal.day < 1 || cal.day > 31 || cal.hour < 0 || cal.hour > 23 ||
        cal.minute < 0 || cal.minute > 59 || cal.second < 0 || cal.second > 60 || cal.nanos < 0 ||
        cal.nanos > 999'999'999 || cal.year < -32767 || cal.year > 32767) {
        return false;
    }
    using namespace std::chrono;
    const year_month_day ymd{year{cal.year}, month{static_cast<unsigned>(cal.month)},
                             day{static_cast<unsigned>(cal.day)}};
    // Rejects days the month lacks, such as 30 February, which pass the range checks above.
    if (!ymd.ok()) {
        return false;
    }
    const auto days = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t secs = static_cast<std::int64_t>(days) * 86400 + cal.hour * 3600 + cal.minute * 60 + cal.second;
    // Negative times carry the fraction as a negative remainder, so the earliest ones fit.
    const bool borrow = secs < 0 && cal.nanos > 0;
    std::int64_t nanos = 0;
    // Second -1 with nanos 999999999 is computed as 0 * 1e9 - 1 = -1. Without the borrow, the
    // multiplication would overflow for second -9223372037, although its last nanoseconds are
    // representable.
    if (__builtin_mul_overflow(borrow ? secs + 1 : secs, std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, borrow ? cal.nanos - 1'000'000'000 : cal.nanos, &nanos)) {
        return false;
    }
    out = UtcTime{nanos};
    return true;
}

UtcTime SystemClock::now() const {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return UtcTime{std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()};
}

UtcTime ManualClock::now() const {
    const std::lock_guard lock(mutex_);
    return time_;
}

void ManualClock::set(UtcTime t) {
    const std::lock_guard lock(mutex_);
    time_ = t;
}

void ManualClock::advanceSeconds(double seconds) {
    const std::lock_guard lock(mutex_);
    // Read and written under one lock, so concurrent advances all count.
    time_ = addSeconds(time_, seconds);
}

UtcTime nowUtc() { return installedClock.load()->now(); }

ZonedTime nowLocal() { return toLocalTime(nowUtc()); }

// Only the address is kept, so the clock must outlive its installation. Nested scopes must end in
// reverse order, since each restores what it replaced.
ScopedClock::ScopedClock(const Clock& clock) : previous_(installedClock.exchange(&clock)) {}

ScopedClock::~ScopedClock() { installedClock.store(previous_); }

}  // namespace tarnwick
