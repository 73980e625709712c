/*
 * Tests the report made from a log database, from reading single status members up to the finished
 * HTML. The fixture writes rows into a temporary SQLite file and passes its path to
 * make_log_report, and the printed lines are captured because skipped rows show up only there. The
 * small tests pin how numbers, turn ranges and status objects are read; the larger ones show how
 * rows are grouped by day, container, zone and turn, and which errors skip a row and which fail
 * the whole report. The last ones compare a generated log with stored results and ask for a file
 * that does not exist.
 */
#include "LogParser/Report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "LogParser/StatusJson.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/UtilTypes.hpp"
#include "support/GeneratedLog.hpp"
#include "support/PageloadLog.hpp"
#include "support/TempDir.hpp"

using namespace tarnwick;
using namespace tarnwick::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// These 25 strings are separate elements of the report, and the number 25 is repeated where tests
// cut the head off. Adding or removing a line here means changing it there too.
const std::vector<std::string> headLines = {
    "<html>",
    "<head>",
    "  <style>",
    "    body { font-family: monospace; }",
    "    .expander { color: green; }",
    "    .turnrange { color: blue; }",
    "    .turnrange.pageload { color: darkcyan; }",
    "    .inside { min-width: 12em; }",
    "    .details { margin-left: 20px; color: dimgray; display: none; }",
    "  </style>",
    "  <script type=\"text/javascript\">",
    "    function toggle(t, id) {",
    "      if (id.style.display == 'block') {",
    "        t.innerHTML = '[+]'",
    "        id.style.display = 'none'",
    "        return false",
    "      } else {",
    "        t.innerHTML = '[-]'",
    "        id.style.display = 'block'",
    "        return false",
    "      }",
    "    }",
    "  </script>",
    "</head>",
    "<body>",
};

// The first bold text is the heading of the box and the second is the name of the adventure inside
// it, so this gives a reader two bold texts to choose between.
std::string resultsBox(const std::string& title, const std::string& name) {
    return "<td style=\"color: white;\" align=center bgcolor=blue><b>" + title +
           "</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>" +
           name + "</b>";
}

// Here the heading itself is the only bold text, so it is the candidate for the encounter's name.
std::string titleBox(const std::string& title) {
    return "<tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title + "</b></td></tr>";
}

Json json(const std::string& text) { return Json::parse(text); }

// Keeps one database file per test. Writing rows adds to a file that exists already, so a test
// that makes several reports has to remove file_ between them.
class LogReportTest : public ::testing::Test {
protected:
    [[nodiscard]] std::vector<std::string> report(const std::vector<PageloadRow>& rows) {
        writePageloadLog(file_, rows);
        return make_log_report(file_);
    }
    [[nodiscard]] std::vector<std::string> report(const std::vector<Load>& loads) { return report(rowsOf(loads)); }

    // The report's lines after the head, without "</body>" and "</html>".
    [[nodiscard]] std::vector<std::string> body(const std::vector<Load>& loads) {
        // An element of the result may span several lines: a group comes as one string with line
        // feeds in it, while a lone turn is a string of its own.
        std::vector<std::string> lines = report(loads);
        EXPECT_GE(lines.size(), headLines.size() + 2);
        // Checks the head and the closing lines here, so the tests compare only what the rows add.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 25), headLines);
        EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()), ElementsAre("</body>", "</html>"));
        return {lines.begin() + 25, lines.end() - 2};
    }

    [[nodiscard]] std::vector<LogPageload> readBack(const std::vector<PageloadRow>& rows) {
        writePageloadLog(file_, rows);
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
        const Database db(raw);
        sqlite3_stmt* stmt = nullptr;
        // The columns are read by position, so this order has to match what read_log_pageloads
        // expects: idx, the two addresses, then the status before and after.
        EXPECT_EQ(sqlite3_prepare_v2(db.get(),
                                     "SELECT idx, requestedurl, retrievedurl, statusbefore, statusafter FROM pageloads;",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        // Declared after db and so destroyed before it: SQLite does not close a connection that
        // still has open statements. The rows are read into the result before either destructor
        // runs.
        struct Finalize {
            sqlite3_stmt* stmt;
            ~Finalize() { sqlite3_finalize(stmt); }
        } finalize{stmt};
        return read_log_pageloads(stmt);
    }

    TempDir dir_;
    // Initialised from dir_, so it has to be declared after it.
    std::string file_ = dir_.dir() + "log.sqlite3";
};

// The last number is exclusive: 5 to 7 means that turns 5 and 6 were spent, shown as "5-6". Equal
// ends mean that no turn was spent, shown as "#", and an end before the start throws.
TEST(FormatNumberRange, GivesTheTurnsSpentInTheRange) {
    const struct {
        std::int64_t first, last;
        std::string text;
    } cases[] = {{5, 5, "#"}, {5, 6, "5"}, {5, 7, "5-6"}, {1, 100, "1-99"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_number_range(c.first, c.last), c.text) << c.first << ", " << c.last;
    }
    EXPECT_THROW((void)format_number_range(6, 5), InternalError);
}

TEST(GetJsonNumber, FollowsTheNumberRuleOfStatusMembers) {
    const struct {
        std::string member;
        std::optional<std::int64_t> number;
    } cases[] = {
        {"7", 7},         {"-3", -3},          {"6.5", 6},      {"7.5", 8},  {"-0.5", 0},  {"100.2", 100},
        {"null", 0},      {"\"7\"", 7},        {"\" 7\"", 7},   {"\"-7\"", -7},
        {"true", {}},     {"false", {}},       {"[1]", {}},     {"{}", {}},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_json_number("n", json("{\"n\": " + c.member + "}")), c.number) << c.member;
    }
    // A missing member gives no number, in contrast to one that is present and null, which gives
    // 0.
    EXPECT_EQ(get_json_number("n", json("{\"m\": 1}")), std::nullopt);
}

