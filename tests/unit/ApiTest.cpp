#include "Qel/Api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "proxy/RequestContext.hpp"
#include "support/GameChannel.hpp"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::GameChannelSession;
using testing::okReply;
using testing::Reply;
using Json = nlohmann::ordered_json;

// The whole address is spelled out, so a change in the order or encoding of the query's parameters
// fails the tests.
const std::string statusPath =
    "http://game.test/api.php?what=status,inventory&for=tarnwick+3.0-beta-6+by+Ostrel&format=json";
// Ends at "id=" so that a test can append the decimal id.
const std::string itemPath = "http://game.test/api.php?what=item&for=tarnwick+3.0-beta-6+by+Ostrel&format=json&id=";

// Gives the printed form of the exception f throws. Only std::exception is caught; anything else
// escapes into the test.
template <class F>
std::string failureOf(F&& f) {
    try {
        (void)f();
    } catch (const std::exception& e) {
        return printedException(e);
    }
    // Ordinary text rather than an exception, so a call that wrongly succeeds shows up as a plain
    // mismatch in EXPECT_EQ.
    return "no failure";
}

// The text expected on the output when a page is refused. It spans several lines but is compared
// as one entry of output.lines(), so it must be printed in one piece.
std::string apiDump(std::string_view what, std::string_view text) {
    return "API " + std::string(what) + " returned:\n  ===\n\n" + std::string(text) + "\n\n  ===\n\n";
}

TEST(GetStatus, AsksForStatusAndInventoryAndGivesTheReplyTextUnchanged) {
    GameChannelSession session;
    const ScopedOutputCapture output;
    const std::string reply = " {\"status\": {\"name\": \"Ann\"},\n \"inventory\": {}} \n";
    const std::string text = session.run<std::string>([&] { return getStatus(session.ref).text(); }, {okReply(reply)});
    EXPECT_EQ(text, reply);
    EXPECT_THAT(session.requested, ElementsAre(statusPath));
    EXPECT_THAT(session.methods, ElementsAre("GET"));
    EXPECT_THAT(output.lines(), IsEmpty());
    EXPECT_EQ(*session.statusRuns, 0) << "the query itself does not read the status cache";
}

TEST(GetStatus, ReplyThatIsNotAJsonObjectIsPrintedAndRaised) {
    for (const std::string body : {"[1, 2]", "<html><body>Error</body></html>", "", "{\"status\": {}} trailing",
                                   "\"a text\"", "{\"name\": \"\xe9\"}"}) {
        SCOPED_TRACE(body);
        GameChannelSession session;
        const ScopedOutputCapture output;
        const std::string failure =
            failureOf([&] { return session.run<std::string>([&] { return getStatus(session.ref).text(); }, {okReply(body)}); });
        EXPECT_EQ(failure, "Error loading API, page returned: " + body);
        EXPECT_THAT(output.lines(), ElementsAre(apiDump("status,inventory", body)));
    }
}

TEST(GetStatus, RedirectToTheLoginPageRaisesNotLoggedInAndPrintsNothing) {
    GameChannelSession session;
    const ScopedOutputCapture output;
    const std::string failure = failureOf([&] {
        return session.run<std::string>([&] { return getStatus(session.ref).text(); },
                                        {Reply{302, {{"Location", "/login.php"}}, ""}, okReply("<html>login</html>")});
    });
    EXPECT_EQ(failure, "Not logged in");
    EXPECT_THAT(session.requested, ElementsAre(statusPath, "http://game.test/login.php"));
    EXPECT_THAT(output.lines(), IsEmpty());
}

// A status reply whose "status" object has the given member replaced (absent: removed).
std::string statusWith(const std::string& key, const std::optional<std::string>& valueJson) {
    // The defaults matter to tests that replace one member and read the others: ascensions 4, for
    // example, is read back as ascension number 5.
    Json status = Json::parse(R"({"name": "Ann", "pwd": "f00d", "turnsplayed": 120, "ascensions": 4,
                                  "daysthisrun": 3})");
    if (valueJson) {
        status[key] = Json::parse(*valueJson);
    } else {
        status.erase(key);
    }
    // The empty inventory keeps the reply in the shape of a full status and inventory answer.
    return Json{{"status", status}, {"inventory", Json::object()}}.dump();
}

using Field = std::function<std::string(const ApiInfo&)>;

