/*
 * Checks the state, chat and table-text functions as a Lua script meets them: a chunk calls a
 * registered global, which forwards to the C++ function with the bound ref. Effects are then
 * looked up outside Lua, in the loaded state maps, the database tables or the chat file on disk.
 * One Lua instance serves a whole test, so globals set by one chunk are there for the next.
 * Changing the session's status changes which character, and so which chat file, later calls use.
 */
#include "Lua/StateFunctions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "State/MapFiles.hpp"
#include "support/CharacterSession.hpp"
#include "support/LuaChunks.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using tarnwick::testing::CharacterSession;
using tarnwick::testing::runChunk;
using tarnwick::testing::statusReply;
using tarnwick::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The state functions on an instance bound to a ref of a character session.
class StateFunctions : public ::testing::Test {
protected:
    // Registers the functions with the ref: `game.withState(...)` or `game.ref`.
    void bind(const RefType& ref) {
        // Binding again registers the same names anew, so a test can switch to another ref halfway
        // through. The lambdas copy the ref, which lets callers pass a temporary.
        LuaState& lua = instance->state;
        registerImportedFunction(lua, "get_state", [ref](const std::string& set, const std::string& name) {
            return get_state(ref, set, name);
        });
        registerImportedFunction(lua, "set_state",
                                 [ref](const std::string& set, const std::string& name, const std::string& value) {
                                     set_state(ref, set, name, value);
                                 });
        registerImportedFunction(lua, "reset_fight_state", [ref] { reset_fight_state(ref); });
        registerImportedFunction(lua, "get_character_name", [ref] { return get_character_name(ref); });
        registerImportedFunction(lua, "get_chat_state",
                                 [ref](const std::string& key) { return get_chat_state(ref, key); });
        registerImportedFunction(lua, "set_chat_state", [ref](const std::string& key, const std::string& value) {
            set_chat_state(ref, key, value);
        });
        registerImportedFunction(lua, "parse_table_string",
                                 [](const std::string& text) { return parse_table_string(text); });
    }

    std::string run(const std::string& chunk) { return runChunk(*instance, chunk); }

    // The error a call gives the script.
    std::string errorOf(const std::string& call) { return run("return select(2, pcall(" + call + "))"); }

    [[nodiscard]] std::string chatFile(const std::string& name = "Hero") const {
        // dir() has to end in a separator, as "state/" is appended directly.
        return game.data.dir() + "state/chat-" + name + ".state";
    }

    CharacterSession game;
    const ScopedOutputCapture output;
    std::shared_ptr<LuaInstance> instance = tarnwick::testing::chunkInstance();
};

// ---------------------------------------------------------------- state

TEST_F(StateFunctions, FightVariablesAreDayVariablesAndTheResetRemovesThem) {
    bind(game.withState({}));
    // A variable of the fight set is kept in the day map with "fight." before its name, so both
    // ways of reading find the same value.
    EXPECT_EQ(run("set_state('fight', 'monster', 'x') return get_state('day', 'fight.monster')"), "x");
    EXPECT_EQ(game.loaded()->second.day, (StateMap{{"fight.monster", "x"}}));
    EXPECT_EQ(run("reset_fight_state() return shown(get_state('fight', 'monster'), get_state('day', 'fight.monster'))"),
              R"("" "")");
    // The reset must reach the database too: the table for day 3 of ascension 12 is there but has
    // no rows left.
    EXPECT_EQ(game.table("day_12_3"), std::vector<DbRow>{});
}

TEST_F(StateFunctions, EachScriptSetReadsAndWritesItsStateType) {
    StateMaps maps;
    maps.character = {{"c", "from character"}};
    maps.request = {{"r", "hidden"}};
    bind(game.withState(maps));
    // The number 3 is stored as the text "3". A name that was never set reads as blank text and
    // raises no error.
    EXPECT_EQ(run("set_state('session', 's', 'one') set_state('day', 'd', 'two') set_state('ascension', 'a', 3) "
                  "return shown(get_state('session', 's'), get_state('day', 'd'), get_state('ascension', 'a'), "
                  "get_state('character', 'c'), get_state('day', 'never'))"),
              R"("one" "two" "3" "from character" "")");
    // The table names carry what limits the life of a value: the ascension for one set, and the
    // ascension, day and session key for the other.
    EXPECT_EQ(game.table("ascension_12"), (std::vector<DbRow>{{"a", "3"}}));
    EXPECT_EQ(game.table("session_12_3_" + CharacterSession::sessionKey), (std::vector<DbRow>{{"s", "one"}}));
}