TEST(GetJsonNumber, AStringThatIsNoIntegerOrANumberBeyond64BitsFails) {
    try {
        (void)get_json_number("n", json(R"({"n": "seven"})"));
        ADD_FAILURE() << "read a number";
    } catch (const UserError& e) {
        // The message is pinned in full because the same text appears in the lines printed for
        // skipped rows.
        EXPECT_EQ(e.message(), "read_e error: for type Maybe Integer: (\"seven\",Nothing)");
    }
    // Leading space was accepted above, but trailing space, a decimal point in a string and an
    // empty string are not. 9223372036854775808 is one more than the largest 64-bit integer and
    // must fail instead of wrapping to a negative number.
    for (const std::string member : {"\"7 \"", "\"7.0\"", "\"\"", "9223372036854775808", "1e19", "-1e19"}) {
        EXPECT_ANY_THROW((void)get_json_number("n", json("{\"n\": " + member + "}"))) << member;
    }
}

TEST(StatusObjects, TheStatusMemberMustBeAnObjectInsideAnObject) {
    // The result is the inner object alone; members beside it, such as inventory, are dropped.
    EXPECT_EQ(get_status_object(R"({"status": {"a": 1}, "inventory": {}})"), json(R"({"a": 1})"));
    // Covers text that is no JSON, a status of the wrong type or none at all, characters after the
    // closing brace, and a byte that is not valid UTF-8. They share one exception type, so a
    // caller need not tell them apart.
    for (const std::string text : {"", "<html>", "[1]", "{\"status\": 5}", "{\"status\": [1]}", "{\"other\": {}}",
                                   "{\"status\": {}} x", "\"\xff\""}) {
        EXPECT_THROW((void)get_status_object(text), InternalError) << text;
    }
    EXPECT_EQ(get_json_string("name", json(R"({"name": "Cave"})")), "Cave");
    // The member may have the wrong type or be absent, or the outer value may not be an object;
    // each of these throws instead of giving an empty string.
    for (const std::string object : {R"({"name": 5})", R"({"other": "x"})", R"("name")", "null"}) {
        EXPECT_THROW((void)get_json_string("name", json(object)), InternalError) << object;
    }
}

TEST_F(LogReportTest, ALogWithoutRowsGivesTheHeadAndTheClosingLines) {
    const ScopedOutputCapture output;
    std::vector<std::string> expected = headLines;
    expected.push_back("</body>");
    expected.push_back("</html>");
    // The vector is spelled out because bare braces would fit both overloads of report.
    EXPECT_EQ(report(std::vector<PageloadRow>{}), expected);
    EXPECT_THAT(output.lines(), ElementsAre(file_ + " length rsgood: 0"));
}

