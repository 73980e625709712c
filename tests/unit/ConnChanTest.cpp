#include "Qel/HttpLowlevel/ConnChan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "support/NginxServer.hpp"
#include "support/ScriptedServer.hpp"

using namespace tarnwick;
using namespace tarnwick::testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Reply = std::shared_future<ConnAnswer>;

// Items for "http://127.0.0.1:<port>/<path>" (or another absolute URI).
ConnItem makeItem(const std::string& uriText, const std::string& body = "") {
    const Uri uri = *Uri::parseAbsolute(uriText);
    Headers headers{{"Host", uri.authority->host + uri.authority->port}};
    if (!body.empty()) {
        headers.push_back({"Content-Length", std::to_string(body.size())});
    }
    return ConnItem{uri, HttpRequest{uri, body.empty() ? "GET" : "POST", headers, body}, {}};
}

Reply handOver(const ConnChan& chan, ConnItem item) {
    // The future is copied out before the item is moved into the channel; afterwards the item no
    // longer belongs to the caller.
    Reply reply = item.reply.future;
    chan->write(std::move(item));
    return reply;
}

// Anything with the base URL of a server.
struct ServerPaths {
    std::string base;
    [[nodiscard]] std::string baseUrl() const { return base; }
};

template <class Server>
std::vector<Reply> handOverPaths(const ConnChan& chan, const Server& server, int from, int to) {
    std::vector<Reply> replies;
    for (int i = from; i <= to; ++i) {
        replies.push_back(handOver(chan, makeItem(server.baseUrl() + "r" + std::to_string(i))));
    }
    return replies;
}

// The answer's body, or "failure: " + the printed failure, or "no outcome" when none came within 10 s.
std::string outcome(const Reply& reply) {
    if (reply.wait_for(10s) != std::future_status::ready) {
        return "no outcome";
    }
    try {
        return reply.get().body();
    } catch (...) {
        return "failure: " + printedException(std::current_exception());
    }
}

std::vector<std::string> outcomes(const std::vector<Reply>& replies) {
    std::vector<std::string> texts;
    for (const Reply& reply : replies) {
        texts.push_back(outcome(reply));
    }
    return texts;
}

// "<connection index> <path>" for each answer, so a test sees which connection answered.
std::string answerOn(const ScriptedConnection& c, const ReceivedRequest& request) {
    // The request target is an absolute URI, so its path is cut out: a request for /r1 on the
    // first connection gives "0 /r1".
    const std::string body = std::to_string(c.index()) + " " + Uri::parseAbsolute(request.target)->path;
    return httpResponse(200, body);
}

// Serves until the client ends the connection, which readRequestOrEnd reports as an empty
// optional.
void echoRequests(ScriptedConnection& c) {
    while (const std::optional<ReceivedRequest> request = c.readRequestOrEnd()) {
        c.write(answerOn(c, *request));
    }
}

// expectedAnswers(1, 81, 85) gives "1 /r81" to "1 /r85", the form answerOn writes.
std::vector<std::string> expectedAnswers(int connection, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) {
        texts.push_back(std::to_string(connection) + " /r" + std::to_string(i));
    }
    return texts;
}

// The paths of the requests a connection received, in order.
std::vector<std::string> receivedPaths(const ScriptedServer& server, std::size_t connection) {
    std::vector<std::string> paths;
    for (const ReceivedRequest& request : server.requests()) {
        if (request.connection == connection) {
            paths.push_back(Uri::parseAbsolute(request.target)->path);
        }
    }
    return paths;
}

std::vector<std::string> paths(int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) {
        texts.push_back("/r" + std::to_string(i));
    }
    return texts;
}