TEST_F(StateFunctions, AnEmptyValueUnsetsTheVariable) {
    bind(game.withState({}));
    EXPECT_EQ(run("set_state('day', 'n', '1') set_state('day', 'n', '') return get_state('day', 'n')"), "");
    EXPECT_EQ(game.loaded()->second.day, StateMap{});
    EXPECT_EQ(game.table("day_12_3"), std::vector<DbRow>{});
}

TEST_F(StateFunctions, StateSetsOutsideTheTableAndAMissingStateAreErrors) {
    bind(game.withState({}));
    // Reading and writing accept different sets: "character" can be read but not written, and
    // "request" neither, although the state has a map for it. Names are matched with their case.
    EXPECT_EQ(errorOf("get_state, 'request', 'r'"), R"(user error (cannot read stateset "request"))");
    EXPECT_EQ(errorOf("get_state, 'Day', 'r'"), R"(user error (cannot read stateset "Day"))");
    EXPECT_EQ(errorOf("set_state, 'character', 'x', '1'"), R"(user error (cannot write to stateset "character"))");
    EXPECT_EQ(errorOf("set_state, 'request', 'x', '1'"), R"(user error (cannot write to stateset "request"))");
    // The missing argument is reported while the arguments are converted, before get_state runs.
    // Lua knows no name for a function called through pcall, hence the '?'.
    EXPECT_EQ(errorOf("get_state, 'day'"), "bad argument #2 to '?' (string expected, got no value)");
    EXPECT_EQ(game.loaded()->second, StateMaps{});

    // This ref has no state, and that is checked before the set name: "request" now gives the
    // error about missing state and no longer the one about an unreadable set.
    bind(game.ref);
    EXPECT_EQ(errorOf("get_state, 'request', 'x'"),
              R"(user error (Error: Trying to get state "x" before state is available.))");
    EXPECT_EQ(errorOf("set_state, 'character', 'y', '1'"),
              R"(user error (Error: Trying to set state "y" before state is available.))");
    EXPECT_EQ(errorOf("reset_fight_state"), R"(InternalError "Invalid state while trying to read")");
}

// ---------------------------------------------------------------- chat state

TEST_F(StateFunctions, ChatStateIsKeptPerCharacterAndAnEmptyValueIsStored) {
    bind(game.ref);
    EXPECT_EQ(run("return get_character_name()"), "Hero");
    EXPECT_EQ(run("return shown(get_chat_state('k'))"), R"("")");
    // A chat file that does not exist yet counts as having no values; it is reported with a line
    // and is not an error.
    EXPECT_THAT(output.lines(), ElementsAre("State file chat-Hero.state does not already exist."));
    EXPECT_EQ(run("set_chat_state('k', 'v') set_chat_state('n', 5) set_chat_state('e', '') "
                  "return shown(get_chat_state('k'), get_chat_state('n'), get_chat_state('e'))"),
              R"("v" "5" "")");
    // The pairs are written in key order, not in the order they were set, and "e" keeps its place
    // in the file although its value is blank.
    EXPECT_EQ(TempDir::read(chatFile()), R"(fromList [("e",""),("k","v"),("n","5")])"
                                         "\n");
    // Another character name leads to another file, where "k" was never set.
    game.setStatus(statusReply("Other", 11, 3));
    EXPECT_EQ(run("return get_chat_state('k')"), "");
}

TEST_F(StateFunctions, ChatStateFailures) {
    bind(game.ref);
    std::filesystem::create_directories(game.data.dir() + "state");
    // The temporary stream is closed at the end of this statement, so the cut-off text is on disk
    // before the calls below read it.
    std::ofstream(chatFile(), std::ios::binary) << "fromList [(\"k\",";
    EXPECT_EQ(errorOf("get_chat_state, 'k'"), R"(InternalError "Error parsing file: chat-Hero.state")");
    EXPECT_EQ(errorOf("set_chat_state, 'k', 'v'"), R"(InternalError "Error parsing file: chat-Hero.state")");
    // Setting a value has to read the file first, and it gives up when that fails. The broken file
    // keeps its content and is not replaced by a new map.
    EXPECT_EQ(TempDir::read(chatFile()), "fromList [(\"k\",");

    game.setStatus("");
    EXPECT_EQ(errorOf("set_chat_state, 'k', 'v'"), "Not logged in");
    // A name from the game that would lead out of the state directory names no file.
    game.setStatus(statusReply("../x", 11, 3));
    EXPECT_EQ(errorOf("set_chat_state, 'k', 'v'"),
              R"(InternalError "Character name unfit for a chat state file name: \"../x\"")");
}

