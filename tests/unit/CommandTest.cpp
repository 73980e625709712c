/*
 * Checks how character state is loaded from the state database and when a load is skipped. The
 * status and the cookie give a key of character, ascension, day and session, and loadStateFromDb
 * fills five maps from the tables of that key. A second load with an unchanged key must do
 * nothing, while a load with a new key replaces the maps and drops the cached Lua instances. A
 * failed load must leave both as they were. A test sets the status before it loads, because the
 * key is taken from it first.
 */
#include "Qel/Command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "State/StateStore.hpp"
#include "support/CharacterSession.hpp"

using namespace tarnwick;
using tarnwick::testing::CharacterSession;
using tarnwick::testing::statusReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string& sessionKey = CharacterSession::sessionKey;

// What a load prints when the session table has no "character".
const std::vector<std::string> loadWithBuiltSession{"loading state from DB...", "DB:Retrieving session data...",
                                                    "DB:retrieved name=Hero"};

// The session map a load builds from the status of Hero in ascension 12.
StateMap builtSession(const std::string& day, const std::string& pwd) {
    // The ascension is fixed because the tests pass 11 in the status, and the key and the map hold
    // one more, 12. Day and pwd vary with the status.
    return {{"ascension number", "12"}, {"character", "Hero"}, {"day", day}, {"pwd", pwd}};
}

// Puts a counter in front of the state database, so a test can show that a load queued no action,
// and gives access to the Lua instance cache that a load with a new key empties.
class LoadStateTest : public ::testing::Test {
protected:
    // The original function is copied into the lambda as real before the member is overwritten;
    // calling the member from the lambda would make the wrapper call itself.
    LoadStateTest() {
        // Counts the actions queued on the state database.
        game.ref.otherStuff.sessionData.withStateDb = [this, real = game.ref.otherStuff.sessionData.withStateDb](
                                                          const RefType& ref, DbAction action) {
            ++stateDbActions;
            real(ref, std::move(action));
        };
    }

    void cacheLuaInstance() const {
        game.ref.otherStuff.sessionData.luaInstances->set(
            {{{"process-page.lua", "process"}, std::make_shared<Mailbox<std::shared_ptr<LuaInstance>>>()}});
    }
    [[nodiscard]] std::size_t cachedLuaInstances() const {
        return game.ref.otherStuff.sessionData.luaInstances->get().size();
    }

    CharacterSession game;
    std::atomic<int> stateDbActions = 0;
};

TEST_F(LoadStateTest, TheKeyComesFromTheStatusAndTheCookie) {
    game.setStatus(statusReply("Hero", 11, 3));
    EXPECT_EQ(getStateKey(game.ref), (StateKey{"Hero", 12, 3, sessionKey}));
    RefType keyless = game.ref;
    // The cookie is dropped from a copy, so game.ref keeps its own and the exception for the empty
    // status below can't come from a missing cookie.
    keyless.otherStuff.connection.cookieHeader.reset();
    EXPECT_THROW((void)getStateKey(keyless), InternalError);
    game.setStatus("");
    EXPECT_THROW((void)getStateKey(game.ref), NotLoggedInException);
}

TEST_F(LoadStateTest, AFirstLoadBuildsTheSessionMapFromTheStatusAndReadsTheOtherTables) {
    game.storeRows("character", {{"skill", "yes"}});
    game.storeRows("ascension_12", {{"path", "none"}});
    game.storeRows("day_12_3", {{"fights", "4"}});
    // A neighbouring day with a different value: were the wrong day table read, fights would be 9
    // instead of 4.
    game.storeRows("day_12_2", {{"fights", "9"}});
    cacheLuaInstance();
    const ScopedOutputCapture output;
    game.setStatus(statusReply("Hero", 11, 3, 250, "c0ffee"));
    loadStateFromDb(game.ref);

    EXPECT_EQ(output.lines(), loadWithBuiltSession);
    // The maps stand in the order request, session, character, ascension, day.
    const StateMaps expected{
        {}, builtSession("3", "c0ffee"), {{"skill", "yes"}}, {{"path", "none"}}, {{"fights", "4"}}};
    EXPECT_EQ(game.loaded(), LoadedState(std::pair(StateKey{"Hero", 12, 3, sessionKey}, expected)));
    EXPECT_EQ(cachedLuaInstances(), 0U);
    // The built session entries are not written; the session table is created empty.
    EXPECT_THAT(game.table("session_12_3_" + sessionKey), IsEmpty());
    // The load ran as a timed section, which it left closed.
    EXPECT_EQ(game.ref.otherStuff.timingDepth->get(), 0);
    EXPECT_EQ(game.ref.logStuff.logChan->size(), 2U);
}