// A manual clock that also counts how often it is read, so a test can wait
// until the channel has taken the time of an answer before moving the clock.
class CountingClock final : public Clock {
public:
    // Counting and notifying happen under the lock that waitForReads holds while testing its
    // condition, so no read is missed between its test and its wait. The function is const, hence
    // the mutable members.
    [[nodiscard]] UtcTime now() const override {
        const std::lock_guard lock(mutex_);
        ++reads_;
        changed_.notify_all();
        return clock_.now();
    }
    // Goes to the inner clock directly, so moving the time does not count as a read.
    void advanceNanos(std::int64_t nanos) { clock_.set(UtcTime{clock_.now().nanos + nanos}); }
    [[nodiscard]] bool waitForReads(int n) const {
        std::unique_lock lock(mutex_);
        // At least n, because further reads may already have happened; the result is false if they
        // stay out for 10 s.
        return changed_.wait_for(lock, 10s, [&] { return reads_ >= n; });
    }
    [[nodiscard]] int reads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    ManualClock clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int reads_ = 0;
};

constexpr std::int64_t secondNanos = 1'000'000'000;

// A port on which nothing listens (bound once by the OS, then released).
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

TEST(ConnQueue, AWriterSendsOnItsOwnThreadOnlyWhenNothingIsAheadAndItemsLeaveInTheOrderWritten) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sentByWriters;
    bool firstMayEnd = false;
    const auto pathOf = [](const ConnItem& item) { return item.uri.path; };
    ConnQueue queue([&](ConnItem& item) {
        std::unique_lock lock(mutex);
        if (item.uri.path == "/declined") {
            return false;  // a connection to open: for the channel's thread
        }
        sentByWriters.push_back(item.uri.path);
        changed.notify_all();
        if (item.uri.path == "/first") {
            changed.wait_for(lock, 10s, [&] { return firstMayEnd; });
        }
        return true;
    });
    // The first write is sent on the writer's thread and holds the queue while it is sent.
    std::thread first([&] { queue.write(makeItem("http://127.0.0.1:1/first")); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !sentByWriters.empty(); }));
    }
    queue.write(makeItem("http://127.0.0.1:1/second"));  // returns at once: queued behind
    EXPECT_EQ(queue.size(), 1U);
    {
        const std::lock_guard lock(mutex);
        firstMayEnd = true;
        changed.notify_all();
    }
    first.join();
    // Something is queued, so a later write queues too instead of overtaking it.
    queue.write(makeItem("http://127.0.0.1:1/third"));
    EXPECT_EQ(pathOf(queue.takeToSend()), "/second");
    queue.sent();
    EXPECT_EQ(pathOf(queue.takeToSend()), "/third");
    queue.sent();
    // Declined, the item waits for the channel's thread, ahead of what follows.
    queue.write(makeItem("http://127.0.0.1:1/declined"));
    EXPECT_EQ(pathOf(queue.takeToSend()), "/declined");
    queue.sent();
    queue.write(makeItem("http://127.0.0.1:1/fourth"));
    EXPECT_EQ(queue.size(), 0U);
    const std::lock_guard lock(mutex);
    EXPECT_THAT(sentByWriters, ElementsAre("/first", "/fourth"));
}

TEST(ConnChan, WritesEveryRequestBeforeTheFirstAnswerAndAnswersInOrder) {
    // The server answers only once all ten requests are in: without pipelining it would wait in vain.
    ScriptedServer server([](ScriptedConnection& c) {
        std::vector<ReceivedRequest> requests;
        for (int i = 0; i < 10; ++i) {
            requests.push_back(c.readRequest());
        }
        for (const ReceivedRequest& request : requests) {
            c.write(httpResponse(200, request.body.empty() ? request.target : "posted " + request.body,
                                 {{"Set-Cookie", "a=b"}}));
        }
        echoRequests(c);
    });
    const ConnChan chan = startConnChan(server.baseUrl());
    std::vector<Reply> replies;
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) {
        const std::string uri = server.baseUrl() + "r" + std::to_string(i);
        const std::string body = i % 2 == 0 ? "n=" + std::to_string(i) : "";
        replies.push_back(handOver(chan, makeItem(uri, body)));
        expected.push_back(body.empty() ? uri : "posted " + body);
    }
    EXPECT_THAT(outcomes(replies), ElementsAreArray(expected));
    EXPECT_EQ(server.connectionCount(), 1U);

    const ConnItem second = makeItem(server.baseUrl() + "r2", "n=2");
    EXPECT_EQ(server.requests().at(1).raw, requestHeadText(second.request) + "n=2");
    const ConnAnswer& answer = replies.at(1).get();
    EXPECT_EQ(answer.uri, second.uri);
    EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
    EXPECT_THAT(answer.headers, ElementsAre(std::pair<std::string, std::string>{"Set-Cookie", "a=b"},
                                            std::pair<std::string, std::string>{"Content-Length", "10"}));
    EXPECT_EQ(answer.body(), "posted n=2");
    EXPECT_EQ(answer.response.reason, "OK ");  // each word of the reason is followed by a blank
}