// The readers all give text, numbers through std::to_string, so that one table can hold cases for
// fields of different types.
const Field name = [](const ApiInfo& info) { return info.characterName(); };
const Field pwd = [](const ApiInfo& info) { return info.pwd(); };
const Field turns = [](const ApiInfo& info) { return std::to_string(info.turnsPlayed()); };
const Field ascension = [](const ApiInfo& info) { return std::to_string(info.ascensionNumber()); };
const Field day = [](const ApiInfo& info) { return std::to_string(info.daysThisRun()); };

// Covers only the reading of the field. The ApiInfo is built by the caller, so a failure of its
// constructor is not turned into text here.
std::string fieldOutcome(const ApiInfo& info, const Field& field) {
    try {
        return field(info);
    } catch (const std::exception& e) {
        return "failure: " + printedException(e);
    }
}

struct FieldCase {
    std::string key;
    // JSON source, not a plain value: "12" is the number and R"("12")" the string. Absent removes
    // the member from the status.
    std::optional<std::string> valueJson;
    Field field;
    std::string expected;  // the field's text, or "failure: " and the printed failure
};

TEST(ApiInfo, DecodesEachFieldFromNumbersStringsAndNull) {
    // Fractions round to the nearest integer and ties go to the even one: 100.5 gives 100, 101.5
    // gives 102 and -2.5 gives -2. Strings may have leading blanks but no trailing ones and no
    // fraction. null reads as 0 for a number but fails for a text. The ascension number is the
    // member plus one, so "-1" gives 0, and the largest 64-bit value fails because the sum would
    // overflow, although turnsplayed accepts that same value.
    const std::vector<FieldCase> cases = {
        {"ascensions", "12", ascension, "13"},
        {"ascensions", R"("12")", ascension, "13"},
        {"ascensions", R"("  12")", ascension, "13"},
        {"ascensions", R"("-1")", ascension, "0"},
        {"daysthisrun", "null", day, "0"},
        {"daysthisrun", R"("7")", day, "7"},
        {"turnsplayed", "100.2", turns, "100"},
        {"turnsplayed", "100.7", turns, "101"},
        {"turnsplayed", "100.5", turns, "100"},
        {"turnsplayed", "101.5", turns, "102"},
        {"turnsplayed", "-2.5", turns, "-2"},
        {"turnsplayed", "9223372036854775807", turns, "9223372036854775807"},
        {"turnsplayed", "true", turns, "failure: InternalError \"Error parsing API number turnsplayed\""},
        {"turnsplayed", "[1]", turns, "failure: InternalError \"Error parsing API number turnsplayed\""},
        {"turnsplayed", R"({"n": 1})", turns, "failure: InternalError \"Error parsing API number turnsplayed\""},
        {"turnsplayed", std::nullopt, turns, "failure: InternalError \"Error parsing API number turnsplayed\""},
        {"turnsplayed", R"("12 ")", turns,
         R"(failure: InternalError "Error parsing API number turnsplayed: \"12 \" is not an integer")"},
        {"turnsplayed", R"("1.5")", turns,
         R"(failure: InternalError "Error parsing API number turnsplayed: \"1.5\" is not an integer")"},
        {"turnsplayed", "9223372036854775808", turns,
         R"(failure: InternalError "Error parsing API number turnsplayed: 9223372036854775808 is out of range")"},
        {"turnsplayed", "1e300", turns,
         R"(failure: InternalError "Error parsing API number turnsplayed: 1e+300 is out of range")"},
        {"ascensions", "9223372036854775807", ascension,
         "failure: InternalError \"Error parsing API number ascensions: no ascension follows 9223372036854775807\""},
        {"name", R"("Ann Bee")", name, "Ann Bee"},
        {"name", R"("caf\u00e9")", name, "caf\xc3\xa9"},
        {"name", "5", name, "failure: InternalError \"Error parsing API text name\""},
        {"name", std::nullopt, name, "failure: InternalError \"Error parsing API text name\""},
        {"pwd", "null", pwd, "failure: InternalError \"Error parsing API text pwd\""},
    };
    for (const FieldCase& c : cases) {
        // Names the member and its JSON in a failure message, since all cases share one assertion.
        SCOPED_TRACE(c.key + ": " + c.valueJson.value_or("(missing)"));
        EXPECT_EQ(fieldOutcome(ApiInfo(statusWith(c.key, c.valueJson)), c.field), c.expected);
    }
}

