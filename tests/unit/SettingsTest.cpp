/*
 * Checks how character state is merged into, and read back from, a JSON text kept on the game
 * server. GameStorage plays the server: it answers reads with its current text, records the
 * requests, and takes the posted text as the new content, so a store followed by a load makes a
 * full round trip. The number of turns played, taken from the session's status, decides whether a
 * stored copy is taken over. Tests compare the state in memory, the mirrored database tables and
 * the recorded requests.
 */
#include "proxy/Settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/CharacterSession.hpp"

namespace tarnwick {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using tarnwick::testing::CharacterSession;
using tarnwick::testing::statusReply;

Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

// In the query the spaces of the "for" value are written as plus signs, while the form that writes
// the storage carries the same value with real spaces.
const std::string readUrl = "/actionbar.php?action=fetch&for=tarnwick+3.0-beta-6+by+Ostrel&format=json";

// The player's storage on the game server, reached through the ref's raw fetch
// (reads) and page fetch (the form post that writes it).
struct GameStorage {
    // Guards the text and the recorded requests while the fetch functions run, since fetches may
    // come from other threads. The tests themselves read and set the members between operations,
    // without the lock.
    std::mutex mutex;
    std::string text = "{}";
    // The address at which a read is said to have ended. It is how a test imitates a redirect to
    // the login page.
    std::string readEndsAt = "http://game.test/actionbar.php?action=fetch";
    std::vector<Uri> reads;
    std::vector<ParamList> writes;

    // The installed functions capture this object by pointer, so it must stay where it is for as
    // long as a ref that uses it makes requests.
    void install(RefType& ref) {
        ref.processingStuff.fetchRaw = [this](const RefType&, const Uri& uri, const std::optional<ParamList>& params) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(params) << "the storage is read with a GET";
            reads.push_back(uri);
            std::promise<FetchResult> result;
            // The promise is fulfilled before its future is handed out, so a caller that waits on
            // the result does not block.
            result.set_value(FetchResult{text, uriOf(readEndsAt), {}});
            return result.get_future().share();
        };
        ref.processingStuff.fetchPage = [this](const RefType&, const Uri& uri, const std::optional<ParamList>& params) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(uri, uriOf("/actionbar.php"));
            // value() throws if no form was sent, so the loop below can dereference the
            // parameters.
            writes.push_back(params.value());
            for (const auto& [name, value] : *params) {
                // The "bar" field becomes the text that the next read returns.
                if (name == "bar") {
                    text = value;
                }
            }
            std::promise<PageResult> result;
            result.set_value(PageResult{false, "{}", uriOf("http://game.test/actionbar.php")});
            return result.get_future().share();
        };
    }
};

StateMaps heroState() {
    StateMaps maps;
    // The ascension number 12 and the day 3 give the stored "ascension-day" of 12-3 and the table
    // name day_12_3. Session and request values are not part of what is stored.
    maps.session = {{"character", "Hero"}, {"ascension number", "12"}, {"day", "3"}};
    maps.character = {{"skills", "yes"}};
    maps.ascension = {{"path", "none"}};
    maps.day = {{"fight.turn", "1"}};
    maps.request = {{"asked", "1"}};
    return maps;
}

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() { storage.install(game.ref); }

    [[nodiscard]] RefType withState(const StateMaps& maps) {
        RefType ref = game.withState(maps);
        // The storage is installed in the new ref as well, so that its requests do not depend on
        // what was installed in game.ref.
        storage.install(ref);
        return ref;
    }

    CharacterSession game;
    GameStorage storage;
    const ScopedOutputCapture output;
};

TEST_F(SettingsTest, StoringReplacesTheStateMemberInPlaceAndKeepsTheOtherMembersAsWritten) {
    // The surrounding members are chosen to reveal any reformatting: 2.50 would become 2.5 if the
    // number were parsed and printed again, and the order z before a would change if keys were
    // sorted. "bar" inside z is a JSON key and unrelated to the form field of that name.
    storage.text = R"({"z": {"bar": [1, 2.50]}, "tarnwick state": {"old": "1"}, "a": "x"})";
    const std::string stored = storeSettingsOnServer(withState(heroState()));

    // The maps are stored as printed text inside JSON strings, hence the escaped quotes. The turn
    // count of 250 comes from the session's default status, as this test sets none.
    const std::string expected =
        R"({"z": {"bar": [1, 2.50]}, "tarnwick state": {)"
        R"("character":{"name":"Hero","state":"fromList [(\"skills\",\"yes\")]"},)"
        R"("ascension":{"ascension":"12","state":"fromList [(\"path\",\"none\")]"},)"
        R"("day":{"ascension-day":"12-3","state":"fromList [(\"fight.turn\",\"1\")]"},)"
        R"("timestamp":{"turnsplayed":"250"}}, "a": "x"})";
    EXPECT_EQ(stored, expected);
    // One read comes before the write, because the other members can be kept only by merging into
    // the text that is there now.
    EXPECT_THAT(storage.reads, ElementsAre(uriOf(readUrl)));
    EXPECT_THAT(storage.writes, ElementsAre(ParamList{{"action", "set"},
                                                      {"for", "tarnwick 3.0-beta-6 by Ostrel"},
                                                      {"format", "json"},
                                                      {"bar", expected}}));
}