TEST_F(StateFunctions, ConcurrentChatUpdatesOfOneFileKeepEveryValue) {
    const RefType ref = game.ref;
    // Eight writers with ten updates each use 80 different keys, from "0.0" to "7.9". An update
    // reads the file, changes the map and writes it back, so two that overlapped without a lock
    // would lose keys and leave fewer than 80.
    constexpr int writers = 8;
    constexpr int updates = 10;
    std::vector<OneShot<bool>> done(writers);
    for (int w = 0; w < writers; ++w) {
        spawn("chat writer", [ref, w, promise = done[w].promise] {
            try {
                for (int u = 0; u < updates; ++u) {
                    set_chat_state(ref, std::to_string(w) + "." + std::to_string(u), "v");
                }
                promise->set_value(true);
            } catch (...) {
                // Hands a writer's exception to the test thread, where get() raises it again;
                // otherwise the wait would just run into its timeout.
                promise->set_exception(std::current_exception());
            }
        });
    }
    for (auto& writer : done) {
        // The time limit turns a deadlock between writers into a failed test instead of one that
        // hangs.
        ASSERT_EQ(writer.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(writer.future.get());
    }
    EXPECT_EQ(readMapFromFile("chat-Hero.state").size(), static_cast<std::size_t>(writers * updates));
}

// ---------------------------------------------------------------- parse_table_string

TEST_F(StateFunctions, ParseTableStringWritesLuaSourceOfThePairs) {
    bind(game.ref);
    struct Case {
        std::string text;
        std::string source;
    };
    // The input is printed text in which \& is an empty escape: \252\&2 is byte 252 followed by
    // "2", and \SO\&H is byte 14 followed by "H", where \SOH would be byte 1. The Lua source uses
    // three decimal digits, so a quote becomes \034, and \2522 reads back as byte 252 and "2"
    // because Lua takes three digits at most. Spaces are accepted before and inside the list, but
    // not after it.
    const std::vector<Case> cases = {
        {R"([("a","1"),("b","2")])",
         R"(return { [1] = { key = "a", value = "1" }, [2] = { key = "b", value = "2" } })"},
        {"[]", "return {  }"},
        {R"( [ ("q\"","\233\\") ])", R"(return { [1] = { key = "q\034", value = "\233\092" } })"},
        {R"([("\252\&2","\SO\&H\DEL")])", R"(return { [1] = { key = "\2522", value = "\014H\127" } })"},
        {"[] ", ""},
        {R"([("a",1)])", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_table_string(c.text), c.source);
    }
    // The three rejected texts are reported in the order of the rows, in printed form with their
    // quotes escaped; the accepted ones print nothing.
    EXPECT_THAT(output.lines(), ElementsAre(R"(parse_table_string error: "[] ")",
                                            R"(parse_table_string error: "[(\"a\",1)]")",
                                            R"(parse_table_string error: "")"));
}

TEST_F(StateFunctions, ParseTableStringSourceLoadsBackEveryByteOfKeysAndValues) {
    bind(game.ref);
    struct Case {
        std::string key;
        std::string value;
    };
    // Each byte before a digit and before "H" (the printed form's empty-escape
    // cases), and a UTF-8 text followed by a digit.
    std::vector<Case> cases = {{"\xc3\xbc" "2", "\xc3\xbc" "2"}};
    for (int byte = 0; byte < 256; ++byte) {
        const std::string b(1, static_cast<char>(byte));
        // For byte 14 this makes the key byte 14 and "2", and the value byte 14, "H" and byte 14.
        // The digit would lengthen a short decimal escape, and the "H" would turn \SO into \SOH.
        cases.push_back({b + "2", b + "H" + b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(printed(c.key));
        // The second pair carries the key text as a value, so the digit case is tested on both
        // sides of a pair.
        const std::vector<std::pair<std::string, std::string>> pairs = {{c.key, c.value}, {"", c.key}};
        // The source is handed over as a global and not spliced into the chunk, where it would
        // need another layer of quoting that could hide a mistake.
        pushString(instance->state, parse_table_string(printed(pairs)));
        setGlobal(instance->state, "source");
        EXPECT_EQ(run("return loadstring(source)()[1].key"), c.key);
        EXPECT_EQ(run("return loadstring(source)()[1].value"), c.value);
        EXPECT_EQ(run("return loadstring(source)()[2].value"), c.key);
    }
}

}  // namespace