TEST(ConnChan, TheEightiethRequestIsTheLastOneWrittenOnAConnection) {
    ScriptedServer server(echoRequests);
    const ConnChan chan = startConnChan(server.baseUrl());
    const std::vector<Reply> replies = handOverPaths(chan, server, 1, 85);
    // Requests 1 to 80 fill the first connection; 81 to 85 must go to a second one.
    std::vector<std::string> expected = expectedAnswers(0, 1, 80);
    for (const std::string& text : expectedAnswers(1, 81, 85)) {
        expected.push_back(text);
    }
    EXPECT_THAT(outcomes(replies), ElementsAreArray(expected));
    EXPECT_EQ(server.connectionCount(), 2U);
    EXPECT_THAT(receivedPaths(server, 0), ElementsAreArray(paths(1, 80)));
    EXPECT_THAT(receivedPaths(server, 1), ElementsAreArray(paths(81, 85)));
}

// Three requests are outstanding on the first connection when it breaks after the first answer.
struct BrokenConnectionCase {
    const char* name;
    std::set<int> posted;  // the numbers of the items sent as POST; the others are GETs
    std::function<void(ScriptedConnection&)> answerThenBreak;  // after all three requests: answers /r1, then breaks
    // Outcome texts; "unreadable /r2" stands for the failure of an answer that is not HTTP, and
    // "not sent again /r3" for the failure of a POST that an unreadable answer kept from going twice.
    std::vector<std::string> outcomes;
    // Compared exactly, so an empty list demands that nothing is printed.
    std::vector<std::string> printedLines;
    // What the second connection receives, in order; empty when no item was left over.
    std::vector<std::string> resentPaths;
    friend void PrintTo(const BrokenConnectionCase& c, std::ostream* os) { *os << c.name; }
};

class ConnChanBrokenConnection : public ::testing::TestWithParam<BrokenConnectionCase> {};