TEST_F(LogReportTest, AZoneVisitWithOneSpentTurnIsTheBareTurnLine) {
    const ScopedOutputCapture output;
    // The status counts turns already spent and the report numbers them from one, so going from 4
    // to 5 is turn 5. With a single turn, the day, container and zone add no wrapper of their own.
    EXPECT_THAT(body({{.turnsBefore = 4, .turnsAfter = 5, .pageText = fighting("a goblin")}}),
                ElementsAre(turnLine("5", "a goblin")));
    EXPECT_THAT(output.lines(), ElementsAre(file_ + " length rsgood: 1"));
}

TEST_F(LogReportTest, GroupsDaysContainersZonesAndTurnsWithNumbersRunningAcrossTheReport) {
    const ScopedOutputCapture output;
    // Each row gives the turns before and after, zone, container, path, page text, day, and the
    // stats before and after in the order mus, mys, mox. Over day 1 they go from 10, 20, 30 to 13,
    // 21, 29, which makes +3, +1 and -1.
    const std::vector<std::string> days =
        body({{0, 1, "Forest", "Woods", "/fight.php", fighting("wolf"), 1, {10, 20, 30}, {11, 20, 30}},
              {1, 2, "Forest", "Woods", "/fight.php", fighting("bear"), 1, {11, 20, 30}, {13, 20, 29}},
              {2, 3, "Cave", "Woods", "/fight.php", fighting("bat"), 1, {13, 20, 29}, {13, 21, 29}},
              {3, 3, "Shop", "Town", "/shop.php", "", 1, {13, 21, 29}, {13, 21, 29}},
              {3, 4, "Forest", "Woods", "/fight.php", fighting("owl"), 2, {13, 21, 29}, {14, 21, 29}},
              {4, 5, "Cave", "Woods", "/fight.php", fighting("vampire bat"), 2, {14, 21, 29}, {14, 21, 29}}});
    // A group with one member is replaced by that member but still uses up its number. The Cave
    // visit would be z2 and appears as a bare turn line, so Shop is z3. Town would be c2 and holds
    // only Shop, so Shop stands directly in the day. Shop spent no turn, hence "#" and no
    // expander.
    const std::string day1 =
        "<div id=\"d1\" class=\"d\">\n"
        "<span class=\"turnrange inside\">[1-3]</span> Day 1 (+3 mus, +1 mys, -1 mox) "
        "<a href=\"#\" onclick=\"return toggle(this, dd1);\" class=\"expander\">[+]</a><br>\n"
        "  <div id=\"dd1\" class=\"details\">\n"
        "<div id=\"c1\" class=\"c\">\n"
        "<span class=\"turnrange inside\">[1-3]</span> Woods (+3 mus, +1 mys, -1 mox) "
        "<a href=\"#\" onclick=\"return toggle(this, cd1);\" class=\"expander\">[+]</a><br>\n"
        "  <div id=\"cd1\" class=\"details\">\n"
        "<div id=\"z1\" class=\"z\">\n"
        "<span class=\"turnrange inside\">[1-2]</span> Forest (+3 mus, +0 mys, -1 mox) "
        "<a href=\"#\" onclick=\"return toggle(this, zd1);\" class=\"expander\">[+]</a><br>\n"
        "  <div id=\"zd1\" class=\"details\">\n" +
        turnLine("1", "wolf") + turnLine("2", "bear") +
        "  </div>\n"
        "</div>\n" +
        turnLine("3", "bat") +
        "  </div>\n"
        "</div>\n"
        "<div id=\"z3\" class=\"z\">\n"
        "<span class=\"turnrange inside\">[#]</span> Shop (+0 mus, +0 mys, +0 mox)<br>\n"
        "</div>\n"
        "  </div>\n"
        "</div>\n";
    // Day 2 has Woods as its only container, so the day's wrapper is left out. The container is c3
    // because c1 and c2 were used up on day 1: the counters do not start again with a new day.
    const std::string day2 =
        "<div id=\"c3\" class=\"c\">\n"
        "<span class=\"turnrange inside\">[4-5]</span> Woods (+1 mus, +0 mys, +0 mox) "
        "<a href=\"#\" onclick=\"return toggle(this, cd3);\" class=\"expander\">[+]</a><br>\n"
        "  <div id=\"cd3\" class=\"details\">\n" +
        turnLine("4", "owl") + turnLine("5", "vampire bat") +
        "  </div>\n"
        "</div>\n";
    EXPECT_THAT(days, ElementsAre(day1, day2));
}

