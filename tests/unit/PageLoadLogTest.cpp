#include "Logging/PageLoadLog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Qel/Util.hpp"
#include "support/CharacterSession.hpp"

using namespace tarnwick;
using tarnwick::testing::CharacterSession;
using tarnwick::testing::statusReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string heroLog = "Hero-12.ascension-log.sqlite3";
const std::string allColumns =
    "SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, parameters, "
    "retrievedurl, pagetext FROM pageloads ORDER BY idx;";

// Stored as 2024-05-06 07:08:09.123456 CEST: the fraction 123456000 is written with six digits,
// and the 120 does not appear in the text.
const ZonedTime loadTime{2024, 5, 6, 7, 8, 9, 123456000, 120, "CEST"};

// The maps after the first are session, character, ascension and day, in this order. Just the last
// three reach the state text of a row, so the name and number in the session map do not show
// there. The quotation mark in the last value makes the escaping visible.
const StateMaps before{{{"r", "1"}},
                       {{"character", "Hero"}, {"ascension number", "12"}},
                       {{"skill", "yes"}},
                       {},
                       {{"fight.turn", "2"}, {"quote", "a\"b"}}};

class PageLoadLogTest : public ::testing::Test {
protected:
    // Logs one page with the status replies "before" and "after".
    void logPage(const RefType& ref, const std::optional<ParamList>& params,
                 const std::optional<StateMaps>& after = before) const {
        log_page_load(ref, "before", loadTime, before, mkuri("/fight.php?action=attack"), params,
                      mkuri("http://www.game.invalid/fight.php?ireallymeanit=1"), "<html>page</html>", "after",
                      after);
    }

    [[nodiscard]] std::vector<DbRow> rows(const std::string& file = heroLog) const {
        return game.logRows(file, allColumns);
    }

    CharacterSession game;
};

TEST_F(PageLoadLogTest, ARowHoldsTheStoredFormOfEveryValue) {
    const ScopedOutputCapture output;
    // Only the first page gets a different state after the load; the other two calls use the
    // default, so their two state columns are equal.
    StateMaps after = before;
    after.day["fight.turn"] = "3";
    const RefType ref = game.withState(before);
    // No parameters, an empty list and a filled list are stored as three different values: NULL,
    // [] and the printed pairs.
    logPage(ref, std::nullopt, after);
    logPage(ref, ParamList{});
    logPage(ref, ParamList{{"whichitem", "12"}, {"note", "a \"b\""}});

    const std::string stateBefore =
        R"([("character",fromList [("skill","yes")]),("ascension",fromList []),)"
        R"(("day",fromList [("fight.turn","2"),("quote","a\"b")])])";
    const std::string stateAfter =
        R"([("character",fromList [("skill","yes")]),("ascension",fromList []),)"
        R"(("day",fromList [("fight.turn","3"),("quote","a\"b")])])";
    const auto row = [&](const char* idx, const std::string& stateAfterText, std::optional<std::string> params) {
        return DbRow{idx,
                     "2024-05-06 07:08:09.123456 CEST",
                     "before",
                     "after",
                     stateBefore,
                     stateAfterText,
                     CharacterSession::sessionKey,
                     "/fight.php?action=attack",
                     std::move(params),
                     "http://www.game.invalid/fight.php?ireallymeanit=1",
                     "<html>page</html>"};
    };
    EXPECT_THAT(rows(), ElementsAre(row("1", stateAfter, std::nullopt), row("2", stateBefore, "[]"),
                                    row("3", stateBefore, R"([("whichitem","12"),("note","a \"b\"")])")));
    EXPECT_THAT(output.lines(), ElementsAre("opening log db: " + heroLog));
}

TEST_F(PageLoadLogTest, PasswordValuesAreStoredEmpty) {
    const ScopedOutputCapture output;
    log_page_load(game.withState(before), "before", loadTime, before, mkuri("/account.php?password=q&x=1"),
                  ParamList{{"oldpassword", "o"}, {"newPassword", "n"}, {"pwd", "1"}},
                  mkuri("http://www.game.invalid/account.php?password=q"), "<html>page</html>", "after", before);
    EXPECT_THAT(game.logRows(heroLog, "SELECT requestedurl, parameters, retrievedurl FROM pageloads;"),
                ElementsAre(DbRow{"/account.php?password=&x=1", R"([("oldpassword",""),("newPassword",""),("pwd","1")])",
                                  "http://www.game.invalid/account.php?password="}));
}

TEST_F(PageLoadLogTest, ARequestWithoutLoadedStateGetsNoRow) {
    const ScopedOutputCapture output;
    (void)game.withState(before);  // loaded, but not valid for this request
    try {
        logPage(game.ref, std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Invalid state while trying to read");
    }
    EXPECT_THAT(output.lines(), ElementsAre("State invalid while logging and trying to get session state"));
    // The failure comes before the log is opened, so not even an empty file is created.
    EXPECT_TRUE(std::filesystem::is_empty(game.data.path()));
}

TEST_F(PageLoadLogTest, ASessionWithoutCharacterOrAscensionOrSessionKeyGetsNoRow) {
    const ScopedOutputCapture output;
    for (const char* missing : {"character", "ascension number"}) {
        StateMaps maps = before;
        maps.session.erase(missing);
        EXPECT_THROW(logPage(game.withState(maps), std::nullopt), InternalError) << missing;
    }
    // The maps are complete here; what is missing is the session key, which the cookie header no
    // longer holds.
    RefType keyless = game.withState(before);
    keyless.otherStuff.connection.cookieHeader = "theme=dark";
    EXPECT_THROW(logPage(keyless, std::nullopt), InternalError);
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_TRUE(std::filesystem::is_empty(game.data.path()));
}

TEST_F(PageLoadLogTest, AMissingSnapshotFailsItsRowAndTheWorkerGoesOn) {
    const ScopedOutputCapture output;
    const RefType ref = game.withState(before);
    // This call returns normally although its snapshot is missing: the error shows up only as a db
    // exception in the output.
    logPage(ref, std::nullopt, std::nullopt);
    logPage(ref, std::nullopt);
    const auto written = rows();
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(written[0][0], "1");  // the failed row took no number
    EXPECT_THAT(output.lines(),
                ElementsAre("opening log db: " + heroLog, "db exception: InternalError \"Invalid state while logging\"",
                            "  for query: INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, "
                            "stateafter, sessionid, requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, "
                            "?, ?, ?, ?, ?, ?, ?);"));
}

TEST_F(PageLoadLogTest, TheFileFollowsTheCharacterAndAscensionTheStatusNames) {
    const ScopedOutputCapture output;
    const RefType ref = game.withState(before);
    logPage(ref, std::nullopt);
    // The same ref is used throughout, so its maps still say Hero and 12; the file name changes
    // with the status reply alone. Here 12 in the reply leads to Hero-13, and below 0 for Other
    // leads to Other-1.
    game.setStatus(statusReply("Hero", 12, 1));  // the ascension has ended
    logPage(ref, std::nullopt);
    game.setStatus(statusReply("Other", 0, 1));
    logPage(ref, std::nullopt);
    for (const std::string& file : {heroLog, std::string("Hero-13.ascension-log.sqlite3"),
                                   std::string("Other-1.ascension-log.sqlite3")}) {
        // A single row numbered 1 in each file shows that no page landed in another log and that
        // numbering starts anew per file.
        EXPECT_EQ(game.logRows(file, "SELECT idx FROM pageloads;"), (std::vector<DbRow>{{"1"}})) << file;
    }
}

}  // namespace
