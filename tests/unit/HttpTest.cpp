/*
 * Checks how pages are fetched, with each test playing the other side of the exchange. The piped
 * tests call pipedRequest, take the queued items off the connection channel themselves and answer
 * them, so the order of requests, redirects and answers is fixed step by step. The direct tests
 * let singleRequest, doHttpRequest or a followed redirect talk to a scripted server and then look
 * at what that server received. The raw getter tests mostly put a ready result in place of the
 * fetch and look at how the final URI is judged. Failures are compared as printed text, so the
 * wording of the messages is part of what is checked.
 */
#include "Qel/Http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/ConnChan.hpp"
#include "Qel/Printed.hpp"
#include "support/ScriptedServer.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

// Takes a shared_future so that the same result can be asked for more than once; get() rethrows a
// stored exception each time. A deferred future would count as not ready here, because wait_for
// reports it as deferred without running it.
template <class T>
T awaitValue(const std::shared_future<T>& future) {
    if (future.wait_for(10s) != std::future_status::ready) {
        throw std::runtime_error("wait action not ready in time");
    }
    return future.get();
}

// A timeout in awaitValue is an exception too, so it comes back as text and shows up in the failed
// comparison instead of ending the test with a stray throw.
std::string failureText(const std::shared_future<FetchResult>& future) {
    try {
        (void)awaitValue(future);
    } catch (const std::exception& e) {
        return printedException(e);
    }
    return "no failure";
}

// Keeps an absent header (nullopt) apart from one that is present but empty, which the tests on
// dropped headers depend on.
std::optional<std::string> headerValue(const HttpRequest& request, std::string_view name) {
    return findHeader(request.headers, name);
}

// A session whose connection channel is read and answered by the test itself.
class PipedSession {
public:
    PipedSession() {
        // The same channel fills both log places, so a test finds the queued log actions in
        // httpLog whichever of the two they were sent to.
        ref.logStuff = LogRefStuff{httpLog, httpLog, std::make_shared<Mailbox<std::vector<std::string>>>()};
        ref.otherStuff.connection = ConnectionType{"sess=abc", "agent/1", uriOf("http://game.test/"), chan};
        // The cache starts with an epoch the test knows, so comparing against oldEpoch tells
        // whether a request began a new one.
        ref.otherStuff.sessionData.statusCache = std::make_shared<Cell<StatusMailbox>>(oldEpoch);
        // The last answer lies 10 s before the session's start. A duration wrongly measured from
        // it would come out above 10000 ms, so it can't be mistaken for one measured from the
        // queue time.
        ref.otherStuff.sessionData.lastRequestTime = std::make_shared<Cell<UtcTime>>(addSeconds(clock.now(), -10));
        ref.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);
    }

    // Polls every millisecond, because items may be queued from another thread, for instance after
    // a redirect. The deadline uses the real steady clock: the session's manual clock moves only
    // when a test sets it, so a wait based on it would not end.
    ConnItem nextItem() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto item = chan->tryRead()) {
                return std::move(*item);
            }
            std::this_thread::sleep_for(1ms);
        }
        throw std::runtime_error("no item on the connection channel");
    }

    static void answer(const ConnItem& item, int code, HeaderPairs headers, std::string body = "") {
        // Splits the code into its decimal digits: 302 gives 302 / 100 = 3, 302 / 10 % 10 = 0 and
        // 302 % 10 = 2. The header pairs travel beside the response, whose own header list stays
        // empty.
        const StatusCode status{code / 100, code / 10 % 10, code % 10};
        deliverAnswer(item, ConnAnswer{item.uri, headers, status, HttpResponse{status, "", {}, body}});
    }

    // The order of these members matters. The clock must exist before ScopedClock refers to it and
    // before the constructor body asks it for the time, and it must be destroyed after
    // ScopedClock.
    ManualClock clock;
    ScopedClock installed{clock};
    ConnChan chan = std::make_shared<ConnQueue>();
    LogChan httpLog = std::make_shared<Channel<LogAction>>();
    StatusMailbox oldEpoch = statusEpochWith("old status");
    RefType ref;
};

// A fresh working directory for the life of the object, where queued log actions write.
class InScratchDirectory {
public:
    InScratchDirectory() { std::filesystem::current_path(directory_.path()); }
    // Runs before directory_ is destroyed, so the process is no longer inside the temporary
    // directory when that object goes away.
    ~InScratchDirectory() { std::filesystem::current_path(previous_); }
    // A copy would change the working directory back a second time when it is destroyed.
    InScratchDirectory(const InScratchDirectory&) = delete;
    InScratchDirectory& operator=(const InScratchDirectory&) = delete;

private:
    testing::TempDir directory_;
    // Member initializers run before the constructor body, so this reads the directory that was
    // current before the switch.
    std::filesystem::path previous_ = std::filesystem::current_path();
};