TEST_P(ConnChanBrokenConnection, AnswersOrFailsEachItemAndResendsTheRest) {
    const BrokenConnectionCase& c = GetParam();
    ScriptedServer server(std::vector<ScriptedServer::Script>{
        [&](ScriptedConnection& conn) {
            for (int i = 0; i < 3; ++i) {
                (void)conn.readRequest();
            }
            c.answerThenBreak(conn);
        },
        echoRequests});
    const ScopedOutputCapture capture;
    const ConnChan chan = startConnChan(server.baseUrl());
    std::vector<Reply> replies;
    for (int i = 1; i <= 3; ++i) {
        const std::string uri = server.baseUrl() + "r" + std::to_string(i);
        replies.push_back(handOver(chan, makeItem(uri, c.posted.contains(i) ? "n=" + std::to_string(i) : "")));
    }
    std::vector<std::string> expected;
    for (const std::string& text : c.outcomes) {
        if (text == "unreadable /r2") {
            expected.push_back("failure: user error (connection channel: no readable response to " +
                               server.baseUrl() + "r2)");
        } else if (text == "not sent again /r3") {
            expected.push_back("failure: user error (connection channel: " + server.baseUrl() +
                               "r3 was not sent again: an earlier answer on its connection could not be read, so "
                               "the server may have processed it)");
        } else {
            expected.push_back(text);
        }
    }
    EXPECT_THAT(outcomes(replies), ElementsAreArray(expected));
    EXPECT_THAT(capture.lines(), ElementsAreArray(c.printedLines));
    EXPECT_TRUE(server.waitForConnections(2));
    EXPECT_EQ(server.connectionCount(), 2U);
    EXPECT_THAT(receivedPaths(server, 1), ElementsAreArray(c.resentPaths));
    // The replaced connection is closed: its script sees the end of the stream.
    EXPECT_TRUE(server.waitForFinishedConnections(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnChanBrokenConnection,
    ::testing::Values(
        // The server processed nothing after its "close": POSTs go again too.
        BrokenConnectionCase{"ConnectionClose",
                             {2, 3},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1", {{"Connection", "close"}}));
                                 (void)c.readToEnd();
                             },
                             {"0 /r1", "1 /r2", "1 /r3"},
                             {},
                             {"/r2", "/r3"}},
        BrokenConnectionCase{"ConnectionCloseInCapitalsKeepsTheConnection",
                             {},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1", {{"Connection", "Close"}}));
                                 c.write(httpResponse(200, "0 /r2"));
                                 c.write(httpResponse(200, "0 /r3", {{"Connection", "close"}}));
                                 (void)c.readToEnd();
                             },
                             {"0 /r1", "0 /r2", "0 /r3"},
                             {},
                             {}},
        // The GET whose answer got no byte goes once more, ahead of the rest.
        BrokenConnectionCase{"ClosedWithoutSayingSo",
                             {},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1"));
                                 c.close();
                             },
                             {"0 /r1", "1 /r2", "1 /r3"},
                             {},
                             {"/r2", "/r3"}},
        BrokenConnectionCase{"ClosedWithoutSayingSoBeforePosts",
                             {2, 3},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1"));
                                 c.close();
                             },
                             {"0 /r1", "failure: connReadLine: end of file", "not sent again /r3"},
                             {"log_http:HTTP head exception: connReadLine: end of file"},
                             {}},
        BrokenConnectionCase{"ClosedInsideABody",
                             {},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1"));
                                 c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                                 c.close();
                             },
                             {"0 /r1", "failure: connReadBlock: the connection ended after 3 of 10 bytes", "1 /r3"},
                             {"log_http:HTTP body exception: connReadBlock: the connection ended after 3 of 10 bytes"},
                             {"/r3"}},
        BrokenConnectionCase{"OneWordStatusLine",
                             {},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1"));
                                 c.write("NONSENSE\r\n\r\n");
                                 (void)c.readToEnd();
                             },
                             {"0 /r1", "unreadable /r2", "1 /r3"},
                             {},
                             {"/r3"}},
        // Pipelined POSTs, the second answered with garbage: none reaches the server twice.
        BrokenConnectionCase{"PipelinedPostsWithAnUnreadableSecondAnswer",
                             {1, 2, 3},
                             [](ScriptedConnection& c) {
                                 c.write(httpResponse(200, "0 /r1"));
                                 c.write("NONSENSE\r\n\r\n");
                                 (void)c.readToEnd();
                             },
                             {"0 /r1", "unreadable /r2", "not sent again /r3"},
                             {},
                             {}}),
    [](const ::testing::TestParamInfo<BrokenConnectionCase>& info) { return std::string(info.param.name); });

