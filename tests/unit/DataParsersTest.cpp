/*
 * Checks the parsers that turn text into records: tab-separated tables, entries cut out of script
 * source, and marked-up monster lists. The tests follow the path of the data, from splitting lines
 * and columns, through reading single rows, to joining rows into item records and checking the
 * result. Rows that do not fit give nullopt, while input that spoils a whole file raises
 * InternalError, whose text is compared through messageOf. Larger results are compared in printed
 * form, so the order of fields counts as well as their content.
 */
#include "HardcodedGameStuff/DataParsers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Qel/UtilTypes.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Only InternalError is turned into text. Another exception type passes through and fails the
// test, and an action that returns normally yields the placeholder, which matches no expected
// message.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const InternalError& e) {
        return e.message();
    }
    return "(no InternalError)";
}

TEST(DataParsersTest, LinesAndTabColumns) {
    EXPECT_THAT(data_lines(""), IsEmpty());
    EXPECT_THAT(data_lines("a\n\nb"), ElementsAre("a", "", "b"));
    // A final newline ends the last line instead of opening an empty one, whereas the empty line
    // in the middle above is kept.
    EXPECT_THAT(data_lines("a\nb\n"), ElementsAre("a", "b"));

    // Each tab separates two columns, so n tabs give n + 1 columns: "\ta\t\tb" has three tabs and
    // four columns, two of them empty. Blanks and a trailing carriage return stay part of the
    // column.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"a\tb", {"a", "b"}},
        {"a\t", {"a", ""}},
        {"\ta\t\tb", {"", "a", "", "b"}},
        {"a b\r", {"a b\r"}},
        {"", {""}},
    };
    for (const auto& [line, columns] : cases) {
        EXPECT_EQ(tab_columns(line), columns) << printed(line);
    }
}

TEST(DataParsersTest, TabTableDropsTheFirstLineEmptyLinesAndComments) {
    // The first line goes even though it looks like data. " 4" keeps its leading blank, since
    // columns are not trimmed here.
    EXPECT_EQ(tab_table("t.txt", "1\tfirst line\n2\tx\n\n# 3\tcomment\n 4\ty\n"),
              (std::vector<TabColumns>{{"2", "x"}, {" 4", "y"}}));
    EXPECT_THAT(tab_table("t.txt", "only a header"), IsEmpty());
    // A lone header is a valid table without rows, but empty text has no first line to drop and is
    // reported with the file's name.
    EXPECT_EQ(messageOf([] { (void)tab_table("fullness.txt", ""); }), "Empty data file: fullness.txt");
}

TEST(DataParsersTest, LinesBetweenTakeTheStartLineAndStopBeforeTheNextEndLine) {
    const std::vector<std::string> lines{"a", "start };", "b", "end };", "c", "start", "d"};
    // The start line holds the end text too, yet does not close the section: the end is looked for
    // from the following line on. The later "start" opens no second section.
    EXPECT_THAT(lines_between(lines, "start", "};"), ElementsAre("start };", "b"));
    EXPECT_THAT(lines_between(lines, "nowhere", "};"), IsEmpty());
    // Without an end line the section runs to the end of the input.
    EXPECT_THAT(lines_between({"start", "x"}, "start", "};"), ElementsAre("start", "x"));
}

TEST(DataParsersTest, TableRowReaders) {
    // The id is the first column and the name the fourth; columns after that are ignored, but a
    // row with fewer is refused.
    EXPECT_EQ(read_itemdesc_row({"7", "d", "img", "Some Item"}), (ItemRow{7, "Some Item"}));
    EXPECT_EQ(read_itemdesc_row({"7", "d", "img", "Some Item", "more"}), (ItemRow{7, "Some Item"}));
    EXPECT_EQ(read_itemdesc_row({"7", "d", "Some Item"}), std::nullopt);
    // The whole column has to be a number, so a valid leading part such as the 7 in "7a" is not
    // enough.
    EXPECT_EQ(read_itemdesc_row({"7a", "d", "img", "Some Item"}), std::nullopt);
    EXPECT_EQ(read_itemdesc_row({"7.0", "d", "img", "Some Item"}), std::nullopt);

    // Lower-casing touches ASCII letters only. The byte C4 must come through unchanged, or names
    // in a single-byte encoding would no longer match between tables.
    EXPECT_EQ(read_consumption_row({"Hot Dog \xC4", "3"}), (ConsumptionRow{"hot dog \xC4", 3}));
    EXPECT_EQ(read_consumption_row({"hot dog", "3", "x"}), (ConsumptionRow{"hot dog", 3}));
    EXPECT_EQ(read_consumption_row({"hot dog"}), std::nullopt);
    EXPECT_EQ(read_consumption_row({"hot dog", "3 "}), std::nullopt);
}