TEST(PipedRequest, QueuesTheRequestWithTheSessionsCookieAndAgentAndGivesTheAnswer) {
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/page.php?a=1"), std::nullopt, false);
    const ConnItem item = session.nextItem();
    EXPECT_EQ(item.uri, uriOf("http://game.test/page.php?a=1"));
    EXPECT_EQ(item.request.method, "GET");
    EXPECT_EQ(headerValue(item.request, "Cookie"), "sess=abc");
    EXPECT_EQ(headerValue(item.request, "User-Agent"), "agent/1");
    PipedSession::answer(item, 200, {{"Content-Type", "text/html"}}, "the page");

    // The result is asked for twice on purpose: the second call must give the stored answer and
    // must not queue another request.
    const FetchResult first = awaitValue(wait);
    const FetchResult second = awaitValue(wait);
    EXPECT_EQ(first.body, "the page");
    EXPECT_EQ(first.uri, uriOf("http://game.test/page.php?a=1"));
    EXPECT_THAT(first.headers, ElementsAre(Pair("Content-Type", "text/html")));
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(session.chan->size(), 0U) << "running the wait action again sends nothing";
    EXPECT_EQ(session.ref.otherStuff.sessionData.statusCache->get(), session.oldEpoch)
        << "without the flag the status epoch stays";
}

TEST(PipedRequest, RelativeRedirectIsFetchedAgainOnTheChannelWithTheKeptPairsFirst) {
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/start.php"), std::nullopt, false);
    // The redirect answer mixes pairs that are kept with one that is not: Content-Length describes
    // the redirect's own body and must not end up in the result.
    PipedSession::answer(session.nextItem(), 302,
                         {{"Location", "main.php?x=1"},
                          {"Set-Cookie", "extra=1; path=/"},
                          {"Content-Length", "0"},
                          {"Set-Cookie", "more=2"}});

    const ConnItem again = session.nextItem();
    EXPECT_EQ(again.uri, uriOf("http://game.test/main.php?x=1"));
    // The cookies set by the redirect do not go into the repeated request on the channel; it still
    // carries the session's cookie.
    EXPECT_EQ(headerValue(again.request, "Cookie"), "sess=abc");
    PipedSession::answer(again, 200, {{"Content-Type", "text/html"}}, "main page");

    const FetchResult result = awaitValue(wait);
    EXPECT_EQ(result.body, "main page");
    EXPECT_EQ(result.uri, uriOf("http://game.test/main.php?x=1"));
    // Order and duplicates both count: the kept pairs of the redirect come first, with both
    // Set-Cookie pairs in the order they arrived, followed by those of the final answer.
    EXPECT_THAT(result.headers, ElementsAre(Pair("Location", "main.php?x=1"), Pair("Set-Cookie", "extra=1; path=/"),
                                            Pair("Set-Cookie", "more=2"), Pair("Content-Type", "text/html")));
}

TEST(PipedRequest, RedirectAfterPostIsFollowedWithGetAndNoBody) {
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/act.php"), ParamList{{"what", "a b"}}, false);
    const ConnItem post = session.nextItem();
    EXPECT_EQ(post.request.method, "POST");
    EXPECT_EQ(post.request.body, "what=a+b");
    PipedSession::answer(post, 303, {{"Location", "/done.php"}});

    // The followed request must not repeat the form, or the action would be posted twice. It
    // therefore has neither a body nor the form's Content-Type.
    const ConnItem get = session.nextItem();
    EXPECT_EQ(get.uri, uriOf("http://game.test/done.php"));
    EXPECT_EQ(get.request.method, "GET");
    EXPECT_EQ(get.request.body, "");
    EXPECT_EQ(headerValue(get.request, "Content-Type"), std::nullopt);
    PipedSession::answer(get, 200, {}, "done");
    EXPECT_EQ(awaitValue(wait).body, "done");
}

