#include "Logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnwick;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// 2023-11-14 22:13:20 UTC
constexpr std::int64_t startNanos = 1'700'000'000'000'000'000;

// The process's one writer and one drain thread, as the server runs them.
struct LogThreads {
    LogChan writer = std::make_shared<Channel<LogAction>>();
    LogChan drain = std::make_shared<Channel<LogAction>>();
    LogThreads() {
        spawn("log writer", [chan = writer] { runLogWriter(chan); });
        spawn("log drain", [chan = drain] { runLogDrain(chan); });
    }
};

const LogThreads& logThreads() {
    static const LogThreads threads;
    return threads;
}

RefType makeRef(const LogChan& logChan) {
    RefType ref;
    ref.logStuff.logChan = logChan;
    ref.logStuff.httpLogChan = logThreads().writer;
    ref.logStuff.logBuffer = std::make_shared<Mailbox<std::vector<std::string>>>(std::vector<std::string>{});
    ref.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
    return ref;
}

[[nodiscard]] Uri uri(std::string_view text) { return Uri::parseReference(text).value(); }

// Fulfils a promise when the last copy of the action holding it is destroyed.
struct DropSignal {
    std::promise<void> dropped;
    ~DropSignal() { dropped.set_value(); }
};

// Runs the test in a fresh working directory, with a manual clock.
class LoggingTest : public ::testing::Test {
protected:
    LoggingTest() : scopedClock_(clock) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-logging-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    // Lines still queued must not reach the next test's directory.
    void TearDown() override {
        flushDrain();
        flushWriter();
    }
    ~LoggingTest() override {
        std::filesystem::current_path(previousDir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Waits until the writer has run everything queued so far.
    static void flushWriter() {
        OneShot<void> done;
        logThreads().writer->write([promise = done.promise] { promise->set_value(); });
        ASSERT_EQ(done.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // Keeps the writer busy until the returned promise is set, so that what is
    // queued meanwhile is taken at once.
    [[nodiscard]] OneShot<void> holdWriter() const {
        OneShot<void> busy;
        OneShot<void> release;
        queue_log_action(ref, [busy = busy.promise, release = release.future] {
            busy->set_value();
            release.wait();
        });
        EXPECT_EQ(busy.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return release;
    }

    // Waits until the drain has dropped everything queued so far.
    static void flushDrain() {
        auto signal = std::make_shared<DropSignal>();
        const std::future<void> dropped = signal->dropped.get_future();
        logThreads().drain->write([signal = std::move(signal)] {});
        ASSERT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    [[nodiscard]] static std::vector<std::string> lines(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    void advanceNanos(std::int64_t nanos) { clock.set(UtcTime{clock.now().nanos + nanos}); }

    ManualClock clock{UtcTime{startNanos}};
    RefType ref = makeRef(logThreads().writer);

private:
    ScopedClock scopedClock_;
    std::filesystem::path dir_;
    std::filesystem::path previousDir_;
};

// The elapsed times of the log lines read as printf's "%*.1f" writes them:
// ties, tiny and huge values, negatives, random milliseconds, and
// nanoseconds at and next to a half tenth, where the tenths come close to a tie.
TEST(FixedOneDecimal, WritesWhatPrintfWrites) {
    std::vector<double> values{0.0,   -0.0,      0.05, 0.15, 0.25,        0.35,          2.5,       -0.04,
                               -1.25, 999999.95, 1e20, 1e300, 12345678.9, 99999999.95, 100000000.05, 1e8};
    std::mt19937_64 random(3);
    for (int i = 0; i < 5000; ++i) {
        values.push_back(static_cast<double>(random() % 10'000'000'000ULL) / 1e6);
    }
    for (std::int64_t tenth = 0; tenth < 3000; ++tenth) {
        for (const std::int64_t off : {-1, 0, 1}) {
            values.push_back(static_cast<double>(tenth * 100'000 + 50'000 + off) / 1e6);
        }
    }
    for (const double value : values) {
        for (const int width : {7, 8}) {
            char expected[512];
            std::snprintf(expected, sizeof expected, "%*.1f", width, value);
            EXPECT_EQ(logging_detail::fixedOneDecimal(width, value), expected) << value;
        }
    }
}

TEST_F(LoggingTest, LuaLogLineTimesTheActionAndReturnsItsResult) {
    EXPECT_EQ(lua_log_line(ref, "get_recipes", [&] {
                  advanceNanos(12'300'000);
                  return 42;
              }),
              42);
    lua_log_line(ref, "long call", [&] { advanceNanos(12'345'678'000'000); });
    lua_log_line(ref, "instant", [] {});
    flushWriter();
    EXPECT_THAT(lines("lua-log.txt"), ElementsAre("[    12.3ms] get_recipes", "[12345678.0ms] long call",
                                                  "[     0.0ms] instant"));
}

TEST_F(LoggingTest, LuaLogLineOfAnInnerCallComesFirst) {
    lua_log_line(ref, "outer", [&] {
        advanceNanos(1'000'000);
        lua_log_line(ref, "inner", [&] { advanceNanos(2'000'000); });
    });
    flushWriter();
    EXPECT_THAT(lines("lua-log.txt"), ElementsAre("[     2.0ms] inner", "[     3.0ms] outer"));
}

TEST_F(LoggingTest, LuaLogLinePassesReferencesThrough) {
    std::string target = "kept";
    std::string& same = lua_log_line(ref, "ref", [&]() -> std::string& { return target; });
    EXPECT_EQ(&same, &target);
}

TEST_F(LoggingTest, FailingLuaActionQueuesNothingAndPrintsNothing) {
    const ScopedOutputCapture capture;
    EXPECT_THROW(lua_log_line(ref, "fails", []() -> int { throw UserError("no"); }), UserError);
    flushWriter();
    EXPECT_FALSE(std::filesystem::exists("lua-log.txt"));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(LoggingTest, HttpLogLinesIncludingANegativeInterval) {
    const UtcTime start{startNanos};
    write_http_log(ref, "http://game.invalid/main.php", start, UtcTime{startNanos + 250'000'000});
    write_http_log(ref, "http://game.invalid/late.php", start, UtcTime{startNanos - 250'000'000});
    flushWriter();
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[   250.0ms] http://game.invalid/main.php",
                                                   "[  -250.0ms] http://game.invalid/late.php"));
}

TEST_F(LoggingTest, ElapsedMsIsExactForLargeTimes) {
    const UtcTime a{startNanos + 1};
    const UtcTime b{startNanos + 123'456'789};
    EXPECT_EQ(elapsed_ms(a, b), 123.456788);
    EXPECT_EQ(elapsed_ms(b, a), -123.456788);
    EXPECT_EQ(elapsed_ms(a, a), 0.0);
}

TEST_F(LoggingTest, TimedSectionsNestWithOneMoreColon) {
    const int result = log_time_interval(ref, "creating response for: /main.php", [&] {
        advanceNanos(500'000'000);
        log_time_interval(ref, "fetchpage: /main.php", [&] { advanceNanos(1'500'000); });
        advanceNanos(250'000'000);
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(refTimingDepth(ref)->get(), 0);
    flushWriter();
    EXPECT_THAT(lines("timing-log.txt"),
                ElementsAre("  [2023-11-14 22:13:20 UTC             >] creating response for: /main.php",
                            "  [2023-11-14 22:13:20.5 UTC           :>] fetchpage: /main.php",
                            "  [2023-11-14 22:13:20.5015 UTC        :<] fetchpage: /main.php (    1.5ms)",
                            "  [2023-11-14 22:13:20.7515 UTC        <] creating response for: /main.php (  751.5ms)"));
}

TEST_F(LoggingTest, FailingSectionWritesOnlyItsStartLineAndLeavesTheDepthRaised) {
    const ScopedOutputCapture capture;
    const std::exception_ptr thrown = std::make_exception_ptr(UserError("bad page"));
    try {
        log_time_interval(ref, "read state from db", [&] { std::rethrow_exception(thrown); });
        ADD_FAILURE() << "the exception did not pass through";
    } catch (...) {
        EXPECT_EQ(std::current_exception(), thrown);
    }
    EXPECT_THAT(capture.lines(), ElementsAre("log:read state from db exception: user error (bad page)"));
    EXPECT_EQ(refTimingDepth(ref)->get(), 1);

    advanceNanos(1'000'000'000);
    log_time_interval(ref, "later", [] {});
    flushWriter();
    EXPECT_THAT(lines("timing-log.txt"),
                ElementsAre("  [2023-11-14 22:13:20 UTC             >] read state from db",
                            "  [2023-11-14 22:13:21 UTC             :>] later",
                            "  [2023-11-14 22:13:21 UTC             :<] later (    0.0ms)"));
}

TEST_F(LoggingTest, DepthBelowZeroWritesNoColons) {
    refTimingDepth(ref)->set(-1);
    log_time_interval(ref, "late section", [] {});
    flushWriter();
    EXPECT_THAT(lines("timing-log.txt"), ElementsAre("  [2023-11-14 22:13:20 UTC             >] late section",
                                                     "  [2023-11-14 22:13:20 UTC             <] late section (    0.0ms)"));
}

TEST_F(LoggingTest, LogHttpPrintsAndRethrowsTheSameException) {
    const ScopedOutputCapture capture;
    EXPECT_EQ(log_http("HTTP head", [] { return 3; }), 3);
    const std::exception_ptr thrown = std::make_exception_ptr(std::runtime_error("connection reset"));
    try {
        log_http("HTTP body", [&] { std::rethrow_exception(thrown); });
        ADD_FAILURE() << "the exception did not pass through";
    } catch (...) {
        EXPECT_EQ(std::current_exception(), thrown);
    }
    EXPECT_THAT(capture.lines(), ElementsAre("log_http:HTTP body exception: connection reset"));
}

TEST_F(LoggingTest, TimingUrlAndRetrievalLines) {
    logtime_url(ref, "request", uri("http://user:secret@game.invalid/a%25d%20s.php?x=%25s"));
    log_file_retrieval(ref, std::string("proxy:/login.php"),
                       std::optional<ParamList>(ParamList{{"loginname", "me"}, {"password", ""}}));
    log_file_retrieval(ref, uri("/main.php"), std::optional<ParamList>{});
    flushWriter();
    EXPECT_THAT(lines("timing-log.txt"), ElementsAre("request: http://user:...@game.invalid/a%25d%20s.php?x=%25s"));
    EXPECT_THAT(lines("files-downloaded.txt"),
                ElementsAre(R"("proxy:/login.php"  Just [("loginname","me"),("password","")])", "/main.php  Nothing"));
}

TEST(WithoutPasswords, EmptiesTheValueOfEveryParameterNamedLikeAPassword) {
    EXPECT_EQ(withoutPasswords(ParamList{{"loginname", "me"},
                                         {"password", "a"},
                                         {"oldpassword", "b"},
                                         {"NewPassWord", "c"},
                                         {"passwd", "d"},
                                         {"pass word", "e"},
                                         {"password", ""}}),
              (ParamList{{"loginname", "me"},
                         {"password", ""},
                         {"oldpassword", ""},
                         {"NewPassWord", ""},
                         {"passwd", "d"},
                         {"pass word", "e"},
                         {"password", ""}}));
    EXPECT_EQ(withoutPasswords(std::optional<ParamList>{}), std::nullopt);

    struct QueryCase {
        const char* uri;
        const char* logged;
    };
    for (const QueryCase& c : std::vector<QueryCase>{
             {"/account.php?a=1&password=x&b=2#top", "/account.php?a=1&password=&b=2#top"},
             {"/a.php?PASSWORD=x%26y&OldPassword=z", "/a.php?PASSWORD=&OldPassword="},
             {"/a.php?%70assword=x&new+password=y", "/a.php?%70assword=&new+password="},
             {"/a.php?&&password=x&", "/a.php?&&password=&"},
             {"/a.php?password&passwd=x&x=password", "/a.php?password&passwd=x&x=password"},
             {"/a.php?", "/a.php?"},
             {"http://game.invalid/a.php", "http://game.invalid/a.php"},
         }) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(withoutPasswords(uri(c.uri)), uri(c.logged));
    }
}

TEST_F(LoggingTest, NoPasswordValueReachesAnyTextLog) {
    const Uri account = uri("/account.php?pwd=1&password=q");
    const std::optional<ParamList> form = ParamList{{"oldpassword", "o"}, {"newpassword", "n"}, {"name", "me"}};
    write_http_log(ref, account, form, UtcTime{startNanos}, UtcTime{startNanos});
    write_http_log(ref, uri("/main.php"), std::nullopt, UtcTime{startNanos}, UtcTime{startNanos});
    log_file_retrieval(ref, account, form);
    logtime_url(ref, "request", account);
    flushWriter();
    EXPECT_THAT(lines("http-log.txt"),
                ElementsAre(R"([     0.0ms] /account.php?pwd=1&password= [("oldpassword",""),("newpassword",""),("name","me")])",
                            "[     0.0ms] /main.php"));
    EXPECT_THAT(lines("files-downloaded.txt"),
                ElementsAre(R"(/account.php?pwd=1&password=  Just [("oldpassword",""),("newpassword",""),("name","me")])"));
    EXPECT_THAT(lines("timing-log.txt"), ElementsAre("request: /account.php?pwd=1&password="));
}

TEST_F(LoggingTest, LogFilesAreCreatedReadableByTheOwnerOnly) {
    const mode_t previous = ::umask(0);
    write_http_log(ref, "line", UtcTime{startNanos}, UtcTime{startNanos});
    lua_log_line(ref, "line", [] {});
    flushWriter();
    ::umask(previous);
    for (const char* file : {"http-log.txt", "lua-log.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);
    }
}

TEST_F(LoggingTest, PercentSignsAndLongLabelsAreWrittenUnchanged) {
    const std::string label = "100% of %s and %d %n, a label much longer than thirty-five characters";
    lua_log_line(ref, label, [] {});
    write_http_log(ref, label, UtcTime{startNanos}, UtcTime{startNanos});
    log_time_interval(ref, label, [] {});
    flushWriter();
    EXPECT_THAT(lines("lua-log.txt"), ElementsAre("[     0.0ms] " + label));
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[     0.0ms] " + label));
    EXPECT_THAT(lines("timing-log.txt"), ElementsAre("  [2023-11-14 22:13:20 UTC             >] " + label,
                                                     "  [2023-11-14 22:13:20 UTC             <] " + label +
                                                         " (    0.0ms)"));
}

TEST_F(LoggingTest, ActionsRunInQueueOrderAcrossFiles) {
    std::vector<std::vector<std::size_t>> snapshots;
    const auto snapshot = [&] {
        queue_log_action(ref, [&] {
            snapshots.push_back({lines("lua-log.txt").size(), lines("http-log.txt").size(),
                                 lines("timing-log.txt").size(), lines("files-downloaded.txt").size()});
        });
    };
    lua_log_line(ref, "a", [] {});
    snapshot();
    write_http_log(ref, "b", UtcTime{startNanos}, UtcTime{startNanos});
    snapshot();
    logtime_url(ref, "request", uri("/c"));
    snapshot();
    log_file_retrieval(ref, uri("/d"), std::optional<ParamList>{});
    snapshot();
    lua_log_line(ref, "e", [] {});
    snapshot();
    flushWriter();
    using Counts = std::vector<std::size_t>;
    EXPECT_THAT(snapshots, ElementsAre(Counts{1, 0, 0, 0}, Counts{1, 1, 0, 0}, Counts{1, 1, 1, 0}, Counts{1, 1, 1, 1},
                                       Counts{2, 1, 1, 1}));
}

TEST_F(LoggingTest, ChatPathRefWritesOnlyItsHttpLines) {
    const RefType chatRef = makeRef(logThreads().drain);
    EXPECT_EQ(lua_log_line(chatRef, "tarnwick_debug_print: hi", [] { return 1; }), 1);
    log_time_interval(chatRef, "run chat script", [] {});
    logtime_url(chatRef, "request", uri("/newchatmessages.php"));
    log_file_retrieval(chatRef, uri("/newchatmessages.php"), std::optional<ParamList>{});
    write_http_log(chatRef, "/newchatmessages.php", UtcTime{startNanos}, UtcTime{startNanos + 1'000'000});
    flushDrain();
    flushWriter();
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[     1.0ms] /newchatmessages.php"));
    EXPECT_FALSE(std::filesystem::exists("lua-log.txt"));
    EXPECT_FALSE(std::filesystem::exists("timing-log.txt"));
    EXPECT_FALSE(std::filesystem::exists("files-downloaded.txt"));
}

TEST_F(LoggingTest, EachLineOpensTheFileAnewAndOnlyAppends) {
    {
        std::ofstream("http-log.txt") << "earlier run\n";
    }
    write_http_log(ref, "first", UtcTime{startNanos}, UtcTime{startNanos});
    flushWriter();
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("earlier run", "[     0.0ms] first"));

    std::filesystem::remove("http-log.txt");
    write_http_log(ref, "second", UtcTime{startNanos}, UtcTime{startNanos});
    flushWriter();
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[     0.0ms] second"));
}

TEST_F(LoggingTest, FailedAppendsPrintAndTheWriterGoesOn) {
    std::filesystem::create_directory("lua-log.txt");
    std::filesystem::create_directory("timing-log.txt");
    const ScopedOutputCapture capture;
    lua_log_line(ref, "lost", [] {});
    logtime_url(ref, "request", uri("/lost"));
    queue_log_action(ref, [] { throw UserError("action failed"); });
    write_http_log(ref, "still written", UtcTime{startNanos}, UtcTime{startNanos});
    flushWriter();
    EXPECT_THAT(capture.lines(), ElementsAre("lua_log_line error:lua-log.txt: Is a directory",
                                             "writelog error: timing-log.txt: Is a directory",
                                             "writelog error: user error (action failed)"));
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[     0.0ms] still written"));
}

// Counts the opens of each file in the working directory while it lives.
class OpenCounter {
public:
    OpenCounter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // With the closes watched too, no two opens in a row are merged into one event.
        if (fd_ < 0 || ::inotify_add_watch(fd_, ".", IN_OPEN | IN_CLOSE) < 0) {
            throw std::runtime_error("inotify failed");
        }
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    [[nodiscard]] std::map<std::string, int> opens() const {
        std::map<std::string, int> counts;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0 && (event->mask & IN_OPEN) != 0) {
                    ++counts[event->name];
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return counts;
    }

private:
    int fd_;
};

TEST_F(LoggingTest, TheLinesQueuedMeanwhileAreAppendedWithOneOpenPerFileInQueueOrder) {
    const OneShot<void> release = holdWriter();
    const OpenCounter counter;
    for (int i = 0; i < 5; ++i) {
        write_http_log(ref, "http " + std::to_string(i), UtcTime{startNanos}, UtcTime{startNanos});
        append_timing_log(ref, "timing " + std::to_string(i));
    }
    std::vector<std::string> seen;
    queue_log_action(ref, [&] { seen = lines("timing-log.txt"); });
    append_timing_log(ref, "after the action");
    release.promise->set_value();
    flushWriter();
    EXPECT_EQ(counter.opens(), (std::map<std::string, int>{{"http-log.txt", 1}, {"timing-log.txt", 3}}));
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[     0.0ms] http 0", "[     0.0ms] http 1", "[     0.0ms] http 2",
                                                   "[     0.0ms] http 3", "[     0.0ms] http 4"));
    EXPECT_THAT(seen, ElementsAre("timing 0", "timing 1", "timing 2", "timing 3", "timing 4"));
    EXPECT_THAT(lines("timing-log.txt"),
                ElementsAre("timing 0", "timing 1", "timing 2", "timing 3", "timing 4", "after the action"));
}

TEST_F(LoggingTest, EveryLineOfAFileThatCannotBeOpenedPrintsItsFailure) {
    std::filesystem::create_directory("lua-log.txt");
    std::filesystem::create_directory("timing-log.txt");
    const OneShot<void> release = holdWriter();
    const ScopedOutputCapture capture;
    lua_log_line(ref, "lost 1", [] {});
    append_timing_log(ref, "lost 2");
    write_http_log(ref, "written", UtcTime{startNanos}, UtcTime{startNanos});
    lua_log_line(ref, "lost 3", [] {});
    release.promise->set_value();
    flushWriter();
    EXPECT_THAT(capture.lines(), ElementsAre("lua_log_line error:lua-log.txt: Is a directory",
                                             "lua_log_line error:lua-log.txt: Is a directory",
                                             "writelog error: timing-log.txt: Is a directory"));
    EXPECT_THAT(lines("http-log.txt"), ElementsAre("[     0.0ms] written"));
}

}  // namespace