TEST(DataParsersTest, RecipeRows) {
    // The first column names the product, the second the method, and the rest are ingredients.
    // Cocktail ingredients are numbered from 1 and may be absent, giving "[]". The still cases
    // show one ingredient accepted, with its quotes escaped, and none or two refused. An unlisted
    // method such as SMITH gives nullopt.
    const std::vector<std::pair<TabColumns, std::optional<Recipe>>> cases{
        {{"martini", "ACOCK", "gin", "vermouth"},
         Recipe{"martini", {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"gin\"),(2,\"vermouth\")]"}}}},
        {{"fizz", "SCOCK", "soda"}, Recipe{"fizz", {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"soda\")]"}}}},
        {{"plain", "MIX"}, Recipe{"plain", {{"type", "cocktailcrafting"}, {"ingredients", "[]"}}}},
        {{"vodka", "BSTILL", "potato \"x\""}, Recipe{"vodka", {{"type", "still"}, {"ingredient", "\"potato \\\"x\\\"\""}}}},
        {{"spirit", "MSTILL", "x", "y"}, std::nullopt},
        {{"spirit", "MSTILL"}, std::nullopt},
        {{"sword", "SMITH", "a", "b"}, std::nullopt},
        {{"lonely"}, std::nullopt},
    };
    for (const auto& [columns, recipe] : cases) {
        EXPECT_EQ(read_recipe_row(columns), recipe) << printed(columns);
    }
}

TEST(DataParsersTest, ItemRecordsJoinTheTablesByLowerCaseNameFirstRowCounting) {
    // The tables after the items are fullness, drunkenness and spleen. "Pill" finds "pill" because
    // the lookup lower-cases the item name, and bread takes 2 from its first row, not 5. A spleen
    // of 0 is still written, while a missing row leaves the field out. Records keep the order of
    // the items, not of their ids.
    const std::vector<DataFields> records = build_item_records(
        {{3, "Martini"}, {1, "bread"}, {-2, "Pill"}},
        {{"bread", 2}, {"bread", 5}, {"pill", 1}}, {{"martini", 3}}, {{"pill", 4}, {"martini", 0}});
    EXPECT_EQ(printed(records),
              "[[(\"name\",\"Martini\"),(\"id\",\"3\"),(\"drunkenness\",\"3\"),(\"spleen\",\"0\")],"
              "[(\"name\",\"bread\"),(\"id\",\"1\"),(\"fullness\",\"2\")],"
              "[(\"name\",\"Pill\"),(\"id\",\"-2\"),(\"fullness\",\"1\"),(\"spleen\",\"4\")]]");
}

TEST(DataParsersTest, ItemCheckWantsTheBlueprintsByExactName) {
    EXPECT_TRUE(items_look_right({{1, "x"}, {2, "Orcish Frat House blueprints"}}));
    EXPECT_FALSE(items_look_right({{2, "orcish frat house blueprints"}}));
    EXPECT_THAT(item_check_report({{{"name", "x"}, {"id", "1"}}}),
                ElementsAre("  ---   ", "Error parsing item names!", "  ---   ", "  1 items, data:",
                            "      [[(\"name\",\"x\"),(\"id\",\"1\")]]", "  ---   ", "Error parsing item names!",
                            "  ---   "));
}

TEST(DataParsersTest, SemirareNamesInSourceOrder) {
    EXPECT_THAT(parse_semirares("a\n  { \"All The Rave\", SEMIRARE },\n{\"Lights\",SEMIRARE}\n{ \"Dull\", NORMAL },\n"),
                ElementsAre("All The Rave", "Lights"));
    // Leftmost-longest: two entries on one line are one match.
    EXPECT_THAT(parse_semirares("{ \"A\", SEMIRARE }, { \"B\", SEMIRARE }"), ElementsAre("A\", SEMIRARE }, { \"B"));
}

TEST(DataParsersTest, ChoiceSpoilersOfTheAdvOptionsSection) {
    // The section runs from the line with advOptions to the line with "};", so choices 1 and 127
    // lie outside it. Choice 9 counts although it shares the opening line. Inside, 124 has an
    // empty list, 125 uses single quotes and 126 lacks the comma after its bracket, so none of
    // them is reported.
    const std::string script =
        "var x = { 1:[\"before\"], };\n"
        "var advOptions = { 9:[\"on the first line\"],\n"
        "  123:[\"Fight\",\"Flee\"],\n"
        "  124:[],\n"
        "  125:['single'],\n"
        "  126:[\"x\"]\n"
        "};\n"
        "  127:[\"after\"],\n";
    EXPECT_EQ(printed(parse_choice_spoilers(script)),
              "[[(\"choice number\",\"9\"),(\"spoilers\",\"[\\\"on the first line\\\"]\")],"
              "[(\"choice number\",\"123\"),(\"spoilers\",\"[\\\"Fight\\\",\\\"Flee\\\"]\")]]");
    EXPECT_THAT(parse_choice_spoilers("no such section\n1:[\"x\"],\n"), IsEmpty());
}