TEST(PipedRequest, LocationWithBlanksIsReadWithPlusSigns) {
    PipedSession session;
    // Opened before the request, so that the line printed while the redirect is being followed is
    // caught whichever moment that happens.
    const ScopedOutputCapture output;
    const auto wait = pipedRequest(session.ref, uriOf("/start.php"), std::nullopt, false);
    PipedSession::answer(session.nextItem(), 302, {{"Location", "main.php?a b"}});
    const ConnItem again = session.nextItem();
    // A blank is not allowed in a URI reference, so the first parse fails and prints its line; the
    // text is then read again with each blank as a plus sign, turning "a b" into "a+b".
    EXPECT_EQ(again.uri, uriOf("http://game.test/main.php?a+b"));
    PipedSession::answer(again, 200, {});
    (void)awaitValue(wait);
    EXPECT_THAT(output.lines(), ElementsAre("parseuriref fail: \"main.php?a b\""));
}

TEST(PipedRequest, RedirectWithoutLocationFailsTheFetch) {
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/start.php"), std::nullopt, false);
    PipedSession::answer(session.nextItem(), 302, {{"Content-Length", "0"}});
    EXPECT_EQ(failureText(wait), "InternalError \"Error parsing redirect: No location header\"");
}

TEST(PipedRequest, EndlessRedirectChainFailsAfterTwentyRedirects) {
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/again.php"), std::nullopt, false);
    // Runs from 0 up to and including maxRedirects, which makes 21 answers for a limit of 20: the
    // first 20 are followed and the last one breaks the limit.
    for (int i = 0; i <= maxRedirects; ++i) {
        PipedSession::answer(session.nextItem(), 302, {{"Location", "again.php"}});
    }
    EXPECT_EQ(failureText(wait),
              "InternalError \"Error following redirect: more than 20 redirects, the last from "
              "http://game.test/again.php\"");
    // The redirect that breaks the limit must not have queued one more request, which would sit on
    // the channel with nobody waiting for its answer.
    EXPECT_EQ(session.chan->size(), 0U);
}

TEST(PipedRequest, ChannelFailureBecomesHttpRequestExceptionNamingOnlyThePath) {
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/page.php?secret=1"), std::nullopt, false);
    deliverFailure(session.nextItem(), std::make_exception_ptr(UserError("connection reset")));
    // The message leaves out the query, here "secret=1", so query values do not reach printed
    // text. The exception object still carries the full URI, as checked below.
    const std::string expected =
        "Network connection error while loading /page.php (exception: user error (connection reset))";
    EXPECT_EQ(failureText(wait), expected);
    // Asked a second time because the failure stays in the shared future: each reader must get the
    // same text, not one that has been wrapped again.
    EXPECT_EQ(failureText(wait), expected);
    try {
        (void)wait.get();
    } catch (const HttpRequestException& e) {
        EXPECT_EQ(e.uri, uriOf("http://game.test/page.php?secret=1"));
    }
}

TEST(PipedRequest, EachNewEpochGetsTheStatusQueriedRightBehindItsOwnPage) {
    PipedSession session;
    const ScopedOutputCapture output;
    const auto first = pipedRequest(session.ref, uriOf("/a.php"), std::nullopt, true);
    // Must be read before the next call, which puts its own epoch in the cache and would hide this
    // one.
    const StatusMailbox firstEpoch = session.ref.otherStuff.sessionData.statusCache->get();
    const auto second = pipedRequest(session.ref, uriOf("/b.php"), std::nullopt, true);
    const StatusMailbox secondEpoch = session.ref.otherStuff.sessionData.statusCache->get();
    EXPECT_NE(firstEpoch, session.oldEpoch);
    EXPECT_NE(secondEpoch, firstEpoch);

    // Both queries were queued before the calls returned, each behind its own page.
    EXPECT_EQ(session.chan->size(), 4U);
    // The comma in the list stays as it is, while the blanks in the program's name and version are
    // written as plus signs.
    const std::string statusQuery =
        "http://game.test/api.php?what=status,inventory&for=tarnwick+3.0-beta-6+by+Ostrel&format=json";
    const ConnItem pageA = session.nextItem();
    const ConnItem statusA = session.nextItem();
    const ConnItem pageB = session.nextItem();
    const ConnItem statusB = session.nextItem();
    EXPECT_EQ(pageA.uri, uriOf("http://game.test/a.php"));
    EXPECT_EQ(statusA.uri, uriOf(statusQuery));
    EXPECT_EQ(pageB.uri, uriOf("http://game.test/b.php"));
    EXPECT_EQ(statusB.uri, uriOf(statusQuery));

    // Answered in wire order; the second status reply is no JSON, so its epoch
    // is left without a status for the next reader to query, and its page is
    // not affected.
    PipedSession::answer(pageA, 200, {}, "page a");
    PipedSession::answer(statusA, 200, {}, R"({"status":{"turnsplayed":105}})");
    PipedSession::answer(pageB, 200, {}, "page b");
    PipedSession::answer(statusB, 200, {}, "<html>busy</html>");
    EXPECT_EQ(firstEpoch->read().value().text(), R"({"status":{"turnsplayed":105}})");
    // The mailbox is finished without a value, so a reader gets nullopt instead of waiting for a
    // status that will not come.
    EXPECT_EQ(secondEpoch->read(), std::nullopt);
    // Beginning new epochs puts other mailboxes in the cache but leaves the old one filled, so a
    // holder of the old epoch can still read its status.
    EXPECT_EQ(session.oldEpoch->read().value().text(), "old status");

    const FetchResult a = awaitValue(first);
    const FetchResult b = awaitValue(second);
    EXPECT_EQ(a.body, "page a");
    EXPECT_EQ(a.epoch, firstEpoch) << "the result names the epoch its request began";
    EXPECT_EQ(b.body, "page b");
    EXPECT_EQ(b.epoch, secondEpoch);
    const auto third = pipedRequest(session.ref, uriOf("/c.php"), std::nullopt, false);
    PipedSession::answer(session.nextItem(), 200, {}, "page c");
    EXPECT_EQ(awaitValue(third).epoch, nullptr) << "a fetch that begins no epoch names none";
}

