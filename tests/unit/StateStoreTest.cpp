/*
 * Checks a store of named string variables that keeps each value twice: in a state map in memory
 * and, for four of its types, in a table of the character's database. CharacterSession supplies
 * the requests, the status reply that decides table and file names, and views of both copies. A
 * test loads a state with withState, changes it through the ref that call returns, then compares
 * loaded() with table(). Several tests depend on the order inside a write: the memory change comes
 * first and the table is named afterwards, so a failed naming leaves the two copies different.
 */
#include "State/StateStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/CharacterSession.hpp"

using namespace tarnwick;
using tarnwick::testing::CharacterSession;
using tarnwick::testing::statusReply;
using ::testing::IsEmpty;

namespace {

// The InternalError message of the action, or "no failure".
template <class F>
std::string internalErrorOf(F&& action) {
    try {
        action();
    } catch (const InternalError& e) {
        // Only InternalError is turned into text. Another exception type leaves the helper and
        // fails the calling test.
        return e.message();
    }
    return "no failure";
}

// The status counts finished ascensions, so 11 ascensions on day 3 give the parts 12 and 3.
const std::string sessionTable = "session_12_3_" + CharacterSession::sessionKey;

TEST(StateTableName, NamesTheTablesFromTheStatusAndTheSessionKey) {
    const CharacterSession game;
    EXPECT_EQ(stateTableName(game.ref, "session"), sessionTable);
    EXPECT_EQ(stateTableName(game.ref, "character"), "character");
    EXPECT_EQ(stateTableName(game.ref, "ascension"), "ascension_12");
    EXPECT_EQ(stateTableName(game.ref, "day"), "day_12_3");
    EXPECT_EQ(internalErrorOf([&] { (void)stateTableName(game.ref, "request"); }),
              "Invalid state table type: request");
    EXPECT_EQ(internalErrorOf([&] { (void)stateTableName(game.ref, "fight"); }), "Invalid state table type: fight");
}

// With an empty status even "request" and "fight" fail as not logged in, not as invalid types,
// which shows that the status is read before the type is checked.
TEST(StateTableName, ReadsTheStatusFirstForEveryType) {
    CharacterSession game;
    game.setStatus("");
    for (const char* type : {"character", "request", "fight"}) {
        EXPECT_THROW((void)stateTableName(game.ref, type), NotLoggedInException) << type;
    }
}

class StateStoreTest : public ::testing::Test {
protected:
    CharacterSession game;
    // Opening a database prints a line, so an empty capture serves below as proof that none was
    // opened.
    const ScopedOutputCapture output;
};

TEST_F(StateStoreTest, EachStoredTypeIsVisibleAtOnceAndKeptInItsTable) {
    const RefType ref = game.withState({});
    const std::vector<std::pair<std::string, std::string>> tables{
        {"session", sessionTable}, {"character", "character"}, {"ascension", "ascension_12"}, {"day", "day_12_3"}};
    for (const auto& [type, table] : tables) {
        setState(ref, type, "x", "1");
        EXPECT_EQ(getState(ref, type, "x"), "1") << type;
        // The second write to x must replace the first: the table is expected to hold one row for
        // x, with "2".
        setState(ref, type, "x", "2");
        setState(ref, type, "empty", "");
        // An empty string is a stored value, distinct from the nullopt that an unset name gives.
        EXPECT_EQ(getState(ref, type, "empty"), "") << type;
        EXPECT_EQ(game.table(table), (std::vector<DbRow>{{"empty", ""}, {"x", "2"}})) << type;

        unsetState(ref, type, "x");
        EXPECT_EQ(getState(ref, type, "x"), std::nullopt) << type;
        EXPECT_EQ(game.table(table), (std::vector<DbRow>{{"empty", ""}})) << type;
    }
    const StateMap expected{{"empty", ""}};
    // The first map belongs to the request type, which the loop leaves out, so it stays empty. The
    // other four keep the one name that was not unset.
    EXPECT_EQ(game.loaded()->second, (StateMaps{{}, expected, expected, expected, expected}));
    EXPECT_EQ(game.loaded()->first, (StateKey{"Hero", 12, 3, CharacterSession::sessionKey}));
}

TEST_F(StateStoreTest, RequestVariablesLiveInMemoryOnly) {
    const RefType ref = game.withState({});
    // The call throws because this type has no table, yet the next line finds the value: memory
    // was changed before the table name was asked for.
    EXPECT_EQ(internalErrorOf([&] { setState(ref, "request", "x", "1"); }), "Invalid state table type: request");
    EXPECT_EQ(getState(ref, "request", "x"), "1");
    EXPECT_THROW(setState(ref, "request", "y", "2"), InternalError);
    EXPECT_EQ(internalErrorOf([&] { unsetState(ref, "request", "x"); }), "Invalid state table type: request");
    // Both writes and the unset threw, and all three still took effect in memory, so only y is
    // left.
    EXPECT_EQ(game.loaded()->second.request, (StateMap{{"y", "2"}}));
    EXPECT_THAT(output.lines(), IsEmpty());  // no database was opened
    EXPECT_FALSE(std::filesystem::exists(game.data.path() / "state" / "character-Hero.state.sqlite3"));
}

TEST_F(StateStoreTest, AnUnknownTypeChangesNothing) {
    // The same name in three maps would reveal a call that fell through to a wrong type.
    const StateMaps before{{{"x", "r"}}, {{"x", "s"}}, {}, {}, {{"x", "d"}}};
    const RefType ref = game.withState(before);
    EXPECT_EQ(internalErrorOf([&] { setState(ref, "fight", "x", "1"); }), "Invalid state table type: fight");
    // Type names are case-sensitive: "Day" is not "day".
    EXPECT_EQ(internalErrorOf([&] { unsetState(ref, "Day", "x"); }), "Invalid state table type: Day");
    EXPECT_EQ(internalErrorOf([&] { (void)getState(ref, "fight", "x"); }), "Invalid state table type: fight");
    EXPECT_EQ(game.loaded()->second, before);
    EXPECT_THAT(output.lines(), IsEmpty());
}

TEST_F(StateStoreTest, WithoutAValidLoadedStateEveryOperationFailsAndChangesNothing) {
    const std::vector<std::function<void(const RefType&)>> operations{
        [](const RefType& r) { setState(r, "day", "x", "1"); },
        [](const RefType& r) { unsetState(r, "day", "x"); },
        [](const RefType& r) { (void)getState(r, "day", "x"); },
        [](const RefType& r) { uglyhack_resetFightState(r); },
    };
    const RefType noneLoaded = game.valid();
    for (const auto& operation : operations) {
        // Two conditions are checked in turn. The ref must be marked valid, and only then does it
        // matter whether a state is loaded, so the unmarked ref gets the first message although
        // nothing is loaded either.
        EXPECT_EQ(internalErrorOf([&] { operation(game.ref); }), "Invalid state while trying to read");
        EXPECT_EQ(internalErrorOf([&] { operation(noneLoaded); }), "No state is loaded");
    }
    const StateMaps before{{}, {}, {}, {}, {{"x", "d"}}};
    (void)game.withState(before);
    // A loaded state does not help a ref that is not marked valid.
    for (const auto& operation : operations) {
        EXPECT_EQ(internalErrorOf([&] { operation(game.ref); }), "Invalid state while trying to read");
    }
    EXPECT_EQ(game.loaded()->second, before);
    EXPECT_THAT(output.lines(), IsEmpty());
}

TEST_F(StateStoreTest, UnsettingANameThatIsNotSetStillCreatesTheTable) {
    const RefType ref = game.withState({});
    unsetState(ref, "day", "nothing");
    // The table is created before the delete runs, so it exists although there was no row to
    // remove.
    EXPECT_EQ(game.tableNames(), (std::vector<DbRow>{{"day_12_3"}}));
    EXPECT_EQ(game.loaded()->second, StateMaps{});
}

TEST_F(StateStoreTest, TheFightResetRemovesOnlyTheDayFightVariables) {
    const RefType ref = game.withState({});
    setState(ref, "day", "fight.turn", "3");
    setState(ref, "day", "fight.monster", "ogre");
    // The reset matches the prefix "fight." with its dot, so "fightcount" must survive it.
    setState(ref, "day", "fightcount", "7");
    setState(ref, "character", "fight.turn", "9");
    uglyhack_resetFightState(ref);
    EXPECT_EQ(game.loaded()->second.day, (StateMap{{"fightcount", "7"}}));
    EXPECT_EQ(game.loaded()->second.character, (StateMap{{"fight.turn", "9"}}));
    EXPECT_EQ(game.table("day_12_3"), (std::vector<DbRow>{{"fightcount", "7"}}));
    EXPECT_EQ(game.table("character"), (std::vector<DbRow>{{"fight.turn", "9"}}));
}

TEST_F(StateStoreTest, ATableThatCannotBeNamedKeepsTheMemoryChangeAndQueuesNothing) {
    const RefType ref = game.withState({});
    game.setStatus("");
    EXPECT_THROW(setState(ref, "day", "x", "1"), NotLoggedInException);
    // Reading needs no status, since it is answered from memory.
    EXPECT_EQ(getState(ref, "day", "x"), "1");

    game.setStatus(statusReply("Hero", 11, 3));
    RefType keyless = ref;
    // Two PHPSESSID cookies leave no single key, and the session table's name contains that key.
    keyless.otherStuff.connection.cookieHeader = "PHPSESSID=a; PHPSESSID=b";
    EXPECT_EQ(internalErrorOf([&] { setState(keyless, "session", "y", "2"); }),
              "No single session id in the request's Cookie header");
    EXPECT_EQ(getState(ref, "session", "y"), "2");
    setState(keyless, "character", "z", "3");  // only the session table needs the key

    // Neither failed write left a table behind; only the later character write reached the
    // database.
    EXPECT_EQ(game.tableNames(), (std::vector<DbRow>{{"character"}}));
    EXPECT_EQ(game.table("character"), (std::vector<DbRow>{{"z", "3"}}));
}

TEST_F(StateStoreTest, WritesGoToTheDatabaseOfTheCharacterTheStatusNames) {
    const RefType ref = game.withState({});
    setState(ref, "character", "owner", "Hero");
    // The ref stays the same and only the status changes, so the target file is chosen anew for
    // each write.
    game.setStatus(statusReply("Other", 0, 1));
    setState(ref, "character", "owner", "Other");
    EXPECT_EQ(game.table("character", "Hero"), (std::vector<DbRow>{{"owner", "Hero"}}));
    EXPECT_EQ(game.table("character", "Other"), (std::vector<DbRow>{{"owner", "Other"}}));
}

TEST(DatabaseFileNames, AreBuiltFromTheCharacterName) {
    EXPECT_EQ(logDbFileName("Hero Two", 12), "Hero Two-12.ascension-log.sqlite3");
    EXPECT_EQ(stateDbFileName("Hero Two"), "character-Hero Two.state.sqlite3");
    // Leading dots are allowed; what is refused is a name that is exactly "." or "..", or one with
    // a slash or a NUL.
    EXPECT_EQ(stateDbFileName("..x"), "character-..x.state.sqlite3");
}

TEST_F(StateStoreTest, ACharacterNameThatWouldLeadOutOfItsDirectoryNamesNoFile) {
    const RefType ref = game.withState({});
    // The explicit length 6 keeps the NUL and the x after it; without it the string would end at
    // "Hero" and be a fit name.
    const std::vector<std::string> names{"../../evil", "a/b", ".", "..", std::string("Hero\0x", 6)};
    for (const std::string& name : names) {
        const std::string expected = "Character name unfit for a database file name: " + printed(name);
        EXPECT_EQ(internalErrorOf([&] { (void)stateDbFileName(name); }), expected);
        EXPECT_EQ(internalErrorOf([&] { (void)logDbFileName(name, 1); }), expected);

        game.setStatus(statusReply(name, 11, 3));
        // The same check must stop a write whose character name comes from the status, before a
        // file or directory is made.
        EXPECT_EQ(internalErrorOf([&] { setState(ref, "day", "x", "1"); }), expected) << printed(name);
    }
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_TRUE(std::filesystem::is_empty(game.data.path()));
}

}  // namespace
