/*
 * Checks how a session's state maps become a stored JSON copy, are taken back from such a copy,
 * and are mirrored into database tables. The fixture seats one fixed set of five maps in a
 * session; the tests call the code under test with the resulting ref and compare its return value,
 * its printed lines and the maps left in the session. The stored maps hold other values than the
 * seated ones, so a result shows which side a map came from. A load may change the session's
 * state, so the maps are seated again wherever a later step depends on them.
 */
#include "State/StateMirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CharacterSession.hpp"

using namespace tarnwick;
using tarnwick::testing::CharacterSession;
using tarnwick::testing::statusReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::ordered_json;
using Groups = std::vector<std::string>;

namespace {

// The expected names derive from these entries: ascension 12 and day 3 give the state key Hero,
// 12, 3 and the stored day text "12-3".
const StateMap heroSession{{"character", "Hero"}, {"ascension number", "12"}, {"day", "3"}, {"pwd", "f00d"}};
// The order is request, session, character, ascension, day. Only the last three belong to a stored
// copy.
const StateMaps current{{{"r", "1"}}, heroSession, {{"skill", "yes"}}, {{"path", "x"}}, {{"fights", "4"}}};

// The stored maps share a key with their counterparts in `current` but differ in value, such as
// skill "no" here against "yes" there.
const StateMap storedCharacter{{"skill", "no"}, {"trophy", "1"}};
const StateMap storedAscension{{"path", "y"}};
const StateMap storedDay{{"fights", "9"}};

// A stored copy holding the stored maps above.
Json storedCopy(const std::string& name, const std::string& ascension, const std::string& ascensionDay,
                const std::string& turns) {
    // A state map goes in as a string, not as an object: printed() gives the fromList text, and
    // dump() quotes and escapes it so that the outer text still parses. The other arguments are
    // spliced in unescaped, so they must hold no quote or backslash.
    return Json::parse(R"({"character":{"name":")" + name + R"(","state":)" + Json(printed(storedCharacter)).dump() +
                       R"(},"ascension":{"ascension":")" + ascension + R"(","state":)" +
                       Json(printed(storedAscension)).dump() + R"(},"day":{"ascension-day":")" + ascensionDay +
                       R"(","state":)" + Json(printed(storedDay)).dump() + R"(},"timestamp":{"turnsplayed":")" +
                       turns + R"("}})");
}

class StateMirrorTest : public ::testing::Test {
protected:
    CharacterSession game;
    // Initialised through `game`, which therefore has to be declared first.
    RefType ref = game.withState(current);
};

TEST_F(StateMirrorTest, TheStoredValueHoldsTheThreeMapsInTheirPrintedForm) {
    const ScopedOutputCapture output;
    // The comparison is on text, so the order of the members counts too. The turns go in as the
    // number 250 and come out as the string "250"; ascension 12 and day 3 are joined to "12-3".
    EXPECT_EQ(makeStateJSON(ref, 250).dump(),
              R"({"character":{"name":"Hero","state":"fromList [(\"skill\",\"yes\")]"},)"
              R"("ascension":{"ascension":"12","state":"fromList [(\"path\",\"x\")]"},)"
              R"("day":{"ascension-day":"12-3","state":"fromList [(\"fights\",\"4\")]"},)"
              R"("timestamp":{"turnsplayed":"250"}})");
    EXPECT_THAT(output.lines(), ElementsAre(R"(new server settings timestamp: (250,{"turnsplayed":"250"}))"));
    // Making the copy must leave the loaded state as it was.
    EXPECT_EQ(game.loaded()->second, current);
}

struct LoadCase {
    const char* story;
    Json stored;
    std::int64_t currentTurns;
    // The returned list names the groups taken over; a load that takes nothing returns the single
    // entry "Nothing", not an empty list.
    Groups groups;
    std::vector<std::string> lines;
    StateMaps after;
};