TEST_F(LogReportTest, AZoneVisitedTwiceWithAnotherBetweenFormsTwoGroups) {
    // Only neighbouring rows are joined. Had the two visits to A been put together, a zone wrapper
    // with two turns would appear; instead each visit is a lone turn, and the three lines keep
    // their order.
    EXPECT_THAT(body({{.turnsBefore = 0, .turnsAfter = 1, .zone = "A", .pageText = fighting("x")},
                      {.turnsBefore = 1, .turnsAfter = 2, .zone = "B", .pageText = fighting("y")},
                      {.turnsBefore = 2, .turnsAfter = 3, .zone = "A", .pageText = fighting("z")}}),
                ElementsAre("<div id=\"c1\" class=\"c\">\n"
                            "<span class=\"turnrange inside\">[1-3]</span> The Container (+0 mus, +0 mys, +0 mox) "
                            "<a href=\"#\" onclick=\"return toggle(this, cd1);\" class=\"expander\">[+]</a><br>\n"
                            "  <div id=\"cd1\" class=\"details\">\n" +
                            turnLine("1", "x") + turnLine("2", "y") + turnLine("3", "z") +
                            "  </div>\n"
                            "</div>\n"));
}

TEST_F(LogReportTest, SeveralPagesOfOneTurnMakeOneTurnLine) {
    // Pages that leave the turn count unchanged belong to the turn that the next spending page
    // completes. The last one goes from 0 to 3, which gives the range 1-3, and the name comes from
    // the first page because the later ones tell none.
    EXPECT_THAT(body({{.turnsBefore = 0, .turnsAfter = 0, .pageText = fighting("a slime")},
                      {.turnsBefore = 0, .turnsAfter = 0, .pageText = "<p>You attack.</p>"},
                      {.turnsBefore = 0, .turnsAfter = 3, .pageText = "<p>You win.</p>"}}),
                ElementsAre(turnLine("1-3", "a slime")));
}

