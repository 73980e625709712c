/*
 * Sends requests through proxyHandler and checks which route each one takes: a page the proxy
 * makes itself, the login, or a page fetched from the game. PipelineSession stands in for the
 * surroundings, with a scripted game server, a loadable or failing state, and a list of events
 * that shows which steps ran. Its doubles mark the body as it passes, so "printed:processed:" in
 * front of a text means the page was processed and then printed. The last group covers what
 * happens when the state cannot be loaded.
 */
#include "proxy/PageHandler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/UtilTypes.hpp"
#include "support/PipelineDoubles.hpp"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::failure;
using testing::PipelineSession;
using testing::uriOf;

using testing::htmlHeaders;
// Expected among the output lines when an own page is asked for without a readable state, and
// expected to be absent for a login.
const std::string gateLine =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
    "don't log in while in valhalla!";

// Leaving params out sends no form, as a GET does; giving a list makes the request a POST.
HttpResponse handle(const PipelineSession& s, const std::string& uri,
                    const std::optional<ParamList>& params = std::nullopt) {
    return proxyHandler(s.parts, uriOf(uri), params, s.serverRef);
}

StateMaps characterMaps(std::map<std::string, std::string> character) {
    StateMaps maps;
    maps.character = std::move(character);
    return maps;
}

// An absent variable gives nullopt and not an empty text, so a test can tell unsetting from
// storing "".
std::optional<std::string> characterVariable(const PipelineSession& s, const std::string& name) {
    const LoadedState loaded = s.loadedState();
    const auto found = loaded->second.character.find(name);
    return found == loaded->second.character.end() ? std::nullopt : std::optional(found->second);
}

TEST(ProxyHandler, StartsTheDataFileCheckCompletesTheContextAndAnswersAnOwnPage) {
    PipelineSession s;
    // Puts an entry into the cache first; otherwise finding it empty afterwards would prove
    // nothing.
    s.serverRef.otherStuff.sessionData.luaInstances->set({{{"scripts/printer.lua", "printer"}, nullptr}});
    const HttpResponse response = handle(s, "/custom-clear-lua-script-cache?pwd=secret");
    EXPECT_EQ(response.code, (StatusCode{2, 0, 0}));
    EXPECT_EQ(response.body, "Cleared Lua script cache.");
    EXPECT_EQ(response.headers, htmlHeaders);
    EXPECT_THAT(s.serverRef.otherStuff.sessionData.luaInstances->get(), IsEmpty());
    // Waited for and not just looked up, so the test does not depend on the check having got that
    // far when the answer returns.
    EXPECT_TRUE(s.waitForEvent("update data files"));
    EXPECT_THAT(s.events(), Contains("load state"));
}

// ---------------------------------------------------------------- pwd

struct PwdCase {
    // Becomes part of the test's name, so it must be unique in its list and hold only letters,
    // digits and underscores.
    const char* name;
    // Inserted right after the "?", in front of the other fields, so a text that is not empty has
    // to end in "&".
    std::string query;
    std::optional<ParamList> form;
    bool accepted;
};

class PwdCheck : public ::testing::TestWithParam<PwdCase> {};

TEST_P(PwdCheck, TheFirstPwdOfTheQueryThenTheFormMustBeTheSessions) {
    const PwdCase& c = GetParam();
    PipelineSession s;
    const HttpResponse response =
        handle(s, "/custom-settings?" + c.query + "action=set+state&stateset=character&name=x&value=1", c.form);
    EXPECT_EQ(response.body, c.accepted ? "printed:Empty page." : "Invalid pwd field");
    // The answer alone would not show whether the action ran, so the variable is looked at too: a
    // refused request must leave x unset.
    EXPECT_EQ(characterVariable(s, "x"), c.accepted ? std::optional<std::string>("1") : std::nullopt);
}

