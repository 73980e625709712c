#include "Logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

constexpr const char* luaLogFile = "lua-log.txt";
constexpr const char* httpLogFile = "http-log.txt";
constexpr const char* timingLogFile = "timing-log.txt";
constexpr const char* retrievalLogFile = "files-downloaded.txt";

// An open file descriptor, closed when it goes out of scope unless closed before.
class FileDescriptor {
public:
    // Takes ownership of fd. A negative value means no file is held, so a failed open can be
    // wrapped too.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice, the second time perhaps one that has since
    // been reused.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    // Closes now; false when the close reported an error.
    [[nodiscard]] bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Call it straight after the failing call, while errno still holds the cause. The exception is
// built before unwinding closes the descriptor, so that close cannot change the reported error.
[[noreturn]] void throwFileError(const std::string& file) {
    throw std::system_error(errno, std::generic_category(), file);
}

// "[%8.1fms] %s"
std::string elapsedLine(UtcTime start, UtcTime end, std::string_view text) {
    using logging_detail::fixedOneDecimal;
    std::string line = "[" + fixedOneDecimal(8, elapsed_ms(start, end)) + "ms] ";
    line += text;
    return line;
}

void queueOn(const LogChan& chan, const char* file, std::string line, bool printsOwnFailure = false) {
    chan->write(LogAction(file, std::move(line), printsOwnFailure));
}

}  // namespace

void LogAction::operator()() const {
    if (!isLine()) {
        action_();
        return;
    }
    try {
        logging_detail::appendText(file_, line_ + '\n');
    } catch (...) {
        if (!printsOwnFailure_) {
            throw;
        }
        printFailure(std::current_exception());
    }
}

void LogAction::printFailure(const std::exception_ptr& failure) const {
    printLine((printsOwnFailure_ ? "lua_log_line error:" : "writelog error: ") + printedException(failure));
}

namespace {

void runReportingFailure(const LogAction& action) {
    try {
        action();
    } catch (...) {
        printLine("writelog error: " + printedException(std::current_exception()));
    }
}

// The lines taken from the channel at once, by file in the order each file
// first appears, every file's lines in queue order; each file is opened,
// written and closed once for all of its lines.
class LineBatch {
public:
    void add(const LogAction& append) {
        auto file = std::find_if(files_.begin(), files_.end(),
                                 [&](const FileLines& f) { return sameFile(f.lines.front()->file(), append.file()); });
        if (file == files_.end()) {
            files_.push_back(FileLines{{&append}, append.line().size()});
        } else {
            file->lines.push_back(&append);
            file->size += 1 + append.line().size();
        }
    }

    void write() {
        std::string text;
        for (const FileLines& file : files_) {
            // One text of the whole size at once, not one grown line by line.
            text.clear();
            text.reserve(file.size + 1);
            for (const LogAction* append : file.lines) {
                if (append != file.lines.front()) {
                    text += '\n';
                }
                text += append->line();
            }
            text += '\n';
            try {
                logging_detail::appendText(file.lines.front()->file(), text);
            } catch (...) {
                for (const LogAction* append : file.lines) {
                    append->printFailure(std::current_exception());
                }
            }
        }
        files_.clear();
    }

private:
    // The same text log: most lines name theirs by the same constant.
    static bool sameFile(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

    struct FileLines {
        std::vector<const LogAction*> lines;
        std::size_t size = 0;  // of the lines joined by line feeds
    };
    std::vector<FileLines> files_;
};

// How many queued actions the writer takes at once, so that a steady stream of
// lines still reaches the files.
constexpr std::size_t maxBatch = 1024;
// How long the writer gathers lines after the first one of a batch: a page's
// lines come over a millisecond or two, so the lines of several pages share
// each file's open, write and close.
constexpr std::chrono::milliseconds gatherTime{20};

}  // namespace

bool isPasswordName(std::string_view name) {
    // "password" in any case of its ASCII letters, compared in place: every logged parameter name is looked at.
    constexpr std::string_view word = "password";
    const auto sameLetter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    };
    return std::search(name.begin(), name.end(), word.begin(), word.end(), sameLetter) != name.end();
}

ParamList withoutPasswords(ParamList params) {
    for (auto& [name, value] : params) {
        if (isPasswordName(name)) {
            value.clear();
        }
    }
    return params;
}

std::optional<ParamList> withoutPasswords(std::optional<ParamList> params) {
    if (params) {
        *params = withoutPasswords(std::move(*params));
    }
    return params;
}

Uri withoutPasswords(Uri uri) {
    if (uri.query.size() <= 1) {
        return uri;  // no query, or "?" alone
    }
    std::string_view rest = std::string_view(uri.query).substr(1);
    std::string query = "?";
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        const ParamList name = eq == std::string_view::npos ? ParamList{} : formDecode(pair.substr(0, eq));
        query += !name.empty() && isPasswordName(name.front().first) ? pair.substr(0, eq + 1) : pair;
        if (amp == std::string_view::npos) {
            break;
        }
        query += '&';
        rest.remove_prefix(amp + 1);
    }
    uri.query = std::move(query);
    return uri;
}

std::string loggedUri(const Uri& uri) { return printed(withoutPasswords(uri)); }

void runLogWriter(const LogChan& chan) {
    std::vector<LogAction> actions;
    LineBatch lines;
    for (;;) {
        actions.push_back(chan->read());
        // Asleep rather than waiting on the channel, so that queueing a line
        // meanwhile wakes nobody; not when a whole batch is already waiting,
        // so that the writer keeps up with any load.
        if (chan->size() < maxBatch) {
            std::this_thread::sleep_for(gatherTime);
        }
        chan->takeWaiting(actions, maxBatch - actions.size());
        // Another action runs after the lines queued before it are written.
        for (const LogAction& action : actions) {
            if (action.isLine()) {
                lines.add(action);
            } else {
                lines.write();
                runReportingFailure(action);
            }
        }
        lines.write();
        actions.clear();
    }
}