TEST_F(StateMirrorTest, AStoredCopyIsTakenOverAsFarAsItBelongsToTheSameCharacterAscensionAndDay) {
    const std::string c = "loading character state";
    const std::string a = "loading ascension state";
    const std::string d = "loading day state";
    // A load leaves the request and session maps alone, so the expected state takes them from
    // `current`.
    const auto maps = [](const StateMap& character, const StateMap& ascension, const StateMap& day) {
        return StateMaps{current.request, current.session, character, ascension, day};
    };
    const Json noTimestamp = [] {
        Json stored = storedCopy("Hero", "12", "12-3", "250");
        stored.erase("timestamp");
        return stored;
    }();
    // The checks run from turns to character to ascension to day, and a mismatch ends the load
    // there while keeping the groups already taken. A "loading" line is printed before its group
    // is compared, so another ascension prints two lines but yields no ascension flags. "012"
    // equals 12 as a number, whereas "012-3" differs from "12-3" as text.
    const std::vector<LoadCase> cases{
        {"same turns, same day", storedCopy("Hero", "12", "12-3", "250"), 250,
         {"account", "skills", "ascension flags", "day flags"}, {c, a, d},
         maps(storedCharacter, storedAscension, storedDay)},
        {"newer copy", storedCopy("Hero", "12", "12-3", "251"), 250,
         {"account", "skills", "ascension flags", "day flags"}, {c, a, d},
         maps(storedCharacter, storedAscension, storedDay)},
        {"previous day", storedCopy("Hero", "12", "12-2", "250"), 250, {"account", "skills", "ascension flags"},
         {c, a, d}, maps(storedCharacter, storedAscension, current.day)},
        {"ascension compared as a number, day as text", storedCopy("Hero", "012", "012-3", "250"), 250,
         {"account", "skills", "ascension flags"}, {c, a, d}, maps(storedCharacter, storedAscension, current.day)},
        {"another ascension", storedCopy("Hero", "11", "12-3", "250"), 250, {"account", "skills"}, {c, a},
         maps(storedCharacter, current.ascension, current.day)},
        {"an ascension that is no number", storedCopy("Hero", "twelve", "12-3", "250"), 250, {"account", "skills"},
         {c, a}, maps(storedCharacter, current.ascension, current.day)},
        {"another character", storedCopy("hero", "12", "12-3", "250"), 250, {"Nothing"}, {c}, current},
        {"older copy", storedCopy("Hero", "12", "12-3", "100"), 250, {"Nothing"},
         {"server settings are old (100,250)"}, current},
        {"no timestamp", noTimestamp, 250, {"Nothing"}, {"no turnsplayed timestamp for server settings"}, current},
    };
    // The maps are seated anew for each row, since the row before may have replaced some of them.
    for (const LoadCase& test : cases) {
        (void)game.withState(current);
        const ScopedOutputCapture output;
        EXPECT_EQ(loadStateJSON(ref, test.stored, test.currentTurns), test.groups) << test.story;
        EXPECT_EQ(output.lines(), test.lines) << test.story;
        // The key stays that of the session, even in rows whose stored copy names another
        // ascension or day.
        EXPECT_EQ(game.loaded(), LoadedState(std::pair(StateKey{"Hero", 12, 3, CharacterSession::sessionKey},
                                                        test.after)))
            << test.story;
    }
}

TEST_F(StateMirrorTest, AMadeValueLoadedBackRestoresTheMaps) {
    const ScopedOutputCapture output;
    // Made from `current`. The session then gets empty character and day maps and a foreign
    // ascension entry, so the final equality can come only from the made value.
    const Json made = makeStateJSON(ref, 300);
    (void)game.withState(StateMaps{current.request, current.session, {}, {{"other", "1"}}, {}});
    EXPECT_EQ(loadStateJSON(ref, made, 300), (Groups{"account", "skills", "ascension flags", "day flags"}));
    EXPECT_EQ(game.loaded()->second, current);
}

TEST_F(StateMirrorTest, AMalformedStoredCopyChangesNothing) {
    const auto with = [](const std::string& group, const std::string& member, const Json& value) {
        Json stored = storedCopy("Hero", "12", "12-3", "250");
        stored[group][member] = value;
        return stored;
    };
    const auto without = [](const std::string& group, const std::string& member) {
        Json stored = storedCopy("Hero", "12", "12-3", "250");
        // An empty member name removes the whole group.
        if (member.empty()) {
            stored.erase(group);
        } else {
            stored[group].erase(member);
        }
        return stored;
    };
    // Several faults sit in the day group, the last one to be applied. Character and ascension
    // must stay untouched there as well, so the copy has to be read completely before a map is
    // replaced. A single trailing blank already makes a state text unreadable.
    const std::vector<std::pair<const char*, Json>> cases{
        {"an array", Json::array()},
        {"a group that is no object", [] {
             Json stored = storedCopy("Hero", "12", "12-3", "250");
             stored["day"] = "12-3";
             return stored;
         }()},
        {"a number leaf", with("timestamp", "turnsplayed", 250)},
        {"turns that are no number", with("timestamp", "turnsplayed", "many")},
        {"no turns", without("timestamp", "turnsplayed")},
        {"no character group", without("character", "")},
        {"no name", without("character", "name")},
        {"no day group", without("day", "")},
        {"no day state", without("day", "state")},
        {"a day state that does not parse", with("day", "state", "fromList [(\"a\",\"b\")] ")},
        {"a character state that does not parse", with("character", "state", "[]")},
    };
    // The maps are not seated again between rows, so a load that changed something would also fail
    // the rows after it.
    for (const auto& [story, stored] : cases) {
        EXPECT_ANY_THROW((void)loadStateJSON(ref, stored, 250)) << story;
        EXPECT_EQ(game.loaded()->second, current) << story;
    }
}