// Members are decoded when a field is read, not when the ApiInfo is built. A reply with one odd
// member can therefore still be constructed and serve its other fields.
TEST(ApiInfo, MalformedMemberFailsOnlyTheFieldThatReadsIt) {
    const ApiInfo badName(statusWith("name", "5"));
    EXPECT_EQ(fieldOutcome(badName, name), "failure: InternalError \"Error parsing API text name\"");
    EXPECT_EQ(fieldOutcome(badName, pwd), "f00d");
    EXPECT_EQ(fieldOutcome(badName, turns), "120");
    EXPECT_EQ(fieldOutcome(badName, ascension), "5");
    EXPECT_EQ(fieldOutcome(badName, day), "3");

    const ApiInfo badTurns(statusWith("turnsplayed", "true"));
    EXPECT_EQ(fieldOutcome(badTurns, turns), "failure: InternalError \"Error parsing API number turnsplayed\"");
    EXPECT_EQ(fieldOutcome(badTurns, name), "Ann");
    EXPECT_EQ(fieldOutcome(badTurns, ascension), "5");
    EXPECT_EQ(fieldOutcome(badTurns, day), "3");
}

// These faults, unlike a bad member, are raised by the constructor itself: without a status object
// there is nothing for a field to read from later.
TEST(ApiInfo, ReplyWithoutAStatusObjectFailsTheRead) {
    EXPECT_EQ(failureOf([] { return ApiInfo(R"({"inventory": {}})"); }),
              R"(InternalError "Error parsing API status reply: no \"status\" member")");
    EXPECT_EQ(failureOf([] { return ApiInfo(R"({"status": [1]})"); }),
              R"(InternalError "Error parsing API status reply: \"status\" is not an object")");
    EXPECT_EQ(failureOf([] { return ApiInfo("<html>"); }),
              R"(InternalError "Error parsing API status reply: not a JSON object")");
}

TEST(ApiInfo, APlainReplyReadsAsItsDocumentAlsoWithRepeatedMembers) {
    // The escape in "x" keeps the second reply from being read as plain text, so it is read from its document.
    const std::string members =
        R"("status": {"name": "A", "turnsplayed": "1", "name": "B", "turnsplayed": 2, "status": {}, )"
        R"("ascensions": null, "pwd": 7, "daysthisrun": "x"}, "status": {"name": "C", "turnsplayed": -3, )"
        R"("ascensions": "4", "daysthisrun": [], "pwd": "p"})";
    for (const std::string& text : {"{" + members + "}", "{" + members + R"(, "x": "\n"})"}) {
        SCOPED_TRACE(text);
        const ApiInfo info{StatusReply(text)};
        EXPECT_EQ(fieldOutcome(info, name), "C");
        EXPECT_EQ(fieldOutcome(info, turns), "-3");
        EXPECT_EQ(fieldOutcome(info, ascension), "5");
        EXPECT_EQ(fieldOutcome(info, pwd), "p");
        EXPECT_EQ(fieldOutcome(info, day), "failure: InternalError \"Error parsing API number daysthisrun\"");
    }
    EXPECT_TRUE(StatusReply("{" + members + "}").isPlainObject());
    EXPECT_FALSE(StatusReply("{" + members + R"(, "x": "\n"})").isPlainObject());
}

TEST(GetApiInfo, ReadsTheCachedStatusWithoutFetching) {
    GameChannelSession session;
    session.statusReply->set(statusWith("ascensions", R"("12")"));
    const ApiInfo info = getApiInfo(session.ref);
    EXPECT_EQ(info.characterName(), "Ann");
    EXPECT_EQ(info.ascensionNumber(), 13);
    EXPECT_EQ(info.pwd(), "f00d");
    // One read of the cache serves all three fields above.
    EXPECT_EQ(*session.statusRuns, 1);
    // Nothing was put on the connection channel, so no request was even queued.
    EXPECT_EQ(session.chan->size(), 0U);
}

TEST(GetCharStatusObj, GivesTheStatusMemberInMemberOrderWhateverItsType) {
    GameChannelSession session;
    session.statusReply->set(R"({"status": {"zeta": 1, "alpha": [true, null], "mid": "x"}, "inventory": {}})");
    EXPECT_EQ(getCharStatusObj(session.ref)->dump(), R"({"zeta":1,"alpha":[true,null],"mid":"x"})");
    session.statusReply->set(R"({"status": "odd"})");
    EXPECT_EQ(*getCharStatusObj(session.ref), Json("odd"));
    session.statusReply->set(R"({"inventory": {}})");
    EXPECT_EQ(failureOf([&] { return getCharStatusObj(session.ref); }),
              R"(InternalError "Error parsing API status reply: no \"status\" member")");
}