TEST(PipedRequest, HttpLogMeasuresFromTheQueueTimeOrTheAnswerBefore) {
    const InScratchDirectory directory;
    PipedSession session;
    const UtcTime queued = session.clock.now();
    const auto first = pipedRequest(session.ref, uriOf("/a.php"), std::nullopt, false);
    // Given without a leading slash, to show that the log writes the reference as the caller
    // passed it and not the resolved URI. Both requests are queued at the same manual time.
    const auto second = pipedRequest(session.ref, uriOf("b.php"), ParamList{{"k", "v"}}, false);
    const ConnItem itemA = session.nextItem();
    const ConnItem itemB = session.nextItem();

    // The clock is moved before the answer and the result awaited before the clock moves again.
    // Otherwise the first answer could be stamped with the second one's time.
    session.clock.set(addSeconds(queued, 0.25));
    PipedSession::answer(itemA, 200, {});
    (void)awaitValue(first);
    session.clock.set(addSeconds(queued, 0.75));
    PipedSession::answer(itemB, 200, {});
    (void)awaitValue(second);

    // Nothing else runs the queued actions, so the file is written here, inside the scratch
    // directory.
    while (auto action = session.httpLog->tryRead()) {
        (*action)();
    }
    // The first request took 0.25 s from its queue time. The second was queued at 0 as well, but
    // its turn began with the first answer, so it counts 0.75 - 0.25 = 0.5 s and not 750 ms.
    EXPECT_EQ(testing::TempDir::read("http-log.txt"),
              "[   250.0ms] /a.php\n"
              "[   500.0ms] b.php [(\"k\",\"v\")]\n");
    EXPECT_EQ(session.ref.otherStuff.sessionData.lastRequestTime->get(), addSeconds(queued, 0.75));
}

// ---------------------------------------------------------------- direct exchanges

using testsupport::answerRequests;
using testsupport::httpResponse;
using testsupport::ReceivedRequest;
using testsupport::ScriptedServer;

// Direct exchanges go straight to the scripted server.
class DirectExchange : public ::testing::Test {
protected:
    // Removes the variable for the life of each test; a proxy set in the environment would
    // otherwise receive the requests meant for the scripted server.
    testing::ScopedEnv noProxy{"TARNWICK_USE_PROXY_SERVER", std::nullopt};
};

