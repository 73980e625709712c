/*
 * Runs Lua chunks against the data functions and compares what scripts see: returned values, error
 * texts, and lines in the log files. The fixture registers the functions on one Lua instance with
 * a copy of its ref; a test then writes files under cache/data/ or sets the status reply, and only
 * afterwards runs a chunk. Two things outlive a single call within a test: the item tables, held
 * in a shared cell, and the status text, held in another. The last test stands apart from the
 * fixture and gets its answer over a simulated game channel.
 */
#include "Lua/DataFunctions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Qel/Util.hpp"
#include "support/GameChannel.hpp"
#include "support/LuaChunks.hpp"
#include "support/ScriptHost.hpp"

using namespace tarnwick;
using tarnwick::testing::runChunk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Baz repeats Foo's id but has no fullness, so a lookup of 123 also shows whether the later item
// replaces the earlier one whole or is merged into it.
const std::string itemsFile =
    R"([[("name","Foo"),("id","123"),("fullness","3")],[("name","bar"),("id","7")],[("name","Baz"),("id","123")]])";

// The data functions on an instance, in a working directory with cache/data/
// and a session whose status action answers `status`.
class DataFunctions : public tarnwick::testing::ScriptHostTest {
protected:
    // The default member initialisers have run by now, so status and instance already exist here.
    // registerAll() has to come last because it copies ref as it stands.
    DataFunctions() {
        // An ofstream does not create directories, so without this writeCache() would fail
        // silently.
        std::filesystem::create_directories("cache/data");
        // A new cell for each test keeps item tables read by one test out of the next.
        ref.otherStuff.sessionData.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataTables>>>();
        // The action holds the same cell as the fixture, so a later status->set() is seen without
        // registering again.
        ref.processingStuff.statusAction = [status = status](const RefType&) { return status->get(); };
        registerAll();
    }

    // Registers every function with the ref as it is now.
    void registerAll() {
        // Closures keep this copy, not the fixture's ref. Plain members changed later, such as
        // stateValid, stay unseen until registerAll() runs again, while cells behind shared
        // pointers remain common to both.
        const RefType bound = ref;
        LuaInstance& lua = *instance;
        // For functions that handle the Lua state themselves. The inner lambda captures by value
        // because it is called long after this function has returned.
        const auto raw = [&](const std::string& name, Int (*function)(const RefType&, LuaState&)) {
            register_raw_function(lua, name, [bound, function](LuaState& s) { return function(bound, s); });
        };
        raw("get_item_data_by_id", get_item_data_by_id);
        raw("get_item_data_by_name", get_item_data_by_name);
        raw("get_status_info", get_status_info);
        raw("get_inventory_counts", get_inventory_counts);
        raw("get_semirare_encounters", get_semirare_encounters);
        raw("get_fallback_choicespoilers", get_fallback_choicespoilers);
        raw("get_pulverize_groups", get_pulverize_groups);
        raw("get_faxbot_monsterlist", get_faxbot_monsterlist);
        raw("tarnwick_log_time_interval", tarnwick_log_time_interval);
        registerImportedFunction(lua.state, "get_recipes", [bound] { return get_recipes(bound); });
        registerImportedFunction(lua.state, "can_read_state", [bound] { return can_read_state(bound); });
        registerImportedFunction(lua.state, "get_current_tarnwick_version",
                                 [] { return get_current_tarnwick_version(); });
    }

    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next chunk runs. Binary mode keeps every byte as given.
    static void writeCache(const std::string& name, const std::string& content) {
        std::ofstream("cache/data/" + name, std::ios::binary | std::ios::trunc) << content;
    }

    std::string run(const std::string& chunk) { return runChunk(*instance, chunk); }

    std::vector<std::string> luaLog() { return tarnwick::testing::luaLogTexts(logLines("lua-log.txt")); }

    std::shared_ptr<Cell<std::string>> status = std::make_shared<Cell<std::string>>();
    std::shared_ptr<LuaInstance> instance = tarnwick::testing::chunkInstance();
};

// ---------------------------------------------------------------- items