// The session's value is "secret". The form counts only when the query has no pwd at all:
// "pwd=guess" in the query is refused even with the right value in the form. When the query has
// two, the second is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, PwdCheck,
    ::testing::Values(PwdCase{"Missing", "", std::nullopt, false},
                      PwdCase{"Wrong", "pwd=guess&", std::nullopt, false},
                      PwdCase{"Right", "pwd=secret&", std::nullopt, true},
                      PwdCase{"RightInTheFormOnly", "", ParamList{{"pwd", "secret"}}, true},
                      PwdCase{"TheQueryWinsOverTheForm", "pwd=guess&", ParamList{{"pwd", "secret"}}, false},
                      PwdCase{"TheQueryWinsOverAWrongForm", "pwd=secret&", ParamList{{"pwd", "guess"}}, true},
                      PwdCase{"TheFirstOfTwoCounts", "pwd=secret&pwd=guess&", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the own pages

struct SettingsCase {
    const char* name;
    // Appended after "?pwd=secret", so a text that is not empty has to start with "&".
    std::string query;
    std::optional<std::string> x;  // the character variable x afterwards (it was "old")
};

class CustomSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CustomSettings, SetsOrUnsetsTheVariableThenDrawsTheSettingsPage) {
    const SettingsCase& c = GetParam();
    PipelineSession s;
    // Starting from "old" lets the cases tell three outcomes apart: replaced, removed and
    // untouched.
    s.setLoadedMaps(characterMaps({{"x", "old"}}));
    const HttpResponse response = handle(s, "/custom-settings?pwd=secret" + c.query);
    EXPECT_EQ(response.body, "printed:Empty page.");
    EXPECT_EQ(characterVariable(s, "x"), c.x);
    // The event names two addresses. They are equal here, while an automation script can answer
    // under another one.
    EXPECT_THAT(s.events(), Contains("print /custom-settings?pwd=secret" + c.query + " /custom-settings?pwd=secret" +
                                     c.query));
}

// "value=" and no value at all differ: the first removes x, the second leaves "old". The "+" in
// "set+state" stands for a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomSettings,
    ::testing::Values(SettingsCase{"NoAction", "", "old"},
                      SettingsCase{"Set", "&action=set+state&stateset=character&name=x&value=new", "new"},
                      SettingsCase{"AnEmptyValueUnsets", "&action=set+state&stateset=character&name=x&value=",
                                   std::nullopt},
                      SettingsCase{"WithoutAValueNothingChanges", "&action=set+state&stateset=character&name=x",
                                   "old"},
                      SettingsCase{"WithoutAStateSetNothingChanges", "&action=set+state&name=x&value=new", "old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CustomSettingsAction, AnUnknownActionFailsTheRequestAndChangesNothing) {
    PipelineSession s;
    s.setLoadedMaps(characterMaps({{"x", "old"}}));
    try {
        (void)handle(s, "/custom-settings?pwd=secret&action=reset&stateset=character&name=x&value=new");
        FAIL() << "no failure";
    } catch (const InternalError& e) {
        // The printed form adds the exception's type and quotes around its message.
        EXPECT_EQ(printedException(e), "InternalError \"Custom settings action not recognized: reset\"");
    }
    EXPECT_EQ(characterVariable(s, "x"), "old");
}

struct LogsCase {
    const char* name;
    std::string uri;
    // The printed optional name handed to the log page, either Just with the quoted name or
    // Nothing.
    std::string which;
};

class CustomLogs : public ::testing::TestWithParam<LogsCase> {};

TEST_P(CustomLogs, NamesTheLogOnlyWhenTheQueryHoldsOneMatch) {
    PipelineSession s;
    const HttpResponse response = handle(s, GetParam().uri);
    EXPECT_EQ(response.body, "the log page");
    EXPECT_THAT(s.events(), Contains("custom logs " + GetParam().which));
}

// The name ends before the dot, so "Name-12.bz2" gives "Name-12". Two matches are ambiguous and
// count the same as none.
INSTANTIATE_TEST_SUITE_P(Cases, CustomLogs,
                         ::testing::Values(LogsCase{"ALogFile", "/custom-logs?which=Name-12.bz2", "Just \"Name-12\""},
                                           LogsCase{"NoQuery", "/custom-logs", "Nothing"},
                                           LogsCase{"TwoMatches", "/custom-logs?which=a.x&which=b.y", "Nothing"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwnPages, LoadSettingsAnswersWhatWasLoadedOrThatNothingIsStored) {
    PipelineSession s;
    // Asked before anything is stored, then again in the same session after storing, so both
    // answers come from one setup.
    EXPECT_EQ(handle(s, "/custom-load-settings?pwd=secret").body, "Error: No tarnwick settings stored on server.");
    s.setStoredSettings(R"(["Nothing"])");
    EXPECT_EQ(handle(s, "/custom-load-settings?pwd=secret").body, R"(Settings loaded: ["Nothing"].)");
}

TEST(OwnPages, StoreSettingsAnswersTheSizeOfTheStoredText) {
    PipelineSession s;
    EXPECT_EQ(handle(s, "/custom-store-settings?pwd=secret").body, "Stored 31 bytes.");
}

TEST(OwnPages, TheAutomationScriptIsRefusedWhileAutomationIsOff) {
    PipelineSession s;
    s.setLoadedMaps(characterMaps({{"run automation scripts", "no"}}));
    EXPECT_EQ(handle(s, "/tarnwick-automation-script?pwd=secret").body,
              "Automation is currently disabled (scripts are not allowed to download pages). Go to the tarnwick "
              "settings to change it.");
    // The refusal has to come before the script starts, so no intercept event may be recorded.
    EXPECT_THAT(s.events(), Not(Contains(::testing::StartsWith("intercept"))));
}

TEST(OwnPages, TheAutomationScriptsPageIsPrinted) {
    PipelineSession s;
    const HttpResponse response =
        handle(s, "/tarnwick-automation-script", ParamList{{"pwd", "secret"}, {"go", "1"}});
    EXPECT_EQ(response.body, "printed:intercepted");
    EXPECT_THAT(s.events(), Contains("intercept /tarnwick-automation-script POST"));
    // The first address is the requested one, the second the one the script returned with its
    // page.
    EXPECT_THAT(s.events(), Contains("print /tarnwick-automation-script /intercepted.php"));
}

TEST(OwnPages, AFailedAutomationScriptIsPrintedAndItsBoxPagePrinted) {
    PipelineSession s;
    // Has to be replaced before the request is handled, since the handler takes the function from
    // these parts.
    s.parts->interceptScript = [](const RefType&, const Uri&, const ParamList&, const std::string&) {
        return OrScriptError<std::pair<std::string, Uri>>{failure("boom")};
    };
    const HttpResponse response = handle(s, "/tarnwick-automation-script?pwd=secret");
    // The script's error does not fail the request: it becomes a red box in a page that still goes
    // through the printer, under the address /error.
    EXPECT_EQ(response.body, "printed:<pre style=\"color: red\">intercept.lua error: boom\nthe traceback</pre>"
                             "{ Tarnwick automation script. }");
    EXPECT_THAT(s.events(), Contains("print /tarnwick-automation-script?pwd=secret /error"));
    // The same text, traceback included, also goes to the console.
    EXPECT_THAT(s.output.lines(), Contains("intercept.lua error: boom\nthe traceback"));
}

// ---------------------------------------------------------------- login and game pages

TEST(ProxyHandler, ALoginPostGoesToTheLoginEvenWithoutTheState) {
    PipelineSession s;
    // A login has to work without the state, so it is sent on before the gate is reached and the
    // gate's message stays away.
    s.setStateLoads(false);
    const HttpResponse response = handle(s, "/login.php", ParamList{{"loginname", "Hero"}, {"password", "pw"}});
    EXPECT_EQ(response.body, "logged in");
    EXPECT_THAT(s.events(), Contains("login"));
    EXPECT_THAT(s.output.lines(), Not(Contains(gateLine)));
}

class GamePages : public ::testing::TestWithParam<std::string> {};

TEST_P(GamePages, AreFetchedFromTheGameAndPrinted) {
    PipelineSession s;
    s.setLoadedMaps(characterMaps({{"run automation scripts", "no"}}));
    const std::string path = GetParam();
    s.game.serve(path, testing::okReply("the game's page"));
    const HttpResponse response = handle(s, path);
    // Read from the inside out: the game's text was processed first and printed last.
    EXPECT_EQ(response.body, "printed:processed:the game's page");
    EXPECT_THAT(s.game.requests(), Contains(path));
    // The row may come after the answer, so it is waited for and not counted at once.
    EXPECT_TRUE(s.waitForRows(1));
}

// "/login.php" without a form is an ordinary game page, unlike the login POST above.
// "/CUSTOM-LOGS" shows that own paths are matched by exact case.
INSTANTIATE_TEST_SUITE_P(Paths, GamePages, ::testing::Values("/main.php", "/login.php", "/CUSTOM-LOGS"));

// ---------------------------------------------------------------- the state gate

TEST(StateGate, AnOwnPathWithoutTheStateIsFetchedFromTheGameAndPrinted) {
    PipelineSession s;
    s.setStateLoads(false);
    s.game.serve("/custom-store-settings", testing::okReply("the game's answer"));
    // The pwd is wrong, yet the answer is not "Invalid pwd field": without the state the own page
    // is passed over and the game gets the request with its query unchanged.
    const HttpResponse response = handle(s, "/custom-store-settings?pwd=guess");
    EXPECT_EQ(response.body, "printed:processed:the game's answer");
    EXPECT_THAT(s.output.lines(), Contains(gateLine));
    EXPECT_THAT(s.game.requests(), Contains("/custom-store-settings?pwd=guess"));
    EXPECT_THAT(s.events(), Not(Contains("store settings")));
    EXPECT_TRUE(s.waitForRows(1));
}

TEST(StateGate, AnAnswerAtAFightGetsTheStateBoxWithoutThePrinter) {
    PipelineSession s;
    s.setStateLoads(false);
    // The game redirects to the fight, so the box depends on where the fetch ended and not on the
    // path asked for.
    s.game.serve("/custom-logs", testing::Reply{302, {{"Location", "/fight.php"}}, ""});
    s.game.serve("/fight.php", testing::okReply("the fight"));
    const HttpResponse response = handle(s, "/custom-logs");
    // The box stands in front of the processed page, and there is no "printed:" mark because the
    // printer is left out.
    EXPECT_EQ(response.body, "<pre style=\"color: red\">Error: tarnwick can't read state!</pre>processed:the fight");
    EXPECT_EQ(response.headers, htmlHeaders);
    EXPECT_THAT(s.events(), Not(Contains("custom logs Nothing")));
    EXPECT_TRUE(s.waitForRows(1));
    // Looked at only after the row has arrived, which gives a wrongly started print step more time
    // to show up.
    EXPECT_THAT(s.events(), Not(Contains(::testing::StartsWith("print"))));
}

TEST(StateGate, AnErrorPageIsAnsweredAsItIs) {
    PipelineSession s;
    s.setStateLoads(false);
    s.game.breakOn("/custom-settings");
    const HttpResponse response = handle(s, "/custom-settings?pwd=secret");
    // A failed connection gives an error page that comes back as it is, with neither the printer's
    // mark nor the box about the unreadable state.
    EXPECT_EQ(response.body, "<pre style=\"color: red\">process-page.lua exception: Network connection error while "
                             "loading /custom-settings (exception: connection reset)</pre>"
                             "{ Tarnwick page processing. }");
}

}  // namespace
}  // namespace tarnwick
