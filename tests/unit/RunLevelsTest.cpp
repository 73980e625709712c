/*
 * Checks which host functions a Lua instance gets at a run level and what several of them give to
 * a script. The first tests register the functions on an instance without a script file and
 * compare its userdata globals with a list. The fixture tests write a script to disk and take it
 * through setup_lua_instance and then run_lua_code, reading back the first result as text. The
 * last tests run a call inside a GameChannelSession, which is given the replies beforehand and
 * records the URLs requested, so both the answer and the traffic can be compared.
 */
#include "Lua/RunLevels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Lua/Runners.hpp"
#include "Qel/Util.hpp"
#include "support/GameChannel.hpp"
#include "support/LuaChunks.hpp"
#include "support/ScriptHost.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using tarnwick::testing::GameChannelSession;
using tarnwick::testing::okReply;
using tarnwick::testing::runChunk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The order here is free, because the test sorts the merged list before it compares.
const std::vector<std::string> commonFunctions = {
    "make_href",           "get_semirare_encounters",      "get_inventory_counts",        "get_status_info",
    "get_item_data_by_id", "get_item_data_by_name",        "get_fallback_choicespoilers", "get_pulverize_groups",
    "get_faxbot_monsterlist", "get_current_tarnwick_version", "get_latest_tarnwick_version",
    "tarnwick_log_time_interval", "can_read_state",         "parse_table_string",          "get_recipes",
    "get_raw_charpane_text",
};

// The names of the instance's globals that are host functions, sorted.
std::vector<std::string> hostFunctionGlobals(LuaInstance& instance) {
    // Host functions are told apart by their Lua type: they are userdata, while Lua's own globals
    // such as print are of type 'function' and are skipped. pairs has no fixed order, hence the
    // sort.
    const std::string names = runChunk(instance, R"(
        local names = {}
        for name, value in pairs(_G) do
          if type(value) == 'userdata' then names[#names + 1] = name end
        end
        table.sort(names)
        return table.concat(names, ' '))");
    std::vector<std::string> split;
    // After the last name find returns npos, which min caps at the length; start then becomes size
    // + 1 and ends the loop. "ab cd" gives [0,2) and [3,5), and an empty string gives no names at
    // all.
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = std::min(names.find(' ', start), names.size());
        split.push_back(names.substr(start, end - start));
        start = end + 1;
    }
    return split;
}

// Registers straight on a chunk instance, so no script file is needed. An unknown level makes
// register_script_functions raise, and the exception passes through to the caller.
std::shared_ptr<LuaInstance> instanceFor(const RefType& ref, const std::string& level) {
    auto instance = tarnwick::testing::chunkInstance();
    register_script_functions(ref, level, *instance);
    return instance;
}

