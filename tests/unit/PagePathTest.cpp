#include "proxy/PagePath.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Lua/Runners.hpp"
#include "Qel/Util.hpp"
#include "support/PipelineDoubles.hpp"
#include "support/TempDir.hpp"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::failure;
using testing::PipelineSession;
using testing::uriOf;

using testing::htmlHeaders;

// ---------------------------------------------------------------- handleRequest

TEST(HandleRequest, PrintsThePageWithTheParametersOfBothUrisAndTheForm) {
    PipelineSession s;
    const RefType ref = s.completedRef();
    const HttpResponse response = handleRequest(s.parts, ref, uriOf("/asked.php?a=1"),
                                                uriOf("http://game.test/final.php?b=2"), {{"Set-Cookie", "c=1"}},
                                                ParamList{{"f", "3"}}, "the page");
    EXPECT_EQ(response.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(response.body, "printed:the page");
    EXPECT_EQ(response.headers, (Headers{{"Set-Cookie", "c=1"}, htmlHeaders[0], htmlHeaders[1]}));
    EXPECT_THAT(s.events(), Contains("print /asked.php?a=1 http://game.test/final.php?b=2"));
    // The order is asked URI, final URI, form.
    EXPECT_THAT(s.paramsOf("print"), ElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("f", "3")));
}

TEST(HandleRequest, APrinterFailureShowsTheUnprintedPageInARedBoxAndPrintsNothing) {
    PipelineSession s;
    s.parts->printerScript = [](const RefType&, const Uri&, const Uri&, std::string_view, const ParamList&) {
        return OrScriptError<std::string>{failure("bad")};
    };
    const RefType ref = s.completedRef();
    const HttpResponse response =
        handleRequest(s.parts, ref, uriOf("/p.php"), uriOf("/p.php"), {}, std::nullopt, "the page");
    // The box holds the message and the traceback and goes in front of the page, which lacks the
    // printed: prefix. In contrast to intercept and automate failures, nothing goes to the output.
    EXPECT_EQ(response.body, "<pre style=\"color: red\">printer.lua error: bad\nthe traceback</pre>the page");
    EXPECT_EQ(response.headers, htmlHeaders);
    EXPECT_THAT(s.output.lines(), IsEmpty());
}

// ---------------------------------------------------------------- the general page path

StateMaps automation(std::optional<std::string> setting) {
    // Without a setting the key is absent, which counts as automation on; just the exact value no
    // turns it off.
    StateMaps maps;
    if (setting) {
        maps.character["run automation scripts"] = *setting;
    }
    return maps;
}

// A general-path request whose context is completed now and whose page fetch
// records "fetch" and gives the page.
PageRequest pageRequest(const PipelineSession& s, const std::string& uri, const std::optional<ParamList>& params,
                        PageResult fetched) {
    // completedRef loads the state here, so whatever the session should load has to be set before
    // this call. The empty last member is the fetch, filled in below.
    PageRequest request{uriOf(uri), params, joinParams({getUriParams(uriOf(uri)), params}), s.completedRef(),
                        s.serverRef, {}};
    // The session is held by reference and must outlive the request; the page is moved into the
    // closure and copied out on each call.
    request.fetchRequestPage = [&s, fetched = std::move(fetched)] {
        s.record("fetch");
        return fetched;
    };
    return request;
}

PageResult gamePage(const std::string& path, std::string text = "the page") {
    return PageResult{false, std::move(text), uriOf("http://game.test" + path)};
}

struct PathCase {
    const char* name;
    std::string uri;
    std::optional<ParamList> params;
    bool stateAtFirst;
    // State validity for a context made during generalPagePath, which happens after the fetch.
    bool stateWhenMadeAgain;
    std::optional<std::string> automationSetting;
    // Path of the final URI; it has no effect when intercept supplies the page.
    std::string fetchedPath;
    std::vector<std::string> events;  // after the first context is made; "fetch" is the handler's fetch
    std::string body;
};

class GeneralPagePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(GeneralPagePath, RunsTheScriptsTheStateAllows) {
    const PathCase& c = GetParam();
    PipelineSession s;
    s.setLoadedMaps(automation(c.automationSetting));
    s.setStateLoads(c.stateAtFirst);
    const PageRequest request = pageRequest(s, c.uri, c.params, gamePage(c.fetchedPath));
    ASSERT_EQ(request.ref.stateValid, c.stateAtFirst);
    // Switched after the first context exists, so only a context made again sees this value.
    s.setStateLoads(c.stateWhenMadeAgain);

    const HttpResponse response = generalPagePath(s.parts, request);
    std::vector<std::string> events = s.events();
    // The first event comes from pageRequest and not from generalPagePath, so it is removed before
    // comparing.
    ASSERT_EQ(events.front(), "load state");
    events.erase(events.begin());
    EXPECT_THAT(events, ElementsAreArray(c.events));
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers, htmlHeaders);
}

const std::string page = "http://game.test/page.php";

// Events read as script, asked path, then final URI, or the method for intercept, which is POST
// when form parameters are given. Intercept replaces the fetch and needs both a valid state and
// automation on. When the state is missing or the final page is afterlife.php, the context is made
// again after the fetch, and automate depends on that new context. For example, false then true
// with no setting gives fetch, load state, automate, print and the body printed:automated:the
// page.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralPagePath,
    ::testing::Values(
        PathCase{"AutomationOffFetchesAndPrints", "/page.php", std::nullopt, true, true, "no", "/page.php",
                 {"fetch", "print /page.php " + page}, "printed:the page"},
        PathCase{"AutomationOnInterceptsAutomatesAndPrints", "/page.php", std::nullopt, true, true, std::nullopt,
                 "/page.php",
                 {"intercept /page.php GET", "automate /page.php /intercepted.php", "print /page.php /intercepted.php"},
                 "printed:automated:intercepted"},
        PathCase{"AnySettingButNoIsAutomationOn", "/page.php", ParamList{{"f", "1"}}, true, true, "No",
                 "/page.php",
                 {"intercept /page.php POST", "automate /page.php /intercepted.php",
                  "print /page.php /intercepted.php"},
                 "printed:automated:intercepted"},
        PathCase{"WithoutStateTheContextIsMadeAgainAndAutomatesWhenItHasTheState", "/page.php", std::nullopt,
                 false, true, std::nullopt, "/page.php",
                 {"fetch", "load state", "automate /page.php " + page, "print /page.php " + page},
                 "printed:automated:the page"},
        PathCase{"WithoutStateAndNoneWhenMadeAgainOnlyPrints", "/page.php", std::nullopt, false, false, std::nullopt,
                 "/page.php", {"fetch", "load state", "print /page.php " + page}, "printed:the page"},
        PathCase{"TheAfterlifeMakesTheContextAgainEvenWithTheState", "/page.php", std::nullopt, true, true, "no",
                 "/afterlife.php", {"fetch", "load state", "print /page.php http://game.test/afterlife.php"},
                 "printed:the page"},
        PathCase{"ALogoutWithTheStateStoresTheSettingsBeforeTheFetch", "/logout.php", std::nullopt, true, true, "no",
                 "/logout.php", {"store settings", "fetch", "print /logout.php http://game.test/logout.php"},
                 "printed:the page"},
        PathCase{"ALogoutWithoutTheStateStoresNothing", "/logout.php", std::nullopt, false, false, "no",
                 "/logout.php", {"fetch", "load state", "print /logout.php http://game.test/logout.php"},
                 "printed:the page"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneralPagePathOutput, ALogoutPrintsTheSizeOfTheStoredSettings) {
    PipelineSession s;
    s.setLoadedMaps(automation("no"));
    const PageRequest request = pageRequest(s, "/logout.php", std::nullopt, gamePage("/logout.php"));
    (void)generalPagePath(s.parts, request);
    // The count depends on the maps loaded above; 31 is also the length of that one setting as
    // compact JSON, with 22 characters of key, 2 of value and 7 of punctuation.
    EXPECT_THAT(s.output.lines(), ElementsAre("stored settings on server (31 bytes.)"));
}

TEST(GeneralPagePathOutput, AnInterceptFailureAnswersNoPageLoadedWithoutFetchOrPrinter) {
    PipelineSession s;
    // The replacement records no event, so the event list below shows just the absence of fetch
    // and printer.
    s.parts->interceptScript = [](const RefType&, const Uri&, const ParamList&, const std::string&) {
        return OrScriptError<std::pair<std::string, Uri>>{failure("boom")};
    };
    const PageRequest request = pageRequest(s, "/page.php", std::nullopt, gamePage("/page.php"));
    const HttpResponse response = generalPagePath(s.parts, request);
    EXPECT_EQ(response.body, "<pre style=\"color: red\">intercept.lua error: boom\nthe traceback</pre>"
                             "{ No page loaded. }");
    EXPECT_EQ(response.headers, htmlHeaders);
    EXPECT_THAT(s.events(), ElementsAre("load state"));
    EXPECT_THAT(s.output.lines(), ElementsAre("intercept.lua error: boom\nthe traceback"));
}

TEST(GeneralPagePathOutput, AnInterceptScriptThatRunsOnIsStoppedAndTheNextPageIsServed) {
    const testing::TempDir directory;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    std::filesystem::create_directory("scripts");
    std::ofstream("scripts/intercept.lua") << "return function(t)\n"
                                              "  if t.requestpath == '/loop.php' then while true do end end\n"
                                              "  return 'intercepted ' .. t.requestpath, '/main.php'\n"
                                              "end\n";
    const ScopedScriptCpuTimeLimit limit(std::chrono::milliseconds(20));
    {
        PipelineSession s;
        s.parts->interceptScript = run_intercept_lua;
        const HttpResponse stopped =
            generalPagePath(s.parts, pageRequest(s, "/loop.php", std::nullopt, gamePage("/loop.php")));
        EXPECT_THAT(stopped.body,
                    ::testing::MatchesRegex("<pre style=\"color: red\">intercept.lua error: error running code "
                                            "\\(scripts/intercept.lua\\):\n\\[string .*\\]:2: script stopped: its "
                                            "Lua code used more than 0.02 s of CPU time\n.*</pre>\\{ No page loaded. \\}"));
        const HttpResponse next =
            generalPagePath(s.parts, pageRequest(s, "/page.php", std::nullopt, gamePage("/page.php")));
        EXPECT_EQ(next.body, "printed:automated:intercepted /page.php");
    }
    std::filesystem::current_path(previous);
}

TEST(GeneralPagePathOutput, AnAutomateFailureAnswersThePageInARedBoxWithoutThePrinter) {
    PipelineSession s;
    s.parts->automateScript = [](const RefType&, const Uri&, const Uri&, std::string_view, const ParamList&) {
        return OrScriptError<std::string>{failure("stuck")};
    };
    const PageRequest request = pageRequest(s, "/page.php", std::nullopt, gamePage("/page.php"));
    const HttpResponse response = generalPagePath(s.parts, request);
    // The page in the answer is what intercept returned, as automate gave no text to replace it.
    EXPECT_EQ(response.body,
              "<pre style=\"color: red\">automate.lua error: stuck\nthe traceback</pre>intercepted");
    EXPECT_THAT(s.events(), ElementsAre("load state", "intercept /page.php GET"));
    EXPECT_THAT(s.output.lines(), ElementsAre("automate.lua error: stuck\nthe traceback"));
}

TEST(GeneralPagePathOutput, AnErrorPageFromTheFetchIsAnsweredAsItIs) {
    PipelineSession s;
    // Automation is turned off so that the page comes from the fetch and not from intercept.
    s.setLoadedMaps(automation("no"));
    const PageRequest request =
        pageRequest(s, "/page.php", std::nullopt, PageResult{true, "{ the error page }", uriOf("/error")});
    const HttpResponse response = generalPagePath(s.parts, request);
    EXPECT_EQ(response.body, "{ the error page }");
    EXPECT_EQ(response.headers, htmlHeaders);
    EXPECT_THAT(s.events(), ElementsAre("load state", "fetch")) << "no script after the fetch";
}

}  // namespace
}  // namespace tarnwick