TEST_F(LogReportTest, TheEncounterNameComesFromTheLastPageThatTellsIt) {
    // One page of a turn; spent marks the page on which the turn count goes up.
    struct Page {
        std::string path;
        std::string text;
        bool spent;
    };
    // A page is searched for a name if its path is an encounter or if it spent the turn, and a
    // name has to stand on one line. Without a name the line shows the paths instead, the latest
    // encounter first and then earlier pages of another kind. A question mark takes the first
    // place if there was no encounter page, as with /inv_use.php alone.
    const struct {
        const char* story;
        std::vector<Page> pages;
        std::string name;
    } cases[] = {
        {"the monster named on the fight page", {{"/fight.php", fighting("a wolf"), true}}, "a wolf"},
        {"the monster named on an earlier fight page of the turn",
         {{"/fight.php", fighting("a wolf"), false}, {"/fight.php", "<p>You win.</p>", true}},
         "a wolf"},
        {"a results box names the adventure",
         {{"/adventure.php", resultsBox("Adventure Results:", "A Quiet Room"), true}},
         "A Quiet Room"},
        {"a title box names a choice", {{"/choice.php", titleBox("Strange Door"), true}}, "Strange Door"},
        {"a title box on another page that spent the turn", {{"/inv_use.php", titleBox("Glug"), true}}, "Glug"},
        {"\"Adventure Results:\" is no name",
         {{"/inv_use.php", titleBox("Adventure Results:"), true}},
         "??? ? <- /inv_use.php ???"},
        {"\"Results:\" is no name", {{"/inv_use.php", titleBox("Results:"), true}}, "??? ? <- /inv_use.php ???"},
        {"the first pattern that matches wins",
         {{"/fight.php", titleBox("Combat!") + fighting("a wolf"), true}},
         "a wolf"},
        {"a pattern that matches twice counts for nothing",
         {{"/fight.php", fighting("a") + fighting("b"), true}},
         "??? /fight.php ???"},
        {"encounter pages of one kind without a name",
         {{"/choice.php", "<p>one</p>", false}, {"/choice.php", "<p>two</p>", true}},
         "??? /choice.php ???"},
        {"an encounter page of another kind before",
         {{"/fight.php", "<p>one</p>", false}, {"/choice.php", "<p>two</p>", true}},
         "??? /choice.php <- /fight.php ???"},
        {"a name broken by a line feed is no name",
         {{"/fight.php", "<td>You're fighting <span id='monname'>a\nwolf</span></td>", true}},
         "??? /fight.php ???"},
        {"an unfinished box on an earlier line and the name on a later one",
         {{"/adventure.php",
           "<i>\n<tr><td style=\"color: white;\" align=center bgcolor=blue><b>Dark\n" + titleBox("Light"),
           true}},
         "Light"},
        {"two names on one line count for nothing",
         {{"/choice.php", "<p>" + titleBox("Left") + titleBox("Right") + "</p>\n" + fighting("x") + fighting("y"), true}},
         "??? /choice.php ???"},
        {"a name on a page that neither is an encounter nor spent the turn",
         {{"/inventory.php", fighting("a ghost"), false}, {"/choice.php", "<p>two</p>", true}},
         "??? /choice.php <- /inventory.php ???"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        std::vector<Load> loads;
        for (const Page& page : c.pages) {
            // Only the last page of each case spends the turn, so the count goes from 0 to 1 and
            // each case makes exactly one line, for turn 1.
            loads.push_back({.turnsBefore = 0, .turnsAfter = page.spent ? 1 : 0, .path = page.path, .pageText = page.text});
        }
        EXPECT_THAT(body(loads), ElementsAre(turnLine("1", c.name)));
        // The cases share one fixture, and without this the rows of earlier cases would still be
        // in the log.
        std::filesystem::remove(file_);
    }
}

TEST_F(LogReportTest, ReadsEachFieldOfAPageload) {
    nlohmann::ordered_json before = statusReply(11, 0, {1, 2, 3}, "x", "y");
    // Without daysthisrun the day has to come from rollover, given here as a string. The expected
    // day is 3, not the 4 that the later status holds.
    before["status"].erase("daysthisrun");
    before["status"]["rollover"] = "3";
    // Replaces the 3 given above and shows the rounding at work in a row: 6.5 is read as 6.
    before["status"]["rawmoxie"] = 6.5;
    const nlohmann::ordered_json after = statusReply(12, 4, {4, 5, 6}, "Cave", "Woods");
    const auto rows = readBack({{before.dump(), after.dump(), "/adventure.php?snarfblat=1",
                                 "http://www.game.invalid/fight.php?ireallymeanit=1", "text"}});
    ASSERT_EQ(rows.size(), 1U);
    const LogPageload& row = rows.front();
    EXPECT_EQ(row.logidx, 1);
    // Only the path is compared: the query is split off, and for the retrieved address the scheme
    // and host as well.
    EXPECT_EQ(row.uri.path, "/adventure.php");
    EXPECT_EQ(row.effuri.path, "/fight.php");
    // Both counts are moved up by one, 11 to 12 and 12 to 13, so that they can be shown directly
    // as turn numbers.
    EXPECT_EQ(row.turn_before, 12);
    EXPECT_EQ(row.turn_after, 13);
    EXPECT_EQ(row.ascensionday, 3);
    // Zone and container come from the status after the page; the "x" and "y" of the earlier
    // status must not show up.
    EXPECT_EQ(row.zonename, "Cave");
    EXPECT_EQ(row.zonecontainer, "Woods");
    EXPECT_EQ(row.stats_before, (std::array<std::int64_t, 3>{1, 2, 6}));
    EXPECT_EQ(row.stats_after, (std::array<std::int64_t, 3>{4, 5, 6}));
}

TEST_F(LogReportTest, RowsThatDoNotReadArePrintedAndSkipped) {
    // The first row is good, and each of the other five is damaged in one place below, so each
    // printed error belongs to exactly one cause.
    std::vector<PageloadRow> rows = rowsOf({{.turnsBefore = 0, .turnsAfter = 1, .pageText = fighting("kept")},
                                            {}, {}, {}, {}, {}});
    nlohmann::ordered_json noLastadv = json(*rows[1].statusAfter);
    noLastadv["status"].erase("lastadv");
    rows[1].statusAfter = noLastadv.dump();
    // A space is not allowed in a host name, so the address cannot be parsed although both
    // statuses are good.
    rows[2].retrievedUrl = "http://bad url/";
    nlohmann::ordered_json noTurns = json(*rows[3].statusBefore);
    noTurns["status"].erase("turnsthisrun");
    rows[3].statusBefore = noTurns.dump();
    nlohmann::ordered_json badStat = json(*rows[4].statusAfter);
    badStat["status"]["rawmuscle"] = "lots";
    rows[4].statusAfter = badStat.dump();
    nlohmann::ordered_json nameless = json(*rows[5].statusAfter);
    nameless["status"]["lastadv"]["name"] = 5;
    rows[5].statusAfter = nameless.dump();

    const ScopedOutputCapture output;
    const auto lines = report(rows);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 25, lines.end() - 2), ElementsAre(turnLine("1", "kept")));
    // The printed contents begin with the row's idx, which starts at 1, while i counts from 0:
    // contents(1) belongs to row "2".
    const auto contents = [&](std::size_t i) {
        return "  contents: " + printed(std::vector<std::string>{std::to_string(i + 1), *rows[i].requestedUrl,
                                                                 *rows[i].retrievedUrl, *rows[i].statusBefore,
                                                                 *rows[i].statusAfter});
    };
    // Each skipped row gives two lines, the error and then its contents, in the order of the rows.
    // The final count covers only the rows that were kept.
    EXPECT_THAT(output.lines(),
                ElementsAreArray<std::string>({"Error parsing row: \"2\": InternalError \"No object member lastadv\"", contents(1),
                            "Error parsing row: \"3\": user error (Invalid URI: \"http://bad url/\")", contents(2),
                            "Error parsing row: \"4\": InternalError \"No number in status member turnsthisrun\"",
                            contents(3),
                            "Error parsing row: \"5\": user error (read_e error: for type Maybe Integer: "
                            "(\"lots\",Nothing))",
                            contents(4), "Error parsing row: \"6\": InternalError \"No text member name\"",
                            contents(5), file_ + " length rsgood: 1"}));
}