// The lists are compared for equality, so a function too many fails like a missing one: a printer
// script must not see set_state or submit_page.
TEST(RunLevels, EachLevelOffersTheCommonFunctionsItsOwnAndTheDebugPrint) {
    struct Case {
        std::string level;
        std::vector<std::string> own;
    };
    const std::vector<Case> cases = {
        {"automate", {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
        {"intercept", {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
        {"printer", {"get_state", "reset_fight_state", "get_api_itemid_info"}},
        {"process", {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"}},
        {"whenever", {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<std::string> expected = commonFunctions;
        expected.insert(expected.end(), c.own.begin(), c.own.end());
        expected.push_back("tarnwick_debug_print");
        std::ranges::sort(expected);
        const auto instance = instanceFor(RefType{}, c.level);
        EXPECT_EQ(hostFunctionGlobals(*instance), expected);
    }
}

// Level names are matched exactly: "Process" differs from "process" in case alone, and "chat" is
// no level although chat.lua runs at "whenever" below.
TEST(RunLevels, AnyOtherLevelIsAnInternalError) {
    for (const char* level : {"Process", "", "chat"}) {
        auto instance = tarnwick::testing::chunkInstance();
        try {
            register_script_functions(RefType{}, level, *instance);
            // This records a failure without leaving the loop, so the remaining levels are still
            // tried.
            ADD_FAILURE() << "no exception for " << level;
        } catch (const InternalError& e) {
            EXPECT_EQ(e.message(), "Invalid Lua run level: " + std::string(level));
        }
    }
}

class RunLevelScripts : public tarnwick::testing::ScriptHostTest {
protected:
    // Answers the status request with fixed JSON instead of a page load. The name in it comes back
    // from get_character_name and in the chat state's file name.
    RunLevelScripts() {
        ref.processingStuff.statusAction = [](const RefType&) {
            return std::string(R"({"status": {"name": "Hero", "pwd": "f00d"}, "inventory": {}})");
        };
    }

    // The text a script gives, or its error message.
    std::string runScript(const std::string& file, const std::string& level, const std::string& script) {
        // Reduces the two stages to one string. A setup error gets "setup: " in front, which tells
        // it from an error raised while the function ran.
        writeScript(file, script);
        const auto setup = setup_lua_instance(ref, "scripts/" + file, level);
        if (const auto* error = std::get_if<ScriptError>(&setup)) {
            return "setup: " + error->message;
        }
        // std::get would throw if setup held a ScriptError, so the check above has to come first.
        const auto outcome =
            run_lua_code(ref, "scripts/" + file, {}, "", *std::get<std::shared_ptr<LuaInstance>>(setup));
        if (const auto* error = std::get_if<ScriptError>(&outcome)) {
            return error->message;
        }
        const auto& results = std::get<ScriptResults>(outcome);
        // Both an empty result list and a first result that is neither string nor number give "no
        // text"; later results are dropped.
        return results.empty() || !results.front() ? "no text" : *results.front();
    }

    // Must stay above dataDirectory: members are initialised in the order of declaration, and
    // dataDirectory's initialiser calls data.dir().
    tarnwick::testing::TempDir data;
    tarnwick::testing::ScopedEnv dataDirectory{"TARNWICK_DIRECTORY", data.dir()};
};

TEST_F(RunLevelScripts, APrinterScriptCallingSubmitPageGetsLuasNilCallError) {
    // A function that is not registered is a plain nil global, so the script gets Lua's own error.
    // The chunk name in it is the script's first line followed by dots, and 2 is the line of the
    // call.
    EXPECT_EQ(runScript("printer.lua", "printer", "return function()\n  return submit_page('GET', '/main.php')\nend"),
              "error running code (scripts/printer.lua):\n[string \"return function()...\"]:2: "
              "attempt to call global 'submit_page' (a nil value)");
}

TEST_F(RunLevelScripts, AChatScriptHasChatStateButNoPageState) {
    EXPECT_EQ(runScript("chat.lua", "whenever",
                        "return function() set_chat_state('k', 'v') "
                        "return get_chat_state('k') .. ' ' .. get_character_name() .. ' ' .. type(get_state) .. "
                        "' ' .. type(set_state) .. ' ' .. type(submit_page) end"),
              "v Hero nil nil nil");
    // The value is also on disk once the script has returned, in a file that carries the
    // character's name.
    EXPECT_EQ(tarnwick::testing::TempDir::read(data.dir() + "state/chat-Hero.state"), "fromList [(\"k\",\"v\")]\n");
}

TEST_F(RunLevelScripts, DebugPrintWritesItsTextToTheLuaLog) {
    EXPECT_EQ(runScript("process-page.lua", "process",
                        "return function() tarnwick_debug_print(42) tarnwick_debug_print('a b') return 'x' end"),
              "x");
    const std::vector<std::string> lines = logLines("lua-log.txt");
    std::vector<std::string> printLines;
    for (const std::string& line : lines) {
        // The log also holds the line that run_lua_code writes for the call, so the print lines
        // are picked out first.
        if (line.find("tarnwick_debug_print") != std::string::npos) {
            printLines.push_back(line);
        }
    }
    EXPECT_THAT(printLines,
                ElementsAre("[     0.0ms] tarnwick_debug_print: 42", "[     0.0ms] tarnwick_debug_print: a b"));
}

TEST_F(RunLevelScripts, CommonFunctionsWorkAtEveryLevel) {
    ref.stateValid = true;
    // The script joins three results: the link with its parameter appended, "yes" from
    // can_read_state with stateValid set, and the empty table that parse_table_string makes of
    // '[]'.
    EXPECT_EQ(runScript("automate.lua", "automate",
                        "return function() return make_href('/a.php', {{key = 'a', value = 'b'}}) .. ' ' .. "
                        "can_read_state() .. ' ' .. parse_table_string('[]') end"),
              "/a.php?a=b yes return {  }");
}

// ---------------------------------------------------------------- the game's answers

const std::string itemQuery = "http://game.test/api.php?what=item&for=tarnwick+" + std::string(versionString) +
                              "+by+Ostrel&format=json&id=";

TEST(RunLevelFunctions, GetPlayerIdGivesTheIdOrMinusOne) {
    struct Case {
        std::string page;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"<a target=mainpane href=\"showplayer.php?who=1234\">Some Player</a>", "1234"},
        {"Unknown player.", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        GameChannelSession session;
        session.statusReply->set(R"({"status": {"name": "Ann", "pwd": "f00d"}, "inventory": {}})");
        const auto instance = instanceFor(session.ref, "whenever");
        // shown puts strings in quotes, so the expected "\"1234\"" also proves that the id reaches
        // Lua as a string and not as a number; the same holds for "-1".
        EXPECT_EQ(session.run<std::string>(
                      [&] { return runChunk(*instance, "return shown(get_player_id('Some Player'))"); },
                      {okReply(c.page)}),
                  "\"" + c.id + "\"");
        // The pwd in the URL is the one from the status reply set above, and the spaces of the
        // player name are sent as plus signs.
        EXPECT_THAT(session.requested,
                    ElementsAre("http://game.test/submitnewchat.php?pwd=f00d&graf=/whois+Some+Player"));
    }
}

TEST(RunLevelFunctions, GetApiItemidInfoFetchesNumericIdsOnly) {
    struct Case {
        std::string argument;
        std::vector<std::string> requested;
        std::string shown;
    };
    // The reply's null member "gone" has no entry in the table, and the JSON array becomes a Lua
    // table counting from 1.
    const std::string table = R"({["descid"]=5,["name"]="Foo",["tags"]={[1]="a"}})";
    const std::vector<Case> cases = {
        {"123", {itemQuery + "123"}, table},
        {"'123'", {itemQuery + "123"}, table},
        {"' 0x10 '", {itemQuery + "16"}, table},
        {"'abc'", {}, ""},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        GameChannelSession session;
        // The test and the session share this one channel, so its size at the end counts what the
        // call logged.
        const LogChan luaLog = session.ref.logStuff.logChan = std::make_shared<Channel<LogAction>>();
        const auto instance = instanceFor(session.ref, "printer");
        std::vector<tarnwick::testing::Reply> replies;
        // A reply is queued just for the cases that are expected to send a request.
        if (!c.requested.empty()) {
            replies.push_back(okReply(R"({"name": "Foo", "descid": 5, "gone": null, "tags": ["a"]})"));
        }
        EXPECT_EQ(session.run<std::string>(
                      [&] { return runChunk(*instance, "return shown(get_api_itemid_info(" + c.argument + "))"); },
                      replies),
                  c.shown);
        EXPECT_EQ(session.requested, c.requested);
        EXPECT_EQ(luaLog->size(), 1U) << "one Lua-log line per call";
    }
}

TEST(RunLevelFunctions, AnItemReplyThatIsNotJsonIsTheScriptsError) {
    GameChannelSession session;
    const ScopedOutputCapture output;
    const LogChan luaLog = session.ref.logStuff.logChan = std::make_shared<Channel<LogAction>>();
    const auto instance = instanceFor(session.ref, "process");
    // pcall returns false and then the error; select(2, ...) keeps the error text, which quotes
    // the page received.
    EXPECT_EQ(session.run<std::string>(
                  [&] { return runChunk(*instance, "return select(2, pcall(get_api_itemid_info, 7))"); },
                  {okReply("<html>maintenance</html>")}),
              "Error loading API, page returned: <html>maintenance</html>");
    // A failed call leaves no line in the Lua log, unlike the calls in the test above.
    EXPECT_EQ(luaLog->size(), 0U);
}

}  // namespace
