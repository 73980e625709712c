// The text logs: every line becomes a log action queued on the request's
// channel and run later, in order, by the one log writer thread.
//
//   "lua-log.txt"          lua_log_line         "[%8.1fms] %s"
//   "http-log.txt"         write_http_log       "[%8.1fms] %s"
//   "timing-log.txt"       logtime_url          "%s: %s"
//                          log_time_interval    "  [%-35s %s>] %s" / "  [%-35s %s<] %s (%7.1fms)"
//   "files-downloaded.txt" log_file_retrieval   printed(a) + "  " + printed(b)
#pragma once

#include <string>
#include <string_view>

#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The loops of the log writer thread (runs each action; a failure prints
// "writelog error: " + text) and of the log drain thread (drops each action).
[[noreturn]] void runLogWriter(const LogChan& chan);
[[noreturn]] void runLogDrain(const LogChan& chan);

void queue_log_action(const RefType& ref, LogAction action);

// Appends one line (and a line feed) to a file of the working directory,
// opening and closing it; throws on failure.
void appendLine(const std::string& file, const std::string& line);

// end - start in milliseconds, computed exactly and converted to double once.
[[nodiscard]] double elapsed_ms(UtcTime start, UtcTime end);

// The "lua-log.txt" line for a finished action (queued on logChan).
void queueLuaLogLine(const RefType& ref, std::string label, UtcTime t0, UtcTime t1);

template <class F>
auto lua_log_line(const RefType& ref, std::string label, F&& action) -> decltype(action()) {
    const UtcTime t0 = nowUtc();
    if constexpr (std::is_void_v<decltype(action())>) {
        action();
        queueLuaLogLine(ref, std::move(label), t0, nowUtc());
    } else {
        auto result = action();
        queueLuaLogLine(ref, std::move(label), t0, nowUtc());
        return result;
    }
}

void write_http_log(const RefType& ref, std::string text, UtcTime start, UtcTime end);

// Prints "log_http:" + label + " exception: " + the exception when the action throws, and rethrows.
void printLogHttpException(std::string_view label, const std::exception_ptr& e);

template <class F>
auto log_http(std::string_view label, F&& action) -> decltype(action()) {
    try {
        return action();
    } catch (...) {
        printLogHttpException(label, std::current_exception());
        throw;
    }
}

// The two halves of a timed section; log_time_interval joins them around the action.
struct TimedSection {
    UtcTime t0;
    std::string colons;
};
[[nodiscard]] TimedSection beginTimedSection(const RefType& ref, const std::string& label);
void endTimedSection(const RefType& ref, const std::string& label, const TimedSection& section);
void failTimedSection(const std::string& label, const std::exception_ptr& e);

template <class F>
auto log_time_interval(const RefType& ref, const std::string& label, F&& action) -> decltype(action()) {
    const TimedSection section = beginTimedSection(ref, label);
    try {
        if constexpr (std::is_void_v<decltype(action())>) {
            action();
            endTimedSection(ref, label, section);
        } else {
            auto result = action();
            endTimedSection(ref, label, section);
            return result;
        }
    } catch (...) {
        failTimedSection(label, std::current_exception());
        throw;
    }
}

void logtime_url(const RefType& ref, std::string_view label, const Uri& uri);
void append_timing_log(const RefType& ref, std::string line);

void queueFileRetrievalLine(const RefType& ref, std::string first, std::string second);

template <class A, class B>
void log_file_retrieval(const RefType& ref, const A& first, const B& second) {
    queueFileRetrievalLine(ref, printed(first), printed(second));
}

inline void log_debug(const RefType& /*ref*/, std::string_view /*text*/) {}

}  // namespace tarnwick