TEST_F(LogReportTest, PagesLoadedOnAFreeRalphAreDroppedSilently) {
    std::vector<PageloadRow> rows = rowsOf({{.turnsBefore = 0, .turnsAfter = 1, .pageText = fighting("free")},
                                            {.turnsBefore = 1, .turnsAfter = 2, .pageText = fighting("also free")},
                                            {.turnsBefore = 2, .turnsAfter = 3, .pageText = fighting("counted")}});
    // The flag counts whether it is the number 1 or the string "1", and 0 leaves the row in. The
    // row that remains still shows turn 3, so dropped rows do not shift the numbers of later ones.
    for (const auto& [i, value] : {std::pair<int, nlohmann::ordered_json>{0, 1}, {1, "1"}, {2, 0}}) {
        nlohmann::ordered_json before = json(*rows[i].statusBefore);
        before["status"]["freedralph"] = value;
        rows[i].statusBefore = before.dump();
    }
    const ScopedOutputCapture output;
    const auto lines = report(rows);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 25, lines.end() - 2), ElementsAre(turnLine("3", "counted")));
    // The line with the count is the only one printed: unlike rows that cannot be read, dropped
    // rows are not reported.
    EXPECT_THAT(output.lines(), ElementsAre(file_ + " length rsgood: 1"));
}