TEST_F(SettingsTest, AStoredCopyOfTheSameTurnsIsTakenOverWholeAndMirrored) {
    (void)storeSettingsOnServer(withState(heroState()));
    // Differs from the stored copy in all three stored maps, with a changed value, an extra name
    // and an emptied map, so merging instead of replacing would be noticed.
    StateMaps changed = heroState();
    changed.character = {{"other", "1"}};
    changed.ascension = {};
    changed.day = {{"fight.turn", "7"}, {"more", "2"}};
    const RefType ref = withState(changed);

    EXPECT_EQ(loadSettingsFromServer(ref), R"(["account","skills","ascension flags","day flags"])");

    // Both turn counts are 250, so an equal count is enough for the copy to be taken over. The
    // variable "more" is gone and fight.turn is back to 1, while session and request keep the
    // values the player had.
    const StateMaps loaded = game.loaded().value().second;
    EXPECT_EQ(loaded.character, heroState().character);
    EXPECT_EQ(loaded.ascension, heroState().ascension);
    EXPECT_EQ(loaded.day, heroState().day);
    EXPECT_EQ(loaded.session, changed.session);
    EXPECT_EQ(loaded.request, changed.request);
    EXPECT_THAT(game.table("character"), ElementsAre(DbRow{"skills", "yes"}));
    EXPECT_THAT(game.table("day_12_3"), ElementsAre(DbRow{"fight.turn", "1"}));
    // One read belongs to the store and the other to the load.
    EXPECT_THAT(storage.reads, ElementsAre(uriOf(readUrl), uriOf(readUrl)));
    EXPECT_EQ(storage.writes.size(), 1U) << "loading writes nothing to the storage";
}

TEST_F(SettingsTest, AnOlderStoredCopyTakesNothingOverButTheStateIsStillMirrored) {
    // The copy is stored at 100 turns and loaded at 250, so it counts as old and the state in
    // memory wins. That state is still written to the tables.
    game.setStatus(statusReply("Hero", 11, 3, 100));
    (void)storeSettingsOnServer(withState(heroState()));
    game.setStatus(statusReply("Hero", 11, 3, 250));
    StateMaps current = heroState();
    current.character = {{"current", "1"}};
    const RefType ref = withState(current);

    EXPECT_EQ(loadSettingsFromServer(ref), R"(["Nothing"])");
    EXPECT_THAT(output.lines(), Contains("server settings are old (100,250)"));
    EXPECT_EQ(game.loaded().value().second, current);
    EXPECT_THAT(game.table("character"), ElementsAre(DbRow{"current", "1"}));
}

TEST_F(SettingsTest, StorageWithoutTheStateMemberLoadsNothingAndTouchesNoState) {
    // One key merely starts with the name and the other sits one level down, so the lookup has to
    // match a whole key of the outermost object.
    storage.text = R"({"tarnwick statefoo": "1", "other": {"tarnwick state": "2"}})";
    const RefType ref = withState(heroState());
    // No stored state gives nullopt, which differs from the ["Nothing"] returned for a copy that
    // is too old.
    EXPECT_EQ(loadSettingsFromServer(ref), std::nullopt);
    EXPECT_EQ(game.loaded().value().second, heroState());
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_THAT(game.tableNames(), Not(Contains(DbRow{"character"}))) << "nothing is mirrored";
}

TEST_F(SettingsTest, AReplyThatIsNoStorageObjectFailsBothAndChangesNothing) {
    const std::string notAnObject = R"(InternalError "Error parsing settings stored on server: not a JSON object")";
    struct Case {
        std::string reply;
        std::string endsAt;
        std::string failure;
    };
    // Covers valid JSON of another kind, text that is no JSON, a member cut off in the middle and
    // a second object after the first. In the last row the address decides: HTML that ends at
    // login.php gives "Not logged in", not a parse error, so the address is checked before the
    // text.
    const Case cases[] = {
        {"[1, 2]", "http://game.test/actionbar.php", notAnObject},
        {R"("a text")", "http://game.test/actionbar.php", notAnObject},
        {"<html>Error</html>", "http://game.test/actionbar.php", notAnObject},
        {"", "http://game.test/actionbar.php", notAnObject},
        {R"({"tarnwick state": )", "http://game.test/actionbar.php", notAnObject},
        {R"({"a": 1} {"b": 2})", "http://game.test/actionbar.php", notAnObject},
        {"<html>login</html>", "http://game.test/login.php", "Not logged in"},
    };
    const StateMaps state = heroState();
    const RefType ref = withState(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply + " at " + c.endsAt);
        storage.text = c.reply;
        storage.readEndsAt = c.endsAt;
        // Two lambdas have two different types, so both are wrapped in std::function to share one
        // list.
        for (const auto& operation : {std::function<void()>([&] { (void)loadSettingsFromServer(ref); }),
                                      std::function<void()>([&] { (void)storeSettingsOnServer(ref); })}) {
            try {
                operation();
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& e) {
                EXPECT_EQ(printedException(e), c.failure);
            }
        }
    }
    // Storing must stop at the failed read. Writing anyway would replace content that it could not
    // parse.
    EXPECT_THAT(storage.writes, IsEmpty());
    EXPECT_EQ(game.loaded().value().second, state);
    EXPECT_THAT(game.tableNames(), Not(Contains(DbRow{"character"})));
}

}  // namespace
}  // namespace tarnwick