TEST(DataParsersTest, PulverizeGroups) {
    const std::string script =
        "var worthless = $H({\n"
        "  43:1, 44:1,\n"
        "  45:2\n"
        "});\n"
        "var groupList = $H({\n"
        "  100:[0,2], 101:[1],\n"
        "  102:[0]\n"
        "});\n"
        "var later = {7:[1]};\n"
        "var groupNames = [\"Worthless\", \"Twinkly\", \"Hot\"];\n";
    // The number in brackets indexes groupNames from 0: 101:[1] lands in "Twinkly". For 100:[0,2]
    // only the leading 0 counts, which is why "Hot" stays empty yet is still listed. The ids 43
    // and 44 from the worthless table follow those of groupList, although that table comes first
    // in the script.
    EXPECT_EQ(printed(parse_pulverize_groups(script)),
              "[(\"Worthless\",[100,102,43,44]),(\"Twinkly\",[101]),(\"Hot\",[])]");

    EXPECT_EQ(messageOf([] { (void)parse_pulverize_groups("var groupList = $H({1:[0]});\n"); }),
              "Error parsing pulverize group names: 0 lines with var groupNames, expected one");
    EXPECT_EQ(messageOf([] { (void)parse_pulverize_groups("var groupNames = [\"a\"];\nvar groupNames = [];\n"); }),
              "Error parsing pulverize group names: 2 lines with var groupNames, expected one");
    // Twenty nines exceed a 64-bit integer, so the digits match the pattern but fail the
    // conversion, which must be reported and not wrapped.
    EXPECT_EQ(messageOf([] {
                  (void)parse_pulverize_groups("var groupList = {\n99999999999999999999:[0]\n});\nvar groupNames = [\"a\"];");
              }),
              "Error parsing pulverize data: 99999999999999999999 is not a whole number");
}

TEST(DataParsersTest, SplitMonsterdataOnExactMarkerLines) {
    // Lines are gathered until an exact closing marker completes a record. An exact opening marker
    // discards what was gathered before it, here "head" and "x", and the unclosed "b" at the end
    // is dropped.
    EXPECT_THAT(split_monsterdata({"head", "<monsterdata>", "<a>", "</monsterdata>", "x", "<monsterdata>", "b"}, {}),
                ElementsAre("<monsterdata><a></monsterdata>"));
    EXPECT_THAT(split_monsterdata({" <monsterdata>", "<a>", " </monsterdata>"}, {}), IsEmpty());
    // The second argument holds lines already gathered; the exact opening marker discards
    // "pending". The indented marker is an ordinary line, so it stays in the second record with
    // its blank.
    EXPECT_THAT(split_monsterdata({"<monsterdata>", "<a>", "</monsterdata>", " <monsterdata>", "<b>", "</monsterdata>"},
                                  {"pending"}),
                ElementsAre("<monsterdata><a></monsterdata>", " <monsterdata><b></monsterdata>"));
    // With no opening marker to discard them, the pending lines become the beginning of the
    // record.
    EXPECT_THAT(split_monsterdata({"<b>", "</monsterdata>"}, {"pending"}), ElementsAre("pending<b></monsterdata>"));
}

TEST(DataParsersTest, FaxbotMonsterFields) {
    // The record's name comes from actual_name, and name supplies the description. Entities stay
    // encoded, and an empty category is a valid value.
    EXPECT_EQ(printed(parse_faxbot_monsterlist("<monsterdata>\n<name>Big &amp; Bad</name>\n<command>bb</command>\n"
                                               "<actual_name>big bad</actual_name><category></category>\n"
                                               "</monsterdata>\n")),
              "[[(\"name\",\"big bad\"),(\"command\",\"bb\"),(\"category\",\"\"),(\"description\",\"Big &amp; Bad\")]]");
    EXPECT_EQ(messageOf([] {
                  (void)parse_faxbot_monsterlist(
                      "<monsterdata>\n<name>n</name><actual_name>a</actual_name><category>c</category>\n</monsterdata>");
              }),
              "Error parsing faxbot data: a monster without exactly one command: "
              "<monsterdata><name>n</name><actual_name>a</actual_name><category>c</category></monsterdata>");
    // Two name elements are reported as a description problem, after the field they fill. The
    // actual_name element does not count as a name.
    EXPECT_THAT(messageOf([] {
                    (void)parse_faxbot_monsterlist("<monsterdata>\n<name>n</name><name>m</name><actual_name>a</actual_name>"
                                                   "<command>c</command><category>c</category>\n</monsterdata>");
                }),
                StartsWith("Error parsing faxbot data: a monster without exactly one description: "));
}

}  // namespace
}  // namespace tarnwick