TEST_F(DataFunctions, ItemLookupsGiveTheItemsFieldsAsStringsOrNothing) {
    writeCache("items", itemsFile);
    struct Case {
        std::string call;
        std::string shown;
    };
    // An empty expected text means the call returned no values at all; a returned nil would show
    // as "nil". String ids are read as numbers, with spaces and hex allowed, so ' 0x7 ' finds id
    // 7. Names must match in case.
    const std::vector<Case> cases = {
        // Two items share the id 123: the later one wins.
        {"get_item_data_by_id(123)", R"({["id"]="123",["name"]="Baz"})"},
        {"get_item_data_by_id('123')", R"({["id"]="123",["name"]="Baz"})"},
        {"get_item_data_by_id(' 0x7 ')", R"({["id"]="7",["name"]="bar"})"},
        {"get_item_data_by_id(999)", ""},
        {"get_item_data_by_id('abc')", ""},
        {"get_item_data_by_id()", ""},
        {"get_item_data_by_name('Foo')", R"({["fullness"]="3",["id"]="123",["name"]="Foo"})"},
        {"get_item_data_by_name('foo')", ""},
        {"get_item_data_by_name({})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run("return shown(" + c.call + ")"), c.shown);
    }
}

TEST_F(DataFunctions, ItemTablesAreReadOnceASession) {
    writeCache("items", itemsFile);
    EXPECT_EQ(run("return get_item_data_by_id(7).name"), "bar");
    // If the file were read again, the name would now be "changed".
    writeCache("items", R"([[("name","changed"),("id","7")]])");
    EXPECT_EQ(run("return get_item_data_by_id(7).name"), "bar");
    std::filesystem::remove("cache/data/items");
    // Only id lookups have run so far, yet the name lookup works with the file gone: one read
    // fills both tables.
    EXPECT_EQ(run("return get_item_data_by_name('bar').id"), "7");
}

TEST_F(DataFunctions, AMissingItemsFileIsNotKeptButAMalformedOneIs) {
    // An unreadable argument does not read the file at all.
    EXPECT_EQ(run("return shown(get_item_data_by_id('abc'))"), "");
    // pcall returns false and then the error, so select(2, ...) leaves just the error text.
    EXPECT_EQ(run("return select(2, pcall(get_item_data_by_id, 7))"),
              "open cache/data/items: No such file or directory");
    // The syntax is well formed, but "seven" is not a number, and that one id makes the whole file
    // count as malformed.
    writeCache("items", "[[(\"name\",\"bar\"),(\"id\",\"seven\")]]");
    const std::string kept = "InternalError \"Error parsing file: cache/data/items\"";
    EXPECT_EQ(run("return select(2, pcall(get_item_data_by_id, 7))"), kept);
    writeCache("items", itemsFile);
    // The file is good again and the lookup goes by name, yet the stored failure still answers.
    EXPECT_EQ(run("return select(2, pcall(get_item_data_by_name, 'bar'))"), kept);
}

// ---------------------------------------------------------------- status

TEST_F(DataFunctions, TheStatusObjectBecomesLuaValuesOfTheJsonKinds) {
    // A Lua table cannot hold nil, so "gone" vanishes and the list keeps a hole: [1, null, "x"]
    // fills indexes 1 and 3. Strings that look like numbers stay strings.
    status->set(R"({"status": {"name": "Ann", "level": "12", "turns": 250, "frac": 1.5, "ok": true, "gone": null,
                  "list": [1, null, "x"], "nested": {"a": {"b": "c"}}}, "inventory": {}})");
    EXPECT_EQ(run("return shown(get_status_info())"),
              R"({["frac"]=1.5,["level"]="12",["list"]={[1]=1,[3]="x"},["name"]="Ann",)"
              R"(["nested"]={["a"]={["b"]="c"}},["ok"]=true,["turns"]=250})");
    EXPECT_EQ(run("local s = get_status_info() return type(s.turns) .. ' ' .. type(s.level)"), "number string");
}

// A recursive push keeps a stack slot for each open table, so 500 levels go far beyond the 20 free
// slots Lua guarantees a C function. The loop follows v[1] and counts until it meets something
// other than a table.
TEST_F(DataFunctions, DeeplyNestedStatusValuesArePushedWhole) {
    const int depth = 500;
    status->set(R"({"status": )" + std::string(depth, '[') + "\"end\"" + std::string(depth, ']') + "}");
    EXPECT_EQ(run("local v, d = get_status_info(), 0 while type(v) == 'table' do v, d = v[1], d + 1 end "
                  "return d .. ' ' .. v"),
              std::to_string(depth) + " end");
}