// The page's readers all read the epoch's one reply: the document that the
// status query parsed to check it, never a parse of their own, while each still
// fails, on every read, where it reads a member it cannot decode.
TEST(ApiReaders, ReadersOfOneEpochShareTheDocumentTheStatusQueryParsed) {
    GameChannelSession session;
    const std::string text = R"({"status": {"name": "Ann", "ascensions": "many"}, "inventory": {"4": 2}})";
    const StatusReply reply = session.run<StatusReply>([&] { return getStatus(session.ref); }, {okReply(text)});
    RefType ref = session.ref;
    ref.processingStuff.statusAction = cachedStatus;
    ref.otherStuff.sessionData.statusCache = std::make_shared<Cell<StatusMailbox>>(statusEpochWith(reply));

    const Json* status = &reply.object()->at("status");
    EXPECT_EQ(getCharStatusObj(ref).get(), status);
    EXPECT_EQ(getCharStatusObj(ref).get(), status);
    EXPECT_EQ(getInventoryObj(ref).get(), &reply.object()->at("inventory"));
    EXPECT_EQ(getCachedStatus(ref).text(), text);

    const ApiInfo info = getApiInfo(ref);
    EXPECT_EQ(info.characterName(), "Ann");
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(failureOf([&] { return info.ascensionNumber(); }),
                  R"(InternalError "Error parsing API number ascensions: \"many\" is not an integer")");
        EXPECT_EQ(failureOf([&] { return getApiInfo(ref).turnsPlayed(); }),
                  R"(InternalError "Error parsing API number turnsplayed")");
    }
    EXPECT_EQ(*session.statusRuns, 0) << "the epoch's reply is read, not queried again";
    EXPECT_THAT(session.requested, ElementsAre(statusPath));
}

// A reply from outside an epoch (a page-load row's status, a double's text) is
// parsed when first read; one that is not an object fails every reader alike.
TEST(ApiReaders, AnEpochHoldingAnUnreadableTextFailsEveryRead) {
    for (const std::string text : {"<html>", "[1]", R"({"status": {}} x)"}) {
        SCOPED_TRACE(text);
        RefType ref;
        ref.processingStuff.statusAction = cachedStatus;
        ref.otherStuff.sessionData.statusCache = std::make_shared<Cell<StatusMailbox>>(statusEpochWith(text));
        for (int read = 0; read < 2; ++read) {
            EXPECT_EQ(failureOf([&] { return getApiInfo(ref); }),
                      R"(InternalError "Error parsing API status reply: not a JSON object")");
            EXPECT_EQ(failureOf([&] { return getInventoryCounts(ref); }),
                      R"(InternalError "Error parsing API status reply: not a JSON object")");
        }
        EXPECT_EQ(getCachedStatus(ref).text(), text);
    }
}

TEST(GetInventoryCounts, GivesOnePairPerMemberInMemberOrder) {
    GameChannelSession session;
    const auto countsOf = [&](const std::string& inventory) {
        // The inventory is spliced in as raw text, so its member order and number spelling reach
        // the reader unchanged.
        session.statusReply->set(R"({"status": {}, "inventory": )" + inventory + "}");
        return getInventoryCounts(session.ref);
    };
    EXPECT_THAT(countsOf(R"({"1": 5, "25": "3"})"), ElementsAre(Pair(1, 5), Pair(25, 3)));
    // The ids come back as 900, 12, 450, so the result must stay a sequence; a map keyed by id
    // would reorder them.
    EXPECT_THAT(countsOf(R"({"900": 1, "12": 2, "450": 3})"), ElementsAre(Pair(900, 1), Pair(12, 2), Pair(450, 3)));
    // Counts are rounded like the numbers of the status: 2.6 gives 3.
    EXPECT_THAT(countsOf(R"({"7": 2.6})"), ElementsAre(Pair(7, 3)));
    EXPECT_THAT(countsOf("{}"), IsEmpty());
}

