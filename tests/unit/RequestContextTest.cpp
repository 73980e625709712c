/*
 * Follows a page request from the raw fetch through the page script to the logged load, and checks
 * how the session's status is shared between those steps. Each test builds a PipelineSession,
 * whose game double serves prepared replies and records the requests it gets, and calls the
 * functions under test with its serverRef or a ref derived from it. The status lives in an epoch
 * held by statusCache: a successful query fills the epoch for its later readers, and a raw fetch
 * begins a new one. Loads are logged behind the served page, so tests wait for rows or output
 * lines before reading them.
 */
#include "proxy/RequestContext.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Qel/Http.hpp"
#include "Qel/Printed.hpp"
#include "support/PipelineDoubles.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::failure;
using testing::PipelineSession;
using testing::uriOf;

// Compared whole with the recorded requests, so the order of the parameters counts as well as
// their values.
const std::string statusQuery = "/api.php?what=status,inventory&for=tarnwick+3.0-beta-6+by+Ostrel&format=json";

// Gives "no failure" when the action returns normally, so a comparison with an expected message
// then fails with a readable text. Something thrown that is no std::exception passes through.
std::string failureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return printedException(e);
    }
    return "no failure";
}

// Polls the captured output (at most 10 s) for a line.
bool waitForLine(const ScopedOutputCapture& output, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The lines are taken anew in each round because the awaited one is printed by work that
        // may still be running. Only a whole line matches, not a part of one.
        const std::vector<std::string> lines = output.lines();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// ---------------------------------------------------------------- cachedStatusAction

TEST(CachedStatusAction, AnEpochHoldingAStatusGivesItWithoutAQuery) {
    PipelineSession s;
    // A new PipelineSession starts with an epoch that already holds heroStatus, which is why the
    // game sees no request.
    EXPECT_EQ(cachedStatusAction(s.serverRef)().text(), testing::heroStatus);
    EXPECT_TRUE(s.game.requests().empty());
}

TEST(CachedStatusAction, AnEmptyEpochIsQueriedOnceForAllItsActions) {
    PipelineSession s;
    // Replaces the filled starting epoch by one without a status; otherwise no action would have
    // to query.
    s.serverRef.otherStuff.sessionData.statusCache->set(statusEpochWith(std::nullopt));
    // Both actions are taken before either runs, so they belong to the same empty epoch.
    const auto first = cachedStatusAction(s.serverRef);
    const auto second = cachedStatusAction(s.serverRef);
    // Run on a second thread so that the two actions can overlap: whichever comes later has to use
    // the other's query instead of sending its own.
    std::thread beside([&] { EXPECT_EQ(first().text(), testing::heroStatus); });
    EXPECT_EQ(second().text(), testing::heroStatus);
    beside.join();
    EXPECT_EQ(first().text(), testing::heroStatus);
    EXPECT_EQ(cachedStatus(s.serverRef).text(), testing::heroStatus);
    EXPECT_THAT(s.game.requests(), ElementsAre(statusQuery));
}

TEST(CachedStatusAction, AFailedQueryReachesTheCallerAndTheNextRunQueriesAgain) {
    PipelineSession s;
    s.serverRef.otherStuff.sessionData.statusCache->set(statusEpochWith(std::nullopt));
    s.game.logOut();
    const auto action = cachedStatusAction(s.serverRef);
    EXPECT_EQ(failureText([&] { (void)action(); }), "Not logged in");
    // The same action is run again rather than a new one, which shows that the failure was not
    // kept as the epoch's result.
    s.game.serve("/api.php", testing::okReply(R"({"status":{}})"));
    EXPECT_EQ(action().text(), R"({"status":{}})");
    // One query failed and one was answered; a kept failure would leave the count at 1.
    EXPECT_EQ(s.game.countOf(statusQuery), 2U);
}

TEST(CachedStatusAction, StaysWithTheEpochThatWasCurrentWhenItWasTaken) {
    PipelineSession s;
    // The action is bound to its epoch here, not when it runs, so the set() below does not change
    // what it gives. cachedStatus, called afterwards, sees the new epoch.
    const auto before = cachedStatusAction(s.serverRef);
    s.serverRef.otherStuff.sessionData.statusCache->set(statusEpochWith("the new epoch's status"));
    EXPECT_EQ(before().text(), testing::heroStatus);
    EXPECT_EQ(cachedStatus(s.serverRef).text(), "the new epoch's status");
}

// ---------------------------------------------------------------- makeRef

TEST(MakeRef, InstallsThePageFunctionsAndLoadsTheState) {
    PipelineSession s;
    s.game.serve("/page.php", testing::okReply("the page"));
    const RefType ref = s.completedRef();
    EXPECT_TRUE(ref.stateValid);
    // Completing a ref shows in the returned one alone; the server's own ref stays without a
    // state.
    EXPECT_FALSE(s.serverRef.stateValid);
    EXPECT_THAT(s.events(), ElementsAre("load state"));
    ASSERT_TRUE(s.loadedState().has_value());

    // The fetch function is taken out of the ref and called with that ref. The "processed:" prefix
    // shows that the installed function ran the page script and did not just fetch.
    const PageResult page = testing::awaitValue(refFetchPage(ref)(ref, uriOf("/page.php"), std::nullopt));
    EXPECT_EQ(page.page, "processed:the page");
    EXPECT_EQ(getCachedStatus(ref).text(), testing::heroStatus);
    EXPECT_TRUE(s.waitForRows(1));
}

TEST(MakeRef, WhileLoggedOutTheStatusFailureIsPrintedAndTheStateIsUnavailable) {
    PipelineSession s;
    // Needed for the failure: with the starting status still in the epoch, no query would be sent
    // and the logout would go unnoticed.
    s.serverRef.otherStuff.sessionData.statusCache->set(statusEpochWith(std::nullopt));
    s.game.logOut();
    const RefType ref = s.completedRef();
    EXPECT_FALSE(ref.stateValid);
    EXPECT_THAT(s.output.lines(), ElementsAre("loadstate exception: Not logged in"));
    EXPECT_TRUE(s.events().empty()) << "no state load without the status";
}

TEST(MakeRef, AFailedStateLoadIsPrintedAndTheStateIsUnavailable) {
    PipelineSession s;
    s.setStateLoads(false);
    const RefType ref = s.completedRef();
    EXPECT_FALSE(ref.stateValid);
    // The failure does not leave completedRef() as an exception: the caller gets a ref with
    // stateValid false and the reason is printed.
    EXPECT_THAT(s.output.lines(), ElementsAre("loadstate exception: InternalError \"no state in this test\""));
}

// ---------------------------------------------------------------- loggedRawFetch

TEST(LoggedRawFetch, QueuesTheRetrievalLineAndBeginsAStatusEpoch) {
    PipelineSession s;
    s.game.serve("/page.php", testing::okReply("the page"));
    const RefType ref = s.completedRef();
    // Kept from before the fetch, to compare with the epoch the cache holds afterwards.
    const StatusMailbox oldEpoch = refSessionData(ref).statusCache->get();

    const FetchResult fetched =
        testing::awaitValue(loggedRawFetch(ref, uriOf("/page.php?a=1"), ParamList{{"x", "1"}}));
    EXPECT_EQ(fetched.body, "the page");
    // The relative URI was resolved against the game's address, so the result carries an absolute
    // one.
    EXPECT_EQ(fetched.uri, uriOf("http://game.test/page.php?a=1"));
    EXPECT_NE(refSessionData(ref).statusCache->get(), oldEpoch);
    EXPECT_TRUE(s.game.waitForRequests(2)) << "the new epoch's status is fetched behind the page";
    EXPECT_THAT(s.game.requests(), ElementsAre("/page.php?a=1", statusQuery));

    // The log file is opened by a relative name, so the queued actions run with the current
    // directory set to a scratch one. That directory belongs to the whole process and is put back
    // before the file is read.
    testing::TempDir scratch;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    // The line is written only when its queued action runs; the test runs the actions itself until
    // the channel has none left.
    while (auto action = refLogChan(ref)->tryRead()) {
        (*action)();
    }
    std::filesystem::current_path(previous);
    // The line holds the URI as it was requested, not the resolved one, followed by two spaces and
    // the printed parameters.
    EXPECT_EQ(testing::TempDir::read(scratch.path() / "files-downloaded.txt"),
              "/page.php?a=1  Just [(\"x\",\"1\")]\n");
}

// ---------------------------------------------------------------- processPage

StateMaps mapsWith(const std::string& value) {
    StateMaps maps;
    maps.character["x"] = value;
    return maps;
}

TEST(ProcessPage, RunsTheScriptOnTheFetchedPageAndLogsTheLoadWithStatusAndStateAroundIt) {
    PipelineSession s;
    s.setLoadedMaps(mapsWith("before"));
    // The redirect makes the requested and the retrieved URI differ, so the checks below can tell
    // which of them reaches the script and the row.
    s.game.serve("/page.php", testing::Reply{302, {{"Location", "/final.php?r=3"}}, ""});
    s.game.serve("/final.php", testing::okReply("fetched text"));
    // The starting epoch already holds heroStatus, so only the query of the epoch begun by the
    // fetch can get this text.
    s.game.status = R"({"after":1})";
    const PageScriptFn record = s.pageScript("process", "processed:");
    // Changes the state before handing over to the recording script, so the row's two state
    // snapshots have to come from either side of the script run.
    s.parts->processPageScript = [record](const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                          std::string_view text, const ParamList& params) {
        refSessionData(ref).loadedState->modify([](LoadedState loaded) {
            loaded->second.character["x"] = "after";
            return loaded;
        });
        return record(ref, requestUri, pageUri, text, params);
    };
    const RefType ref = s.completedRef();
    // Moves the clock after the ref was completed, so a load time taken at completion would not
    // match the row's.
    s.clock.advanceSeconds(5);

    const PageResult page =
        testing::awaitValue(processPage(s.parts, ref, uriOf("/page.php?q=1"), ParamList{{"f", "2"}}));
    EXPECT_FALSE(page.isErrorPage);
    EXPECT_EQ(page.page, "processed:fetched text");
    EXPECT_EQ(page.uri, uriOf("http://game.test/final.php?r=3"));
    EXPECT_THAT(s.events(), Contains("process /page.php?q=1 http://game.test/final.php?r=3"));
    // The script's parameters come in a fixed order: the requested URI's query (q), the retrieved
    // URI's query (r), then the form parameters (f).
    EXPECT_THAT(s.paramsOf("process"), ElementsAre(Pair("q", "1"), Pair("r", "3"), Pair("f", "2")));

    ASSERT_TRUE(s.waitForRows(1));
    const testing::PageLoadRow row = s.rows().at(0);
    EXPECT_EQ(row.statusBefore, testing::heroStatus);
    EXPECT_EQ(row.statusAfter, R"({"after":1})");
    EXPECT_EQ(row.time, toLocalTime(s.clock.now()));
    EXPECT_EQ(row.stateBefore, mapsWith("before"));
    EXPECT_EQ(row.stateAfter, mapsWith("after"));
    EXPECT_EQ(row.requestedUri, uriOf("/page.php?q=1"));
    EXPECT_EQ(row.params, (ParamList{{"f", "2"}}));
    EXPECT_EQ(row.retrievedUri, uriOf("http://game.test/final.php?r=3"));
    EXPECT_EQ(row.pageText, "fetched text");
}

TEST(ProcessPage, AScriptErrorGivesTheFetchedPageWithARedBoxAndTheLoadIsStillLogged) {
    PipelineSession s;
    s.game.serve("/page.php", testing::okReply("<p>page</p>"));
    s.parts->processPageScript = [](const RefType&, const Uri&, const Uri&, std::string_view, const ParamList&) {
        return OrScriptError<std::string>{failure("boom")};
    };
    const RefType ref = s.completedRef();

    const PageResult page = testing::awaitValue(processPage(s.parts, ref, uriOf("/page.php"), std::nullopt));
    EXPECT_TRUE(page.isErrorPage);
    // The red box goes in front of the fetched text and does not replace it, and the page keeps
    // its own URI.
    EXPECT_EQ(page.page, "<pre style=\"color: red\">process-page.lua error: boom\nthe traceback</pre><p>page</p>");
    EXPECT_EQ(page.uri, uriOf("http://game.test/page.php"));
    EXPECT_THAT(s.output.lines(), Contains("Error processing page[/page.php]: boom\nthe traceback"));
    ASSERT_TRUE(s.waitForRows(1));
    // The row keeps the text as fetched, without the error box.
    EXPECT_EQ(s.rows().at(0).pageText, "<p>page</p>");
}

TEST(ProcessPage, AConnectionFailureGivesTheProcessingErrorPageAndNoLoadIsLogged) {
    PipelineSession s;
    s.game.breakOn("/page.php");
    const RefType ref = s.completedRef();

    const PageResult page = testing::awaitValue(processPage(s.parts, ref, uriOf("/page.php"), std::nullopt));
    const std::string failureLine =
        "Network connection error while loading /page.php (exception: connection reset)";
    EXPECT_TRUE(page.isErrorPage);
    EXPECT_EQ(page.page, "<pre style=\"color: red\">process-page.lua exception: " + failureLine +
                             "</pre>{ Tarnwick page processing. }");
    // Nothing was retrieved, so there is no page address to report and the result carries /error
    // instead.
    EXPECT_EQ(page.uri, uriOf("/error"));
    EXPECT_THAT(s.output.lines(), Contains("Exception while processing page[/page.php]: " + failureLine));
    EXPECT_THAT(s.events(), ElementsAre("load state")) << "no script ran";
    EXPECT_TRUE(s.rows().empty());
}

TEST(ProcessPage, WaitingTwiceGivesTheSameResultFromOneFetch) {
    PipelineSession s;
    s.game.serve("/page.php", testing::okReply("the page"));
    const RefType ref = s.completedRef();
    // The returned handle is awaited twice; the second wait must give the stored result, not start
    // another fetch or log another load.
    const auto wait = processPage(s.parts, ref, uriOf("/page.php"), std::nullopt);
    const PageResult first = testing::awaitValue(wait);
    const PageResult second = testing::awaitValue(wait);
    EXPECT_EQ(first.page, second.page);
    EXPECT_EQ(first.uri, second.uri);
    EXPECT_EQ(s.game.countOf("/page.php"), 1U);
    EXPECT_TRUE(s.waitForRows(1));
}

TEST(ProcessPage, TwoPagesInARowShareTheStatusBetweenThemFromOneQuery) {
    PipelineSession s;
    s.game.serve("/one.php", testing::okReply("one"));
    s.game.serve("/two.php", testing::okReply("two"));
    const RefType ref = s.completedRef();
    (void)testing::awaitValue(processPage(s.parts, ref, uriOf("/one.php"), std::nullopt));
    // The first page's new epoch may be queried before or after this change, so the rows are
    // compared with each other and not with a fixed text.
    s.game.status = R"({"second":true})";
    (void)testing::awaitValue(processPage(s.parts, ref, uriOf("/two.php"), std::nullopt));

    ASSERT_TRUE(s.waitForRows(2));
    const std::vector<testing::PageLoadRow> rows = s.rows();
    // The rows may come in either order, so they are matched by URI. The tuple holds references
    // into rows, which has to outlive it.
    const auto& [one, two] = rows.at(0).requestedUri == uriOf("/one.php") ? std::tie(rows[0], rows[1])
                                                                            : std::tie(rows[1], rows[0]);
    EXPECT_EQ(one.statusBefore, testing::heroStatus);
    EXPECT_EQ(one.statusAfter, two.statusBefore);
    EXPECT_EQ(s.game.countOf(statusQuery), 2U) << "one query for each epoch a fetch began";
}

TEST(ProcessPage, AGameConnectionFailureOfTheLoadIsPrintedAndThePageServed) {
    PipelineSession s;
    s.game.serve("/page.php", testing::okReply("the page"));
    const RefType ref = s.completedRef();
    // Logged out only after the ref was completed: the state is loaded and the page is still
    // served, but the query for the epoch begun by the fetch fails.
    s.game.logOut();
    const PageResult page = testing::awaitValue(processPage(s.parts, ref, uriOf("/page.php"), std::nullopt));
    EXPECT_EQ(page.page, "processed:the page");
    EXPECT_TRUE(waitForLine(s.output, "processpage logging error: Not logged in"));
    EXPECT_TRUE(s.rows().empty());
}

// ---------------------------------------------------------------- fetchPageNoProcessing

TEST(FetchPageNoProcessing, GivesTheRawFetchAsAProcessedPageWithoutAScript) {
    PipelineSession s;
    s.game.serve("/favicon.ico", testing::okReply("icon bytes"));
    // A copy of the server's ref that never went through completion, given just a raw fetch; hence
    // neither a state load nor a script appears among the events.
    RefType ref = s.serverRef;
    ref.processingStuff.fetchRaw = [](const RefType& r, const Uri& uri, const std::optional<ParamList>& params) {
        return pipedRequest(r, uri, params, false);
    };
    const PageResult page = testing::awaitValue(fetchPageNoProcessing(ref, uriOf("/favicon.ico"), std::nullopt));
    EXPECT_FALSE(page.isErrorPage);
    EXPECT_EQ(page.page, "icon bytes");
    EXPECT_EQ(page.uri, uriOf("http://game.test/favicon.ico"));
    EXPECT_TRUE(s.events().empty());
}

}  // namespace
}  // namespace tarnwick