TEST(ConnChan, AFailedOpenIsTheItemsOutcomeAndTheNextItemOpensAnew) {
    const std::uint16_t port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The channel starts although nothing listens; the failed connect surfaces as the outcome of
    // the first item.
    const ConnChan chan = startConnChan(base);
    EXPECT_EQ(outcome(handOver(chan, makeItem(base + "r1"))),
              "failure: openTCPConnection: connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    ScriptedServerOptions options;
    options.port = port;
    const ScriptedServer server(echoRequests, options);
    EXPECT_EQ(outcome(handOver(chan, makeItem(base + "r2"))), "0 /r2");
}

TEST(ConnChan, ConnectsToTheHostAndPortOfTheBaseWhateverItsScheme) {
    for (const std::string_view scheme : {"proxy", "https"}) {
        ScriptedServer server(echoRequests);
        const ConnChan chan = startConnChan(std::string(scheme) + "://" + server.hostPort() + "/");
        // Names under .invalid never resolve, so an answer proves that the connection went to the
        // base's host and port and not to the host in the request.
        EXPECT_EQ(outcome(handOver(chan, makeItem("http://www.game.invalid/r1"))), "0 /r1") << scheme;
        ASSERT_EQ(server.requests().size(), 1U);
        EXPECT_EQ(server.requests().at(0).requestLine, "GET http://www.game.invalid/r1 HTTP/1.1");
    }
}

TEST(ConnChan, AConnectionIsReplacedWhenMoreThanSixtySecondsPassedSinceItsLastAnswer) {
    CountingClock clock;
    const ScopedClock installed(clock);
    ScriptedServer server(echoRequests);
    const ConnChan chan = startConnChan(server.baseUrl());
    // Clock reads: the open, then per item the worker's age check and the reader's time of the answer.
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r1"))), "0 /r1");
    // Without this wait the clock could move before the reader has noted the time of the answer,
    // and the connection would look younger than the test means.
    ASSERT_TRUE(clock.waitForReads(3));

    // Exactly 60 s is still within the limit; one nanosecond more, below, is not.
    clock.advanceNanos(60 * secondNanos);
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r2"))), "0 /r2");
    ASSERT_TRUE(clock.waitForReads(5));

    clock.advanceNanos(60 * secondNanos + 1);
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r3"))), "1 /r3");
    EXPECT_EQ(server.connectionCount(), 2U);
    // The replaced connection's reader ends and closes it.
    EXPECT_TRUE(server.waitForFinishedConnections(1));
    // The last reads: the age check and the open for /r3, the time of its answer (taken after delivering it).
    EXPECT_TRUE(clock.waitForReads(8));
}

TEST(ConnChan, LateAnswersOfAReplacedConnectionReachTheirCallersAndLeaveTheCurrentOneAlone) {
    CountingClock clock;
    const ScopedClock installed(clock);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    ScriptedServer server(std::vector<ScriptedServer::Script>{
        [released](ScriptedConnection& c) {
            (void)c.readRequest();
            (void)c.readRequest();
            // Bounded: the test releases it once the connection has been replaced.
            (void)released.wait_for(10s);
            c.write(httpResponse(200, "0 /r1", {{"Connection", "close"}}));
            (void)c.readToEnd();
        },
        echoRequests});
    const ConnChan chan = startConnChan(server.baseUrl());
    const std::vector<Reply> early = handOverPaths(chan, server, 1, 2);
    // Once both requests have arrived, the open and the two age checks have been made at the old
    // time, so moving the clock can't affect them.
    ASSERT_TRUE(server.waitForRequests(2));

    // No answer has come yet, so the age counts from the open: 61 s, and /r3 gets a new
    // connection.
    clock.advanceNanos(61 * secondNanos);
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r3"))), "1 /r3");
    release.set_value();
    // /r2 was outstanding on the replaced connection when it said "close": it goes to a connection of its own.
    EXPECT_THAT(outcomes(early), ElementsAre("0 /r1", "2 /r2"));
    // The late "close" concerned the first connection, so the current one must still be in use.
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r4"))), "1 /r4");
    EXPECT_THAT(receivedPaths(server, 1), ElementsAre("/r3", "/r4"));
    EXPECT_THAT(receivedPaths(server, 2), ElementsAre("/r2"));
    // Clock reads: the first open, the age checks of /r1 to /r4, the open for /r3, the time of the answers
    // of the current connection (/r3, /r4) and the open of the replaced connection's own new connection.
    EXPECT_TRUE(clock.waitForReads(9));
}

TEST(ConnChan, AServerThatGoesAwayFailsEveryOutstandingItem) {
    auto server = std::make_unique<ScriptedServer>([](ScriptedConnection& c) {
        for (int i = 0; i < 3; ++i) {
            (void)c.readRequest();
        }
        (void)c.readToEnd();
    });
    const std::string base = server->baseUrl();
    const ConnChan chan = startConnChan(base);
    const std::vector<Reply> replies = handOverPaths(chan, *server, 1, 3);
    ASSERT_TRUE(server->waitForRequests(3));
    // Destroying the server ends the connection and stops the listening, so no resend can succeed.
    server.reset();
    for (const std::string& text : outcomes(replies)) {
        EXPECT_THAT(text, ::testing::StartsWith("failure: "));
    }
    EXPECT_THAT(outcome(handOver(chan, makeItem(base + "r4"))), ::testing::HasSubstr("Connection refused"));
}

TEST(ConnChan, EveryCallerGetsAnOutcomeWhenTheServerClosesAtRandomPoints) {
    ScriptedServer server([](ScriptedConnection& c) {
        // Seeded with the connection's index, so what a connection draws depends on its index and
        // not on the run.
        std::mt19937 random(static_cast<unsigned>(c.index()));
        const int answers = std::uniform_int_distribution(0, 6)(random);
        for (int i = 0; i < answers; ++i) {
            const std::optional<ReceivedRequest> request = c.readRequestOrEnd();
            if (!request) {
                return;
            }
            c.write(answerOn(c, *request));
        }
        // One draw in four cuts the head, one cuts the body, and two close between answers.
        switch (std::uniform_int_distribution(0, 3)(random)) {
            case 0:
                c.write("HTTP/1.1 200 OK\r\nContent-Le");
                break;
            case 1:
                c.write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npart");
                break;
            default:
                break;
        }
        c.close();
    });
    const ScopedOutputCapture capture;  // the "log_http:" line of every failed read
    const ConnChan chan = startConnChan(server.baseUrl());
    const std::vector<Reply> replies = handOverPaths(chan, server, 1, 300);
    int answered = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::string text = outcome(replies[i]);
        ASSERT_NE(text, "no outcome") << "item " << i + 1;
        if (text.rfind("failure: ", 0) != 0) {
            ++answered;
            // The connection's index can't be predicted, but the path must be that of the item;
            // position 0 belongs to /r1.
            EXPECT_THAT(text, ::testing::EndsWith(" /r" + std::to_string(i + 1)));
        }
    }
    // Guards against passing with failures alone.
    EXPECT_GT(answered, 0);
}