TEST_F(DataFunctions, InventoryCountsAreKeyedByIntegerIds) {
    // The repeated "25" ends as 4, the later value, and the string "2" becomes a number. Lua
    // treats 25 and '25' as different keys, hence the nil for t['25'].
    status->set(R"({"status": {}, "inventory": {"25": 3, "7": "2", "25": 4}})");
    EXPECT_EQ(run("local t = get_inventory_counts() return shown(t) .. ' ' .. tostring(t['25'])"),
              "{[7]=2,[25]=4} nil");
}

TEST_F(DataFunctions, AStatusFailureReachesTheScript) {
    status->set(R"({"status": {}, "inventory": []})");
    EXPECT_EQ(run("return select(2, pcall(get_inventory_counts))"),
              "InternalError \"Error parsing API status reply: \\\"inventory\\\" is not an object\"");
    EXPECT_THAT(luaLog(), IsEmpty());
}

// ---------------------------------------------------------------- cache files

TEST_F(DataFunctions, CacheFilesBecomeTables) {
    writeCache("semirares", R"(["A \"quoted\" one","B"])");
    // The item list turns into a set: [1,2] becomes keys 1 and 2 with the value true, so scripts
    // can test membership by indexing.
    writeCache("pulverize-groups", R"([("group A",[1,2]),("B",[3])])");
    // The second monster has only a name; its absent fields are left out of the table.
    writeCache("faxbot-monsterlist",
               R"([[("name","x"),("command","c"),("category","k"),("description","d")],[("name","y")]])");
    // The spoilers value is a string that itself contains a list, so it is parsed a second time.
    // With a repeated "spoilers" field the first one counts, which is why "not read" never has to
    // parse.
    writeCache("choice-spoilers", R"([[("choice number","5"),("spoilers","[\"a\",\"b\"]")],)"
                                  R"([("choice number","9"),("spoilers","[]"),("spoilers","not read")]])");
    struct Case {
        std::string call;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"get_semirare_encounters()", R"({[1]="A \"quoted\" one",[2]="B"})"},
        {"get_pulverize_groups()",
         R"({[1]={["items"]={[1]=true,[2]=true},["label"]="group A"},[2]={["items"]={[3]=true},["label"]="B"}})"},
        {"get_faxbot_monsterlist()",
         R"({[1]={["category"]="k",["command"]="c",["description"]="d",["name"]="x"},[2]={["name"]="y"}})"},
        {"get_fallback_choicespoilers()", R"({[5]={[1]="a",[2]="b"},[9]={}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run("return shown(" + c.call + ")"), c.shown);
    }
    // One line for each successful call, in call order.
    EXPECT_THAT(luaLog(), ElementsAre("get_semirare_encounters", "get_pulverize_groups", "get_faxbot_monsterlist",
                                      "get_fallback_choicespoilers"));
}