TEST_F(DirectExchange, PipedRedirectToAnAbsoluteUriIsFetchedDirectlyWithTheCookieTheRedirectSet) {
    ScriptedServer server(answerRequests([](const ReceivedRequest&) {
        return httpResponse(200, "elsewhere", {{"Set-Cookie", "last=1"}});
    }));
    PipedSession session;
    const auto wait = pipedRequest(session.ref, uriOf("/start.php"), std::nullopt, false);
    PipedSession::answer(session.nextItem(), 302,
                         {{"Location", server.baseUrl() + "elsewhere.php"}, {"Set-Cookie", "sess=new; path=/"}});

    const FetchResult result = awaitValue(wait);
    EXPECT_EQ(result.body, "elsewhere");
    EXPECT_EQ(result.uri, uriOf(server.baseUrl() + "elsewhere.php"));
    // Unlike a relative redirect followed on the channel, the result carries just the pairs of the
    // direct answer; neither Location nor the redirect's Set-Cookie is put in front.
    EXPECT_THAT(result.headers, ElementsAre(Pair("Set-Cookie", "last=1"), Pair("Content-Length", "9")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].requestLine, "GET " + server.baseUrl() + "elsewhere.php HTTP/1.1");
    // The cookie set by the redirect takes the place of the session's "sess=abc", and its
    // attributes after the semicolon are cut off.
    EXPECT_EQ(requests[0].header("Cookie"), "sess=new");
    EXPECT_EQ(requests[0].header("User-Agent"), "agent/1");
    EXPECT_EQ(session.chan->size(), 0U) << "not fetched on the channel";
}

TEST_F(DirectExchange, RedirectAfterPostIsAGetWithTheNewCookieResolvedAgainstTheBase) {
    ScriptedServer server(answerRequests([](const ReceivedRequest& request) {
        if (request.method == "POST") {
            return httpResponse(302, "", {{"Location", "next.php"}, {"Set-Cookie", "a=1; path=/"}});
        }
        return httpResponse(200, "next page", {{"Set-Cookie", "b=2"}});
    }));
    const Uri base = uriOf(server.baseUrl());
    // The request path lies below "sub/" so that the two ways of resolving differ: "next.php"
    // against the base gives "next.php", against the request URI it would give "sub/next.php".
    const FetchResult result = singleRequest(uriOf("sub/login.php"), ParamList{{"name", "me"}},
                                             ConnectionData{"old=0", "agent/1", base}, false);

    EXPECT_EQ(result.body, "next page");
    EXPECT_EQ(result.uri, uriOf(server.baseUrl() + "next.php"));
    // Of the redirect's pairs only Set-Cookie is kept here; its Location and Content-Length are
    // gone. The remaining length of 9 belongs to "next page".
    EXPECT_THAT(result.headers,
                ElementsAre(Pair("Set-Cookie", "a=1; path=/"), Pair("Set-Cookie", "b=2"), Pair("Content-Length", "9")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].requestLine, "POST " + server.baseUrl() + "sub/login.php HTTP/1.1");
    EXPECT_EQ(requests[0].header("Cookie"), "old=0");
    EXPECT_EQ(requests[0].body, "name=me");
    EXPECT_EQ(requests[1].requestLine, "GET " + server.baseUrl() + "next.php HTTP/1.1");
    EXPECT_EQ(requests[1].header("Cookie"), "a=1");
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[1].body, "");
}

TEST_F(DirectExchange, NoRedirectGivesTheRedirectAnswerWithAllItsPairs) {
    ScriptedServer server(answerRequests([](const ReceivedRequest&) {
        return httpResponse(302, "", {{"Location", "next.php"}, {"X-Other", "1"}});
    }));
    // With true as the last argument a 302 is an ordinary answer: it is not followed and its pairs
    // are not filtered, so Location and Content-Length remain.
    const FetchResult result = doHttpRequest(uriOf("/a.php"), std::nullopt,
                                             ConnectionData{std::nullopt, "agent/1", uriOf(server.baseUrl())}, true);
    EXPECT_EQ(result.uri, uriOf(server.baseUrl() + "a.php"));
    EXPECT_THAT(result.headers,
                ElementsAre(Pair("Location", "next.php"), Pair("X-Other", "1"), Pair("Content-Length", "0")));
    EXPECT_EQ(server.requestCount(), 1U);
}