TEST(ConnChan, InterimAnd417AnswersNeverMakeTheReaderWriteAgain) {
    // A reader writing on the pipelined connection would interleave with the worker's writes.
    ScriptedServer server([](ScriptedConnection& c) {
        (void)c.readRequest();
        // The interim answer and the final one arrive in one write; the reader must skip the
        // interim one and deliver "first".
        c.write("HTTP/1.1 100 Continue\r\n\r\n" + httpResponse(200, "first"));
        (void)c.readRequest();
        // An ordinary answer to its item: the body is delivered and the request isn't sent again.
        c.write(httpResponse(417, "expectation failed"));
        echoRequests(c);
    });
    const ConnChan chan = startConnChan(server.baseUrl());
    const Reply first = handOver(chan, makeItem(server.baseUrl() + "a", "x=1"));
    const Reply second = handOver(chan, makeItem(server.baseUrl() + "b", "y=2"));
    EXPECT_EQ(outcome(first), "first");
    EXPECT_EQ(outcome(second), "expectation failed");
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r3"))), "0 /r3");
    // Three paths, each once: a repeated request would appear here.
    EXPECT_THAT(receivedPaths(server, 0), ElementsAre("/a", "/b", "/r3"));
}

TEST(ConnChan, APostHeldBackByTheEightyRequestRuleStillGoesAfterAnUnreadableEightiethAnswer) {
    ScriptedServer server(std::vector<ScriptedServer::Script>{
        [](ScriptedConnection& c) {
            for (int i = 1; i <= 80; ++i) {
                const ReceivedRequest request = c.readRequest();
                c.write(i < 80 ? answerOn(c, request) : "NONSENSE\r\n\r\n");
            }
            (void)c.readToEnd();
        },
        echoRequests});
    const ConnChan chan = startConnChan(server.baseUrl());
    const std::vector<Reply> replies = handOverPaths(chan, server, 1, 80);
    // Handed over before the 80th answer was read, so never written on the first connection.
    const Reply post = handOver(chan, makeItem(server.baseUrl() + "r81", "n=81"));
    EXPECT_THAT(outcome(replies.back()), ::testing::StartsWith("failure: user error (connection channel: no readable"));
    EXPECT_EQ(outcome(post), "1 /r81");
}