TEST_F(DataFunctions, BadCacheFilesFailTheCallAndWriteNoLogLine) {
    // The list is complete before the extra bracket, so this checks that trailing text fails the
    // parse.
    writeCache("pulverize-groups", R"([("group A",[1,2])] )");
    // The first entry is valid, but the second lacks spoilers; the whole call fails and the error
    // quotes the offending entry.
    writeCache("choice-spoilers", R"([[("choice number","5"),("spoilers","[\"a\"]")],[("choice number","6")]])");
    struct Case {
        std::string call;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"get_semirare_encounters", "open cache/data/semirares: No such file or directory"},
        {"get_pulverize_groups", "InternalError \"Error parsing file: cache/data/pulverize-groups\""},
        {"get_fallback_choicespoilers",
         R"(InternalError "Invalid choice spoiler, id: [(\"choice number\",\"6\")]")"},
        {"get_recipes", "open cache/data/recipes: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The bare function name is passed, since pcall must make the call itself to catch the
        // error.
        EXPECT_EQ(run("return select(2, pcall(" + c.call + "))"), c.error);
    }
    EXPECT_THAT(luaLog(), IsEmpty());
}

TEST_F(DataFunctions, RecipesAreTheFilesTextAsItIs) {
    // The length of 22 takes in the literal's terminating zero. With that and the byte 0xE9, which
    // is not valid UTF-8 here, any decoding or C-string handling would alter the text.
    const std::string text = std::string("[(\"a\",[(\"b\",\"c\")])]\n\xe9", 22);
    writeCache("recipes", text);
    EXPECT_EQ(run("return get_recipes()"), text);
    EXPECT_THAT(luaLog(), ElementsAre("get_recipes"));
}

// ---------------------------------------------------------------- small functions

TEST_F(DataFunctions, CanReadStateAndTheCurrentVersion) {
    EXPECT_EQ(run("return can_read_state()"), "no");
    // The registered functions still hold a copy with the old value, so they are registered again
    // under the same names.
    ref.stateValid = true;
    registerAll();
    EXPECT_EQ(run("return can_read_state()"), "yes");
    EXPECT_EQ(run("return get_current_tarnwick_version()"), "v" + std::string(versionString));
}

TEST_F(DataFunctions, LogTimeIntervalRunsTheFunctionAsATimedSection) {
    // Results pass through unchanged, including the trailing nil.
    EXPECT_EQ(run("return shown(tarnwick_log_time_interval('x', function() return 1, 'two', nil end))"),
              "1 \"two\" nil");
    EXPECT_THAT(logLines("timing-log.txt"),
                ElementsAre(::testing::EndsWith(" >] lua:x"), ::testing::HasSubstr(" <] lua:x (")));
    EXPECT_EQ(run("return shown(tarnwick_log_time_interval(42, function() end))"), "");

    // Level 0 stops Lua from adding a source position, so the message is exactly "boom".
    EXPECT_EQ(run("return select(2, pcall(tarnwick_log_time_interval, 'y', function() error('boom', 0) end))"),
              "user error (boom)");
    // The section opens before the call is attempted, so even a value that cannot be called leaves
    // a start and an end line for z.
    EXPECT_EQ(run("return select(2, pcall(tarnwick_log_time_interval, 'z', 5))"),
              "user error (attempt to call a number value)");
    // The argument count is checked first: "alone" never appears in the timing log below.
    EXPECT_EQ(run("return select(2, pcall(tarnwick_log_time_interval, 'alone'))"),
              "user error (Not enough parameters to tarnwick_log_time_interval)");
    EXPECT_EQ(run("return select(2, pcall(tarnwick_log_time_interval))"),
              "user error (Not enough parameters to tarnwick_log_time_interval)");
    // The failing function's section still ends.
    EXPECT_THAT(logLines("timing-log.txt"),
                ElementsAre(::testing::EndsWith(" >] lua:x"), ::testing::HasSubstr(" <] lua:x ("),
                            ::testing::EndsWith(" >] lua:42"), ::testing::HasSubstr(" <] lua:42 ("),
                            ::testing::EndsWith(" >] lua:y"), ::testing::HasSubstr(" <] lua:y ("),
                            ::testing::EndsWith(" >] lua:z"), ::testing::HasSubstr(" <] lua:z (")));
    // Failures are printed even though pcall caught them, in the order they happened.
    EXPECT_THAT(printedLines(), ElementsAre("lua error in tarnwick_log_time_interval: user error (boom)",
                                            "lua error in tarnwick_log_time_interval: user error (attempt to call a "
                                            "number value)",
                                            "lua error in tarnwick_log_time_interval: user error (Not enough "
                                            "parameters to tarnwick_log_time_interval)",
                                            "lua error in tarnwick_log_time_interval: user error (Not enough "
                                            "parameters to tarnwick_log_time_interval)"));
    EXPECT_THAT(luaLog(), IsEmpty());
}

TEST(DataFunctionsCharpane, GivesThePaneTextFromTheGame) {
    tarnwick::testing::GameChannelSession session;
    const auto instance = tarnwick::testing::chunkInstance();
    registerImportedFunction(instance->state, "get_raw_charpane_text",
                             [ref = session.ref] { return get_raw_charpane_text(ref); });
    // The explicit length is needed because a string built from the bare literal would stop at the
    // zero byte after <html>.
    const std::string pane = std::string("<html>\0pane\xe9</html>", 18);
    EXPECT_EQ(session.run<std::string>([&] { return runChunk(*instance, "return get_raw_charpane_text()"); },
                                       {tarnwick::testing::okReply(pane)}),
              pane);
    // Exactly one request went out.
    EXPECT_THAT(session.requested, ElementsAre("http://game.test/charpane.php"));
}

}  // namespace