TEST_F(DirectExchange, RedirectFailures) {
    struct Case {
        std::string name;
        HeaderPairs headers;
        std::string failure;
        std::size_t requests;
    };
    // The chain counts 21 requests: the first one and the 20 redirects that were followed. PORT is
    // a placeholder, since the server's port is known only once it runs.
    const std::vector<Case> cases{
        {"without Location", {}, "InternalError \"Error parsing redirect: No location header\"", 1},
        {"endless chain",
         {{"Location", "again.php"}},
         "InternalError \"Error following redirect: more than 20 redirects, the last from "
         "http://127.0.0.1:PORT/again.php\"",
         21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, so that the request count starts at zero.
        ScriptedServer server(answerRequests([&](const ReceivedRequest&) { return httpResponse(302, "", c.headers); }));
        std::string failure;
        try {
            (void)singleRequest(uriOf("again.php"), std::nullopt,
                                ConnectionData{std::nullopt, "agent/1", uriOf(server.baseUrl())}, false);
        } catch (const std::exception& e) {
            failure = printedException(e);
        }
        std::string expected = c.failure;
        if (const auto port = expected.find("PORT"); port != std::string::npos) {
            expected.replace(port, 4, std::to_string(server.port()));
        }
        EXPECT_EQ(failure, expected);
        EXPECT_EQ(server.requestCount(), c.requests);
    }
}

// ---------------------------------------------------------------- raw getters

struct RawCase {
    std::string finalUri;
    std::string expected;  // the page, or the printed failure
    std::vector<std::string> lines;
};

class RawGetterPathCheck : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawGetterPathCheck, ComparesOnlyThePath) {
    const RawCase& c = GetParam();
    RefType ref;
    // Stands in for the whole network side: the result is ready at once and names the case's URI
    // as the place where the fetch ended.
    ref.processingStuff.fetchRaw = [&](const RefType&, const Uri& uri, const std::optional<ParamList>& params) {
        EXPECT_EQ(uri, uriOf("/page.php?a=1"));
        EXPECT_EQ(params, std::nullopt);
        return readyFuture(FetchResult{"raw page", uriOf(c.finalUri), {}});
    };
    const ScopedOutputCapture output;
    std::string outcome;
    // Only ConnectionException is turned into text; an exception of another kind leaves the test
    // body and fails the test.
    try {
        outcome = getPageRaw("/page.php?a=1", ref);
    } catch (const ConnectionException& e) {
        outcome = printedException(e);
    }
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(output.lines(), c.lines);
}

// The request is for /page.php?a=1. Ending on /page.php?b=2 is accepted, as only the query
// differs; the login and maintenance pages mean that the session is gone; another path is a
// mismatch, the one case that also prints a line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawGetterPathCheck,
    ::testing::Values(RawCase{"http://game.test/page.php?b=2", "raw page", {}},
                      RawCase{"http://game.test/login.php", "Not logged in", {}},
                      RawCase{"http://game.test/maint.php?x", "Not logged in", {}},
                      RawCase{"http://game.test/other.php",
                              "Error loading URL: /page.php?a=1, received: http://game.test/other.php",
                              {"got uri: http://game.test/other.php when raw-getting /page.php?a=1"}}));

TEST(GetPageRawPiped, RedirectToTheLoginPageIsNotLoggedIn) {
    PipedSession session;
    std::promise<std::string> outcome;
    // getPageRawPiped returns only when its answer is there, so it needs a thread of its own while
    // this one plays the connection. Failures are turned into text inside the thread, because an
    // exception leaving it would end the process.
    std::thread caller([&] {
        try {
            outcome.set_value(getPageRawPiped("/api.php?what=status", session.ref));
        } catch (const std::exception& e) {
            outcome.set_value(printedException(e));
        }
    });
    PipedSession::answer(session.nextItem(), 302, {{"Location", "/login.php"}});
    PipedSession::answer(session.nextItem(), 200, {}, "login form");
    caller.join();
    EXPECT_EQ(outcome.get_future().get(), "Not logged in");
}

TEST(PostPageRaw, EndingOnTheLoginPageIsAMismatchNotALoginFailure) {
    RefType ref;
    std::optional<ParamList> posted;
    std::string finalUri = "http://game.test/login.php";
    ref.processingStuff.fetchPage = [&](const RefType&, const Uri&, const std::optional<ParamList>& params) {
        posted = params;
        return readyFuture(PageResult{true, "the page", uriOf(finalUri)});
    };
    const ScopedOutputCapture output;
    const ParamList params{{"bar", "{}"}};
    try {
        (void)postPageRaw("/actionbar.php?action=set", params, ref);
        ADD_FAILURE() << "no exception";
    } catch (const UrlMismatchException& e) {
        EXPECT_EQ(printedException(e),
                  "Error loading URL: /actionbar.php?action=set, received: http://game.test/login.php");
    }
    // The printed line names the bare paths, while the exception text keeps the query of the
    // request.
    EXPECT_THAT(output.lines(), ElementsAre("got uri: /login.php when posting /actionbar.php"));
    EXPECT_EQ(posted, params);

    // Same path with another query: this counts as the requested page and its text is returned.
    finalUri = "http://game.test/actionbar.php?other";
    EXPECT_EQ(postPageRaw("/actionbar.php?action=set", params, ref), "the page");
}

}  // namespace
}  // namespace tarnwick