TEST(ConnChan, APeerThatEndsEveryConnectionAfterOneAnswerWithoutSayingSoAnswersEveryPageOnce) {
    // HTTP/1.0 style, or a proxy that takes one request per connection: no "Connection" header, then the end.
    ScriptedServer server([](ScriptedConnection& c) {
        const ReceivedRequest request = c.readRequest();
        c.write("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n" + Uri::parseAbsolute(request.target)->path);
        c.shutdownWrite();
        (void)c.readToEnd();
    });
    const ConnChan chan = startConnChan(server.baseUrl());
    std::vector<std::string> answers = outcomes(handOverPaths(chan, server, 1, 3));
    for (int i = 4; i <= 6; ++i) {
        answers.push_back(outcome(handOver(chan, makeItem(server.baseUrl() + "r" + std::to_string(i)))));
    }
    EXPECT_THAT(answers, ElementsAreArray(paths(1, 6)));
    std::vector<std::string> received;
    for (const ReceivedRequest& request : server.requests()) {
        received.push_back(Uri::parseAbsolute(request.target)->path);
    }
    EXPECT_THAT(received, ElementsAreArray(paths(1, 6)));
}

TEST(ConnChan, AnIdleConnectionThePeerHasClosedIsReplacedBeforeAPostIsWritten) {
    ScriptedServer server(answerRequests(
        [](const ReceivedRequest& request) { return httpResponse(200, Uri::parseAbsolute(request.target)->path); },
        1));
    const ConnChan chan = startConnChan(server.baseUrl());
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r1"))), "/r1");
    ASSERT_TRUE(server.waitForFinishedConnections(1));
    // A POST is never sent twice, so only the check before writing can save it.
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r2", "n=2"))), "/r2");
    EXPECT_EQ(server.connectionCount(), 2U);
}

TEST(ConnChan, APeerThatNeverAnswersFailsTheItemWithTheTimeoutAndTheNextOneGoesToANewConnection) {
    const ScopedUpstreamTimeouts timeouts({15s, 100ms});
    ScriptedServer server(std::vector<ScriptedServer::Script>{
        [](ScriptedConnection& c) {
            (void)c.readRequest();
            (void)c.readToEnd();
        },
        echoRequests});
    const ScopedOutputCapture capture;
    const ConnChan chan = startConnChan(server.baseUrl());
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r1"))),
              "failure: connReadLine: timed out, no byte received for 100 ms");
    EXPECT_EQ(outcome(handOver(chan, makeItem(server.baseUrl() + "r2"))), "1 /r2");
}

// ---------------------------------------------------------------- against a real nginx

// The URIs that reached nginx, by connection, in the order of its access log.
std::map<long, std::vector<std::string>> urisByConnection(const std::vector<AccessLogLine>& log) {
    std::map<long, std::vector<std::string>> byConnection;
    for (const AccessLogLine& line : log) {
        byConnection[line.connection].push_back(line.uri);
    }
    return byConnection;
}