TEST_F(LoadStateTest, TheSameKeyAgainMakesNoDatabaseAccessAndKeepsEverything) {
    loadStateFromDb(game.ref);
    const int actions = stateDbActions;
    const RefType valid = game.valid();
    // Setting a request variable throws here, yet the value is kept in memory, as the getState
    // after the second load shows.
    EXPECT_THROW(setState(valid, "request", "x", "1"), InternalError);
    cacheLuaInstance();
    const LoadedState before = game.loaded();

    const ScopedOutputCapture output;
    loadStateFromDb(game.ref);
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_EQ(stateDbActions, actions);
    EXPECT_EQ(game.loaded(), before);
    EXPECT_EQ(getState(valid, "request", "x"), "1");
    EXPECT_EQ(cachedLuaInstances(), 1U);
}

TEST_F(LoadStateTest, ANewDayLoadsNewTablesAndEmptiesTheRequestVariables) {
    const RefType valid = game.valid();
    loadStateFromDb(game.ref);
    // These three writes belong to day 3. Only the ascension value may return after the change of
    // day, because ascension_12 serves both days while the day and session tables carry the day in
    // their names.
    setState(valid, "day", "fights", "4");
    setState(valid, "ascension", "path", "none");
    setState(valid, "session", "character", "Hero");
    EXPECT_THROW(setState(valid, "request", "x", "1"), InternalError);

    game.setStatus(statusReply("Hero", 11, 4, 250, "beef"));
    const ScopedOutputCapture output;
    loadStateFromDb(game.ref);
    EXPECT_EQ(output.lines(), loadWithBuiltSession);
    const StateMaps expected{{}, builtSession("4", "beef"), {}, {{"path", "none"}}, {}};
    EXPECT_EQ(game.loaded(), LoadedState(std::pair(StateKey{"Hero", 12, 4, sessionKey}, expected)));
    EXPECT_THAT(game.tableNames(), ElementsAre(DbRow{"ascension_12"}, DbRow{"character"}, DbRow{"day_12_3"},
                                               DbRow{"day_12_4"}, DbRow{"session_12_3_" + sessionKey},
                                               DbRow{"session_12_4_" + sessionKey}));
}

TEST_F(LoadStateTest, ASessionTableWithACharacterIsTheSessionMap) {
    // The stored name differs from the Hero of the status, which shows that a session table with a
    // character is taken as it is, with no entries built or merged.
    game.storeRows("session_12_3_" + sessionKey, {{"character", "Scripted"}, {"mood", "calm"}});
    const ScopedOutputCapture output;
    loadStateFromDb(game.ref);
    EXPECT_THAT(output.lines(), ElementsAre("loading state from DB..."));
    EXPECT_EQ(game.loaded()->second.session, (StateMap{{"character", "Scripted"}, {"mood", "calm"}}));
}

TEST_F(LoadStateTest, AnotherCharacterIsReadFromItsOwnDatabase) {
    // Both databases hold the same table with a different owner, so the value tells which database
    // was read.
    game.storeRows("character", {{"owner", "Hero"}});
    game.storeRows("character", {{"owner", "Other"}}, "Other");
    loadStateFromDb(game.ref);
    game.setStatus(statusReply("Other", 11, 3));
    loadStateFromDb(game.ref);
    EXPECT_EQ(game.loaded()->first, (StateKey{"Other", 12, 3, sessionKey}));
    EXPECT_EQ(game.loaded()->second.character, (StateMap{{"owner", "Other"}}));
    EXPECT_EQ(game.loaded()->second.session.at("character"), "Other");
}

TEST_F(LoadStateTest, AFailedLoadKeepsTheStateAndTheLuaInstances) {
    loadStateFromDb(game.ref);
    cacheLuaInstance();
    const LoadedState before = game.loaded();

    // A day table whose rows are not two texts.
    (void)game.stateRows("Hero", "CREATE TABLE day_12_4(name TEXT, value TEXT);");
    (void)game.stateRows("Hero", "INSERT INTO day_12_4 VALUES('x', NULL);");
    // The new day makes the key differ, so the load really runs and meets the NULL value.
    game.setStatus(statusReply("Hero", 11, 4));
    const ScopedOutputCapture output;
    try {
        loadStateFromDb(game.ref);
        ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Error loading state from database");
    }
    std::vector<std::string> lines = loadWithBuiltSession;
    lines.emplace_back(R"(log:read state from db exception: InternalError "Error loading state from database")");
    EXPECT_EQ(output.lines(), lines);
    EXPECT_EQ(game.loaded(), before);
    EXPECT_EQ(cachedLuaInstances(), 1U);

    // The worker goes on, and a status that fails stops the load before the database.
    EXPECT_THAT(game.table("day_12_4"), ElementsAre(DbRow{"x", std::nullopt}));
    game.setStatus("");
    const int actions = stateDbActions;
    EXPECT_THROW(loadStateFromDb(game.ref), NotLoggedInException);
    EXPECT_EQ(stateDbActions, actions);
    EXPECT_EQ(game.loaded(), before);
}

TEST_F(LoadStateTest, AFailureToQueueReachesTheCaller) {
    // No load has succeeded before, so after the failure there must be no state at all.
    game.setStatus(statusReply("a/b", 11, 3));
    EXPECT_THROW(loadStateFromDb(game.ref), InternalError);
    EXPECT_EQ(game.loaded(), std::nullopt);
}

}  // namespace
