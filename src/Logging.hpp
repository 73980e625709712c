// The text logs: every line becomes a log action queued on the request's
// channel and run later, in order, by the one log writer thread. Queueing never
// blocks and never touches the disk. The writer takes every action queued at
// once and appends the lines of each file with one open, write and close, so
// no file stays open and each may be moved or deleted while the proxy runs.
//
//   "lua-log.txt"          lua_log_line         "[%8.1fms] %s"                  (logChan)
//   "http-log.txt"         write_http_log       "[%8.1fms] %s"                  (httpLogChan)
//   "timing-log.txt"       logtime_url          "%s: %s"                        (logChan)
//                          log_time_interval    "  [%-35s %s>] %s" / "  [%-35s %s<] %s (%7.1fms)"
//   "files-downloaded.txt" log_file_retrieval   printed(a) + "  " + printed(b)  (logChan)
//
// No log holds a password: every form or query parameter whose name contains
// "password" in any case is written with an empty value (withoutPasswords),
// while the request itself goes to the game unchanged.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// Whether a parameter of that (decoded) name holds a password: the name
// contains "password" in any case.
[[nodiscard]] bool isPasswordName(std::string_view name);
// The parameters with the value of every password parameter emptied.
[[nodiscard]] ParamList withoutPasswords(ParamList params);
[[nodiscard]] std::optional<ParamList> withoutPasswords(std::optional<ParamList> params);
// The URI with the value of every password parameter of its query emptied; the
// rest of the query stays byte for byte.
[[nodiscard]] Uri withoutPasswords(Uri uri);
// The printed URI as the logs show it (in lines and in timed-section labels).
[[nodiscard]] std::string loggedUri(const Uri& uri);

// The loops of the log writer thread (runs each action; a failure prints
// "writelog error: " + text) and of the log drain thread (drops each action).
[[noreturn]] void runLogWriter(const LogChan& chan);
[[noreturn]] void runLogDrain(const LogChan& chan);

void queue_log_action(const RefType& ref, LogAction action);

// Appends one line (and a line feed) to a file of the working directory,
// opening and closing it; throws std::system_error on failure.
void appendLine(const std::string& file, const std::string& line);

// end - start in milliseconds, computed exactly and converted to double once.
[[nodiscard]] double elapsed_ms(UtcTime start, UtcTime end);

namespace logging_detail {

// printf "%*.1f": fixed point with one decimal, right-aligned, growing as needed.
[[nodiscard]] std::string fixedOneDecimal(int width, double value);

// The "lua-log.txt" line for a finished action (queued on logChan).
void queueLuaLogLine(const RefType& ref, std::string_view label, UtcTime t0, UtcTime t1);

// Prints prefix + label + " exception: " + the exception's printed text.
void printActionException(std::string_view prefix, std::string_view label, const std::exception_ptr& e);

// Runs the action; when it throws, prints the exception line and rethrows the same exception.
template <class F>
auto reportingFailure(std::string_view prefix, std::string_view label, F& action) -> decltype(action()) {
    try {
        return action();
    } catch (...) {
        printActionException(prefix, label, std::current_exception());
        throw;
    }
}

// Appends the bytes as they are to the file (opened, written and closed).
void appendText(const std::string& file, std::string_view bytes);

// The two halves of a timed section; log_time_interval joins them around the action.
struct TimedSection {
    UtcTime t0;
    std::string colons;
};
[[nodiscard]] TimedSection beginTimedSection(const RefType& ref, std::string_view label);
void endTimedSection(const RefType& ref, std::string_view label, const TimedSection& section);

}  // namespace logging_detail

// Runs the action and, once it has returned, queues its "lua-log.txt" line with
// the elapsed time. An action that throws queues nothing and prints nothing.
template <class F>
auto lua_log_line(const RefType& ref, std::string_view label, F&& action) -> decltype(action()) {
    const UtcTime t0 = nowUtc();
    if constexpr (std::is_void_v<decltype(action())>) {
        action();
        logging_detail::queueLuaLogLine(ref, label, t0, nowUtc());
    } else {
        decltype(action()) result = action();
        logging_detail::queueLuaLogLine(ref, label, t0, nowUtc());
        return result;
    }
}

// Queues the "http-log.txt" line on httpLogChan.
void write_http_log(const RefType& ref, std::string_view text, UtcTime start, UtcTime end);
// The line of an answered request: the printed URI, then a blank and the
// printed parameters when there are any, passwords emptied.
void write_http_log(const RefType& ref, const Uri& uri, const std::optional<ParamList>& params, UtcTime start,
                    UtcTime end);

// Runs the action; when it throws, prints "log_http:" + label + " exception: " + text and rethrows.
template <class F>
auto log_http(std::string_view label, F&& action) -> decltype(action()) {
    return logging_detail::reportingFailure("log_http:", label, action);
}

// Runs the action as a timed section: a start line, the depth raised while it
// runs, an end line with the elapsed time. When the action throws, prints
// "log:" + label + " exception: " + text and rethrows; then no end line is
// written and the depth stays raised.
template <class F>
auto log_time_interval(const RefType& ref, std::string_view label, F&& action) -> decltype(action()) {
    const logging_detail::TimedSection section = logging_detail::beginTimedSection(ref, label);
    if constexpr (std::is_void_v<decltype(action())>) {
        logging_detail::reportingFailure("log:", label, action);
        logging_detail::endTimedSection(ref, label, section);
    } else {
        decltype(action()) result = logging_detail::reportingFailure("log:", label, action);
        logging_detail::endTimedSection(ref, label, section);
        return result;
    }
}

// Queues label + ": " + the printed URI on "timing-log.txt".
void logtime_url(const RefType& ref, std::string_view label, const Uri& uri);
void append_timing_log(const RefType& ref, std::string line);

// Queues printed(first) + two blanks + printed(second) on "files-downloaded.txt".
void queueFileRetrievalLine(const RefType& ref, std::string line);

namespace logging_detail {

// A value as a log may show it: URIs and parameter lists without passwords.
template <class T>
const T& loggable(const T& value) {
    return value;
}
inline Uri loggable(const Uri& uri) { return withoutPasswords(uri); }
inline std::optional<ParamList> loggable(const std::optional<ParamList>& params) { return withoutPasswords(params); }

}  // namespace logging_detail

template <class A, class B>
void log_file_retrieval(const RefType& ref, const A& first, const B& second) {
    queueFileRetrievalLine(ref, printed(logging_detail::loggable(first)) + "  " +
                                    printed(logging_detail::loggable(second)));
}

inline void log_debug(const RefType& /*ref*/, std::string_view /*text*/) {}

}  // namespace tarnwick