std::vector<std::string> loggedUris(const std::vector<AccessLogLine>& log) {
    std::vector<std::string> uris;
    for (const AccessLogLine& line : log) {
        uris.push_back(line.uri);
    }
    return uris;
}

TEST(ConnChanAgainstNginx, PagesAfterAnIdlePauseAllSucceedAndEachReachesTheServerOnce) {
    const NginxServer nginx("keepalive_timeout 100ms;");
    const ConnChan chan = startConnChan(nginx.baseUrl());
    EXPECT_EQ(outcome(handOver(chan, makeItem(nginx.baseUrl() + "r1"))), "/r1");
    // Longer than nginx keeps an idle connection: it has closed it meanwhile.
    std::this_thread::sleep_for(350ms);
    std::vector<std::string> answers;
    for (int i = 2; i <= 4; ++i) {
        answers.push_back(outcome(handOver(chan, makeItem(nginx.baseUrl() + "r" + std::to_string(i)))));
    }
    std::this_thread::sleep_for(350ms);
    for (const std::string& text : outcomes(handOverPaths(chan, ServerPaths{nginx.baseUrl()}, 5, 7))) {
        answers.push_back(text);
    }
    EXPECT_THAT(answers, ElementsAreArray(paths(2, 7)));
    const std::vector<AccessLogLine> log = nginx.accessLog(7);
    EXPECT_THAT(loggedUris(log), ElementsAreArray(paths(1, 7)));
    EXPECT_THAT(urisByConnection(log), ElementsAre(::testing::Pair(::testing::_, paths(1, 1)),
                                                   ::testing::Pair(::testing::_, paths(2, 4)),
                                                   ::testing::Pair(::testing::_, paths(5, 7))));
}

TEST(ConnChanAgainstNginx, ItsKeepaliveRequestsLimitAndTheEightyRequestRuleBothHold) {
    const NginxServer nginx("keepalive_timeout 10s; keepalive_requests 1000;",
                            "location /few/ { keepalive_requests 3; return 200 $uri; }");
    {
        SCOPED_TRACE("three requests per connection, said with \"Connection: close\"");
        const ConnChan chan = startConnChan(nginx.baseUrl());
        std::vector<std::string> expected;
        for (int i = 1; i <= 7; ++i) {
            expected.push_back("/few/r" + std::to_string(i));
        }
        EXPECT_THAT(outcomes(handOverPaths(chan, ServerPaths{nginx.baseUrl() + "few/"}, 1, 7)),
                    ElementsAreArray(expected));
        const std::vector<AccessLogLine> log = nginx.accessLog(7);
        // A request is logged when its connection is done with it, so the log need not keep the order.
        EXPECT_THAT(loggedUris(log), ::testing::UnorderedElementsAreArray(expected));
        for (const AccessLogLine& line : log) {
            EXPECT_LE(line.connectionRequests, 3) << line.uri;
        }
    }
    {
        SCOPED_TRACE("the channel's own rule");
        const ConnChan chan = startConnChan(nginx.baseUrl());
        EXPECT_THAT(outcomes(handOverPaths(chan, ServerPaths{nginx.baseUrl()}, 1, 85)), ElementsAreArray(paths(1, 85)));
        std::vector<AccessLogLine> log = nginx.accessLog(7 + 85);
        ASSERT_EQ(log.size(), 7U + 85U);
        log.erase(log.begin(), log.begin() + 7);
        EXPECT_THAT(urisByConnection(log), ElementsAre(::testing::Pair(::testing::_, paths(1, 80)),
                                                       ::testing::Pair(::testing::_, paths(81, 85))));
        EXPECT_EQ(log.at(79).connectionRequests, 80);
        EXPECT_EQ(log.at(80).connectionRequests, 1);
    }
}