void runLogDrain(const LogChan& chan) {
    for (;;) {
        static_cast<void>(chan->read());
    }
}

void queue_log_action(const RefType& ref, LogAction action) { refLogChan(ref)->write(std::move(action)); }

void appendLine(const std::string& file, const std::string& line) { logging_detail::appendText(file, line + '\n'); }

void logging_detail::appendText(const std::string& file, std::string_view bytes) {
    // The logs hold the player's pages and requests: readable by the owner only.
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throwFileError(file);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError(file);
        }
        written += static_cast<std::size_t>(n);
    }
    if (!fd.close()) {
        throwFileError(file);
    }
}

double elapsed_ms(UtcTime start, UtcTime end) { return static_cast<double>(end.nanos - start.nanos) / 1e6; }

namespace logging_detail {

namespace {

// The digits of a non-negative value in tenths, when its rounding to tenths is
// beyond doubt: the product by ten is off by less than 1e-7 below 1e9, so a
// fraction not within 1e-6 of one half rounds as the exact value does.
std::optional<std::uint64_t> clearTenths(double value) {
    if (std::signbit(value) || !(value < 1e8)) {
        return std::nullopt;
    }
    const double tenths = value * 10.0;
    const double whole = std::floor(tenths);
    const double fraction = tenths - whole;
    if (std::fabs(fraction - 0.5) < 1e-6) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
}

}  // namespace

std::string fixedOneDecimal(int width, double value) {
    std::array<char, 400> digits{};
    char* end = nullptr;
    if (const std::optional<std::uint64_t> tenths = clearTenths(value)) {
        end = std::to_chars(digits.data(), digits.data() + digits.size(), *tenths / 10).ptr;
        *end++ = '.';
        *end++ = static_cast<char>('0' + *tenths % 10);
    } else {
        // to_chars rounds as printf does in the C locale, without its formatting machinery.
        end = std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, 1).ptr;
    }
    const auto length = static_cast<std::size_t>(end - digits.data());
    std::string text;
    text.reserve(std::max(length, static_cast<std::size_t>(std::max(width, 0))));
    if (length < static_cast<std::size_t>(width)) {
        text.append(static_cast<std::size_t>(width) - length, ' ');
    }
    text.append(digits.data(), length);
    return text;
}

void queueLuaLogLine(const RefType& ref, std::string_view label, UtcTime t0, UtcTime t1) {
    queueOn(refLogChan(ref), luaLogFile, elapsedLine(t0, t1, label), true);
}

void printActionException(std::string_view prefix, std::string_view label, const std::exception_ptr& e) {
    std::string line(prefix);
    line += label;
    line += " exception: ";
    line += printedException(e);
    printLine(line);
}

namespace {

// "  [%-35s %s%c] %s": the time, the section's colons, '>' or '<', the label;
// built in one text, as every page writes some fifty of them.
std::string timedLine(UtcTime t, const std::string& colons, char mark, std::string_view label,
                      std::size_t room) {
    std::string line;
    line.reserve(48 + colons.size() + label.size() + room);
    line += "  [";
    const std::size_t timeStart = line.size();
    showPrec(line, 0, t);
    constexpr std::size_t timeWidth = 35;
    if (const std::size_t written = line.size() - timeStart; written < timeWidth) {
        line.append(timeWidth - written, ' ');
    }
    line += ' ';
    line += colons;
    line += mark;
    line += "] ";
    line += label;
    return line;
}

}  // namespace

TimedSection beginTimedSection(const RefType& ref, std::string_view label) {
    const UtcTime t0 = nowUtc();
    // A page processing thread may still close a section after the next job has
    // reset the shared depth to 0, so the cell can briefly read below zero.
    const std::int64_t depth = std::max<std::int64_t>(refTimingDepth(ref)->get(), 0);
    TimedSection section{t0, std::string(static_cast<std::size_t>(depth), ':')};
    append_timing_log(ref, timedLine(t0, section.colons, '>', label, 0));
    refTimingDepth(ref)->modify([](std::int64_t d) { return d + 1; });
    return section;
}

void endTimedSection(const RefType& ref, std::string_view label, const TimedSection& section) {
    refTimingDepth(ref)->modify([](std::int64_t d) { return d - 1; });
    const UtcTime t1 = nowUtc();
    std::string line = timedLine(t1, section.colons, '<', label, 16);
    line += " (";
    line += fixedOneDecimal(7, elapsed_ms(section.t0, t1));
    line += "ms)";
    append_timing_log(ref, std::move(line));
}

}  // namespace logging_detail

void write_http_log(const RefType& ref, std::string_view text, UtcTime start, UtcTime end) {
    queueOn(ref.logStuff.httpLogChan, httpLogFile, elapsedLine(start, end, text));
}

void write_http_log(const RefType& ref, const Uri& uri, const std::optional<ParamList>& params, UtcTime start,
                    UtcTime end) {
    std::string text = loggedUri(uri);
    if (params) {
        text += ' ';
        text += printed(withoutPasswords(*params));
    }
    write_http_log(ref, text, start, end);
}

void logtime_url(const RefType& ref, std::string_view label, const Uri& uri) {
    std::string line(label);
    line += ": ";
    line += loggedUri(uri);
    append_timing_log(ref, std::move(line));
}

void append_timing_log(const RefType& ref, std::string line) {
    queueOn(refLogChan(ref), timingLogFile, std::move(line));
}

void queueFileRetrievalLine(const RefType& ref, std::string line) {
    queueOn(refLogChan(ref), retrievalLogFile, std::move(line));
}

}  // namespace tarnwick