// Marks the border to the rows skipped above. A well-formed status that lacks a member costs one
// row, but a status that is no JSON object, a NULL column or turns that run backwards end the
// report with an exception.
TEST_F(LogReportTest, AMalformedLogFailsTheWholeReport) {
    const auto withStatusBefore = [](const std::string& text) {
        PageloadRow row = rowOf({.turnsBefore = 0, .turnsAfter = 1, .pageText = fighting("x")});
        row.statusBefore = text;
        return row;
    };
    PageloadRow nullStatusAfter = rowOf({});
    nullStatusAfter.statusAfter.reset();
    // The row has to spend a turn, because the page text is then needed to name the encounter.
    PageloadRow nullPageText = rowOf({.turnsBefore = 0, .turnsAfter = 1});
    nullPageText.pageText.reset();
    nlohmann::ordered_json ralph = statusReply(0, 1, {1, 1, 1}, "z", "c");
    ralph["status"]["freedralph"] = "yes";
    const struct {
        const char* story;
        std::vector<PageloadRow> rows;
    } cases[] = {
        {"a NULL column", {nullStatusAfter}},
        {"a status that is no JSON", {withStatusBefore("<html>Maintenance</html>")}},
        {"a status that is an array", {withStatusBefore("[1, 2]")}},
        {"a status member that is no object", {withStatusBefore(R"({"status": "fine"})")}},
        {"a free-turn flag that is no number", {withStatusBefore(ralph.dump())}},
        {"a spent turn without page text", {nullPageText}},
        {"turns running backwards", rowsOf({{.turnsBefore = 5, .turnsAfter = 3, .pageText = fighting("x")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.story);
        EXPECT_ANY_THROW((void)report(c.rows));
        // Clears the log so that the next case fails through its own rows and not through those of
        // the case before.
        std::filesystem::remove(file_);
    }
}

// Uses get_status_object as the measure for get_status_members: parsing everything and then
// keeping three keys must give the same result, or the same failure, as reading those members
// alone.
TEST(StatusObjects, TheMembersReadAloneAreThoseOfTheWholeStatus) {
    const std::array<std::string_view, 3> keys = {"turnsthisrun", "lastadv", "rawmoxie"};
    // 600 nested arrays, placed in a member beside the status. A reader that passes over unwanted
    // values must cope with such depth as the full parser does.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The texts hold cases where a partial reader could go astray: a repeated key, where the last
    // one counts; a second status that replaces the first; wanted names deeper inside other
    // members or outside the status; escapes and large numbers; and errors that come after the
    // wanted members have been read.
    const std::string texts[] = {
        R"({"status": {"hp": 5, "turnsthisrun": "12", "lastadv": {"name": "Cave", "container": "Woods"}}})",
        R"({"status": {"turnsthisrun": 1, "rawmoxie": 2.5, "turnsthisrun": null}})",
        R"({"status": {"lastadv": {"name": "a", "name": "b", "x": [1, {"y": 2}]}, "rawmoxie": -0}})",
        R"({"other": {"turnsthisrun": 9}, "status": {"effects": {"turnsthisrun": 8, "lastadv": 7}}})",
        R"({"status": {"turnsthisrun": 1}, "status": {"rawmoxie": 18446744073709551615}})",
        R"({"status": {"turnsthisrun": 1}, "status": [{"turnsthisrun": 2}]})",
        R"([{"status": {"turnsthisrun": 1}}])",
        R"({"status": {"lastadv": "caf\u00e9 \ud83d\ude00"}, "rest": )" + deep + "}",
        R"({"status": {"turnsthisrun": 1e3, "rawmoxie": true}})",
        R"({"status": {"turnsthisrun": 1}} trailing)",
        R"({"status": {"turnsthisrun": 1,}})",
        R"({"status": {}})",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Stays empty if the full reading fails, which is then what the partial reading must do
        // too.
        std::optional<Json> whole;
        try {
            const Json status = get_status_object(text);
            // Starts as an object, so a status without wanted members is compared as {} and not as
            // null.
            whole = Json::object();
            for (const auto& [key, value] : status.items()) {
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                    (*whole)[key] = value;
                }
            }
        } catch (const InternalError&) {
        }
        if (whole) {
            EXPECT_EQ(get_status_members(text, keys), *whole);
        } else {
            EXPECT_THROW((void)get_status_members(text, keys), InternalError);
        }
    }
}

// Every kind of page the report tells apart, in a log made up from a seed;
// the report and the printed lines are pinned byte for byte.
TEST_F(LogReportTest, AGeneratedAscensionGivesThePinnedReport) {
    writeGeneratedLog(file_, 400, 1, 100, 1500);
    std::vector<std::string> lines;
    std::string printedLines;
    {
        // Calls make_log_report directly, because the log has been written already and the
        // fixture's helper would add rows to it.
        const ScopedOutputCapture capture;
        lines = make_log_report(file_);
        for (std::string line : capture.lines()) {
            // The temporary directory differs from run to run, so the path at the start of a line
            // is replaced by the bare file name before the comparison with the stored lines.
            if (line.starts_with(file_)) {
                line.replace(0, file_.size(), "log.sqlite3");
            }
            printedLines += line + "\n";
        }
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The report's strings are joined by line feeds with none after the last, while each
        // printed line gets one. The stored files have to follow the same rule.
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    // The directory comes from the build as a string literal, so the test finds the stored files
    // whatever the current directory is.
    const std::string fixtures = std::string(TARNWICK_FIXTURES_DIR) + "/report/";
    EXPECT_EQ(text, TempDir::read(fixtures + "generated-ascension.html"));
    EXPECT_EQ(printedLines, TempDir::read(fixtures + "generated-ascension-printed.txt"));
}

TEST_F(LogReportTest, AMissingLogFileFailsWithoutCreatingIt) {
    EXPECT_ANY_THROW((void)make_log_report(file_));
    // SQLite's plain open call creates a database that does not exist, so a mistyped name could
    // leave an empty log behind. This checks that it does not.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