TEST(GetInventoryCounts, BadMembersFail) {
    GameChannelSession session;
    const auto failureFor = [&](const std::string& reply) {
        session.statusReply->set(reply);
        return failureOf([&] { return getInventoryCounts(session.ref); });
    };
    // Text that is not an integer, as a key or as a count, gives the read_e message. A wrong type
    // or range gives an InternalError naming the item. One bad member fails the whole call, so the
    // good pair before "abc" is not returned. Replies without a status member still get as far as
    // the inventory, so only that member is required here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"inventory": {"1": 5, "abc": 2}})",
         R"(user error (read_e error: for type Maybe Integer: ("abc",Nothing)))"},
        {R"({"inventory": {"1": "lots"}})", R"(user error (read_e error: for type Maybe Integer: ("lots",Nothing)))"},
        {R"({"inventory": {"1": true}})",
         R"(InternalError "Error parsing API inventory count of 1: neither a number nor a string")"},
        {R"({"inventory": {"1": 1e300}})",
         R"(InternalError "Error parsing API inventory count of 1: 1e+300 is out of range")"},
        {R"({"inventory": [1, 2]})", R"(InternalError "Error parsing API status reply: \"inventory\" is not an object")"},
        {R"({"status": {}})", R"(InternalError "Error parsing API status reply: no \"inventory\" member")"},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(failureFor(reply), expected);
    }
}

TEST(GetItemInfoObj, AsksForTheItemByItsDecimalIdAndGivesAnyJsonValue) {
    // Unlike the status query, an item reply may be any JSON value, so an array and a null are
    // accepted. The negative id shows that the sign is sent as part of the decimal text.
    const std::vector<std::tuple<std::int64_t, std::string, Json>> cases = {
        {42, R"({"name": "spoon", "descid": "123", "power": 5})",
         Json::parse(R"({"name": "spoon", "descid": "123", "power": 5})")},
        {-7, "[1, \"two\"]", Json::parse(R"([1, "two"])")},
        {0, "null", Json(nullptr)},
    };
    for (const auto& [id, body, expected] : cases) {
        SCOPED_TRACE(id);
        GameChannelSession session;
        // id = id makes an ordinary variable of the structured binding, which lambdas could not
        // capture before C++20.
        const Json value = session.run<Json>([&, id = id] { return getItemInfoObj(id, session.ref); }, {okReply(body)});
        EXPECT_EQ(value.dump(), expected.dump());
        EXPECT_THAT(session.requested, ElementsAre(itemPath + std::to_string(id)));
    }
}

TEST(GetItemInfoObj, ReplyThatIsNotJsonIsPrintedAndRaised) {
    GameChannelSession session;
    const ScopedOutputCapture output;
    const std::string body = "<html>No such item</html>";
    const std::string failure =
        failureOf([&] { return session.run<Json>([&] { return getItemInfoObj(42, session.ref); }, {okReply(body)}); });
    EXPECT_EQ(failure, "Error loading API, page returned: " + body);
    EXPECT_THAT(output.lines(), ElementsAre(apiDump("item", body)));
    EXPECT_THAT(session.requested, ElementsAre(itemPath + "42"));
}

// nested(3) is "[[[]]]": depth arrays, one inside the other, with the innermost one empty.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The JSON library copies an object's members when the object grows, and the
// copy recurses once per level: a reply nested a million levels deep crashed
// the process while it was parsed.
TEST(ApiReaders, RepliesNestedDeeperThanTheLimitAreNotReadAsJson) {
    const std::string deep = R"({"status": )" + nested(1'000'000) + R"(, "inventory": {}})";
    GameChannelSession session;
    const ScopedOutputCapture output;
    try {
        (void)session.run<std::string>([&] { return getStatus(session.ref).text(); }, {okReply(deep)});
        ADD_FAILURE() << "no failure";
    } catch (const ApiPageException& e) {
        EXPECT_EQ(e.pageText, deep);
    }
    try {
        (void)session.run<bool>([&] { return getItemInfoObj(1, session.ref).is_array(); },
                                {okReply(nested(1'000'000))});
        ADD_FAILURE() << "no failure";
    } catch (const ApiPageException& e) {
        EXPECT_EQ(e.pageText.size(), 2'000'000U);
    }
    EXPECT_EQ(output.lines().size(), 2U);

    session.statusReply->set(R"({"status": )" + nested(511) + R"(, "inventory": {}})");
    EXPECT_TRUE(getCharStatusObj(session.ref)->is_array()) << "512 levels in all are read";
    session.statusReply->set(R"({"status": )" + nested(512) + R"(, "inventory": {}})");
    EXPECT_EQ(failureOf([&] { return getCharStatusObj(session.ref); }),
              R"(InternalError "Error parsing API status reply: not a JSON object")");
    session.statusReply->set(R"({"status": {"name": "q\"\\)" + std::string(1000, '[') + R"("}, "inventory": {}})");
    EXPECT_EQ(getApiInfo(session.ref).characterName(), "q\"\\" + std::string(1000, '['))
        << "brackets in texts do not count";
}

}  // namespace
}  // namespace tarnwick