TEST_F(StateMirrorTest, MissingSessionVariablesFailBeforeAnythingIsPrinted) {
    for (const char* variable : {"character", "ascension number", "day"}) {
        StateMaps maps = current;
        maps.session.erase(variable);
        const RefType broken = game.withState(maps);
        const ScopedOutputCapture output;
        EXPECT_THROW((void)makeStateJSON(broken, 250), InternalError) << variable;
        EXPECT_THROW((void)loadStateJSON(broken, storedCopy("Hero", "12", "12-3", "250"), 250), InternalError)
            << variable;
        // Covers both calls above: neither may print its timestamp or loading line before the
        // session variables are found.
        EXPECT_THAT(output.lines(), IsEmpty());
        EXPECT_EQ(game.loaded()->second, maps);
    }
    StateMaps maps = current;
    // A variable that is present but malformed is a UserError, unlike a missing one; the trailing
    // blank is enough to spoil the number.
    maps.session["day"] = "3 ";
    const RefType notANumber = game.withState(maps);
    EXPECT_THROW((void)makeStateJSON(notANumber, 250), UserError);
    EXPECT_THROW((void)makeStateJSON(game.ref, 250), InternalError);  // state not valid
}

TEST_F(StateMirrorTest, TheMirrorRewritesTheThreeTablesOfTheCurrentStatus) {
    game.storeRows("character", {{"stale", "1"}, {"skill", "old"}});
    game.storeRows("ascension_12", {{"stale", "1"}});
    // The tables are named after the status, not the session map: 11 gives ascension_12, one
    // higher, and day 4 gives day_12_4 although the session says day 3.
    game.setStatus(statusReply("Hero", 11, 4));
    const RefType mirrored = game.withState(StateMaps{{{"r", "1"}}, heroSession, {{"skill", "yes"}, {"a", "2"}}, {},
                                                      {{"fights", "4"}}});
    const ScopedOutputCapture output;
    mirrorStateIntoDatabase(mirrored);
    EXPECT_THAT(output.lines(), ElementsAre("storing loaded settings."));
    EXPECT_EQ(game.table("character"), (std::vector<DbRow>{{"a", "2"}, {"skill", "yes"}}));
    // An empty map clears the stale row but keeps the table, which is still listed below.
    EXPECT_THAT(game.table("ascension_12"), IsEmpty());
    EXPECT_EQ(game.table("day_12_4"), (std::vector<DbRow>{{"fights", "4"}}));
    EXPECT_THAT(game.tableNames(), ElementsAre(DbRow{"ascension_12"}, DbRow{"character"}, DbRow{"day_12_4"}));
}

TEST_F(StateMirrorTest, AFailingMirrorWritesNothingAndLeavesTheDatabaseUsable) {
    // The view created next takes the name of the day table. SQLite refuses a DELETE on a plain
    // view, so the mirror fails at that table.
    game.storeRows("character", {{"stale", "1"}});
    (void)game.stateRows("Hero", "CREATE VIEW day_12_3 AS SELECT 'x' AS name, 'y' AS value;");
    {
        const ScopedOutputCapture output;
        EXPECT_ANY_THROW(mirrorStateIntoDatabase(ref));
        EXPECT_THAT(output.lines(), ElementsAre(::testing::StartsWith("db exception: "),
                                                "  for query: DELETE FROM day_12_3;"));
    }
    // The stale row is still there, so a failure at one table leaves the others unwritten too.
    EXPECT_EQ(game.table("character"), (std::vector<DbRow>{{"stale", "1"}}));
    {
        // No savepoint of the mirror was left open in the worker's transaction.
        const ScopedOutputCapture output;
        EXPECT_ANY_THROW((void)game.stateRows("Hero", "RELEASE mirror;"));
    }

    (void)game.stateRows("Hero", "DROP VIEW day_12_3;");
    // With the view gone, the same ref works again: the failure left nothing behind that blocks a
    // later mirror.
    mirrorStateIntoDatabase(ref);
    EXPECT_EQ(game.table("character"), (std::vector<DbRow>{{"skill", "yes"}}));
    EXPECT_EQ(game.table("day_12_3"), (std::vector<DbRow>{{"fights", "4"}}));
}

}  // namespace
