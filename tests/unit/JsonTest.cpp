/*
 * Checks parseJson and its json_detail helpers with fixed texts and with random ones compared
 * against the JSON library's own parser. TextMaker grows a text by mutual recursion between value
 * and list, drawing its choices from one seeded engine. The random tests feed each text to
 * readPlainJson, which may decline by returning an empty optional but must match the library when
 * it does answer. sameDocument is the judge there, since the library's own equality is too
 * lenient. The remaining tests pin the nesting limit, repeated members and number kinds.
 */
#include "Qel/Json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tarnwick;

TEST(ParseJson, ReadsOneValueAndKeepsMemberOrder) {
    const auto value = parseJson(R"({"b":1,"a":[true,null,"x"]})");
    ASSERT_TRUE(value.has_value());
    // Comparing the dumped text also checks order: a reader that sorted its members would put "a"
    // before "b" and fail here.
    EXPECT_EQ(value->dump(), R"({"b":1,"a":[true,null,"x"]})");
    EXPECT_FALSE(parseJson("{} {}").has_value());
    EXPECT_FALSE(parseJson("<html>").has_value());
}

TEST(ParseJson, RefusesNestingBeyondTheLimitButNotBracketsInsideStrings) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parseJson(nested(maxJsonDepth)).has_value());
    EXPECT_FALSE(parseJson(nested(maxJsonDepth + 1)).has_value());
    // Without a depth limit, a reader that recurses once per bracket could run out of stack on a
    // million levels.
    EXPECT_FALSE(parseJson(nested(1'000'000)).has_value());
    // The text is one array holding one string. The escaped quote near its end must not be taken
    // for the end of the string, or the brace after it would count as nesting.
    const std::string brackets = "[\"" + std::string(2000, '[') + "\\\"{\"]";
    EXPECT_TRUE(parseJson(brackets).has_value());
}

namespace {

// Equal documents with equal kinds of value: the library calls 5 and 5u equal.
bool sameDocument(const Json& a, const Json& b) {
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        auto left = a.items().begin();
        auto right = b.items().begin();
        // Walking both in step makes member order count: {"a":1,"b":2} differs from {"b":2,"a":1}.
        // The size check above keeps the right iterator from running past its end.
        for (; left != a.items().end(); ++left, ++right) {
            if (left.key() != right.key() || !sameDocument(left.value(), right.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameDocument(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Random texts, mostly JSON of the kinds the fast reading takes, some not.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : random_(seed) {}

    std::string value(int depth) {
        // Containers are cases 5 and up, so from depth 5 on a value is a scalar and the recursion
        // ends. A text therefore nests at most five containers, at depths 0 to 4.
        switch (pick(depth > 4 ? 5 : 7)) {
            case 0:
                return string();
            case 1:
                return number();
            case 2:
                return std::vector<std::string>{"true", "false", "null", "tru", "nul"}[pick(5)];
            case 3:
                return number();
            case 4:
                return string();
            case 5:
                return "[" + blanks() + list(depth, false) + "]";
            default:
                return "{" + blanks() + list(depth, true) + "}";
        }
    }

private:
    // n must be at least 1, because n - 1 would wrap around for zero.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }

    // Form feed is not JSON whitespace, so that choice spoils the text on purpose.
    std::string blanks() { return std::vector<std::string>{"", "", " ", "\n\t", "\r ", "\f"}[pick(6)]; }

    std::string string() {
        static const std::vector<std::string> pieces{"a", "name", " ", "Wanderer", "\\\"", "\\u00e9", "\xc3\xa9",
                                                     "\\n", "\x01", "/", "\xff", "12"};
        std::string text = "\"";
        for (unsigned n = pick(4); n > 0; --n) {
            // Two draws in three stay within the first four pieces, which are plain ASCII. The
            // others may bring escapes, a raw control character or the byte 0xff, which is not
            // valid UTF-8.
            text += pieces[pick(pick(3) == 0 ? 12 : 4)];
        }
        return text + "\"";
    }

    std::string number() {
        static const std::vector<std::string> numbers{"0",  "7",   "-3",    "42",  "-0",  "007", "1.5", "2e3",
                                                      "-",  "1E2", "99999999999999999999", "123456789012345678",
                                                      "-123456789012345678", "1234567890123456789"};
        return numbers[pick(numbers.size())];
    }

    std::string list(int depth, bool members) {
        std::string text;
        // "a" is listed twice to make repeated members more likely, and the bare 1 is not a legal
        // key.
        static const std::vector<std::string> keys{"\"a\"", "\"b\"", "\"a\"", "\"status\"", "\"\"", "1"};
        for (unsigned n = pick(5), i = 0; i < n; ++i) {
            if (i > 0) {
                text += pick(20) == 0 ? "" : ",";
            }
            text += blanks();
            if (members) {
                text += keys[pick(keys.size())] + blanks() + (pick(30) == 0 ? "" : ":") + blanks();
            }
            text += value(depth + 1) + blanks();
        }
        // The stray comma can also follow an empty list, giving "[,]".
        return text + (pick(25) == 0 ? "," : "");
    }

    std::mt19937 random_;
};

}  // namespace

TEST(ParseJson, TheFastReadingBuildsWhatTheLibraryBuildsOrLeavesTheTextToIt) {
    TextMaker maker(20261231);
    int read = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = maker.value(0);
        // With false as the last argument a failed parse yields a discarded value instead of
        // throwing.
        const Json library = Json::parse(text, nullptr, false);
        const std::optional<Json> plain = json_detail::readPlainJson(text);
        if (plain) {
            ++read;
            ASSERT_FALSE(library.is_discarded()) << text;
            ASSERT_TRUE(sameDocument(*plain, library)) << text;
        }
        const std::optional<Json> parsed = parseJson(text);
        // parseJson must accept exactly what the library accepts, including texts the fast reading
        // declines. This equality needs maxJsonDepth to be no lower than the five levels TextMaker
        // can produce.
        ASSERT_EQ(parsed.has_value(), !library.is_discarded()) << text;
        if (parsed) {
            ASSERT_TRUE(sameDocument(*parsed, library)) << text;
        }
    }
    EXPECT_GT(read, 5000);  // the generator does reach the fast reading
}

TEST(ParseJson, AMemberOfAPlainObjectIsReadFromItsTextAsTheDocumentHasIt) {
    TextMaker maker(20261230);
    int objects = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = maker.value(0);
        const std::optional<Json> plain = json_detail::readPlainJson(text);
        ASSERT_EQ(json_detail::isPlainJsonObject(text), plain && plain->is_object()) << text;
        if (!json_detail::isPlainJsonObject(text)) {
            continue;
        }
        ++objects;
        // The generator can produce the empty key but never "absent", so both a legal odd name and
        // a sure miss are tried.
        for (const char* key : {"a", "b", "status", "", "absent"}) {
            const std::optional<std::string_view> member = json_detail::plainMemberText(text, key);
            ASSERT_EQ(member.has_value(), plain->contains(key)) << text << " " << key;
            if (member) {
                const std::optional<Json> value = json_detail::readPlainJson(*member);
                // For a repeated key the text found must be that of the last value: {"a":1,"a":2}
                // has to give 2. Indexing the const document needs the key to exist, which the
                // assertion above has established.
                ASSERT_TRUE(value && sameDocument(*value, (*plain)[key])) << text << " " << key;
            }
        }
    }
    EXPECT_GT(objects, 300);  // the generator does make plain objects
}

TEST(ParseJson, ThePlainCheckRefusesTheNestingThatParsingRefuses) {
    for (const int depth : {maxJsonDepth - 1, maxJsonDepth, maxJsonDepth + 1}) {
        for (const std::string inner : {"", "1"}) {
            // The enclosing object counts as one level, so depth - 1 arrays make depth levels in
            // all. The innermost array is tried both empty and holding a number, as a scalar must
            // not add a level.
            const std::string nested = std::string(static_cast<std::size_t>(depth - 1), '[') + inner +
                                       std::string(static_cast<std::size_t>(depth - 1), ']');
            const std::string text = "{\"a\":" + nested + "}";
            SCOPED_TRACE(std::to_string(depth) + " levels, innermost " + (inner.empty() ? "empty" : inner));
            EXPECT_EQ(parseJson(text).has_value(), depth <= maxJsonDepth);
            EXPECT_EQ(json_detail::isPlainJsonObject(text), depth <= maxJsonDepth);
            EXPECT_EQ(json_detail::readPlainJson(text).has_value(), depth <= maxJsonDepth);
        }
    }
}

TEST(ParseJson, TheFastReadingKeepsTheFirstPlaceAndLastValueOfARepeatedMemberAndTheKindsOfNumbers) {
    const std::optional<Json> value = json_detail::readPlainJson(R"( {"b":1,"a":-2,"b":"x","c":[0,18446]} )");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), R"({"b":"x","a":-2,"c":[0,18446]})");
    // is_number_integer is also true for unsigned values, so the second test is what shows that -2
    // was stored as signed.
    EXPECT_TRUE((*value)["a"].is_number_integer() && !(*value)["a"].is_number_unsigned());
    EXPECT_TRUE((*value)["c"][1].is_number_unsigned());
    // An empty result does not mean invalid JSON: [1.0], the escaped newline, the non-ASCII letter
    // and [-0] are all legal, yet the fast reading declines them. [01], the trailing comma and the
    // empty text are not JSON at all.
    for (const char* given : {"\xef\xbb\xbf{}", "[1.0]", "[\"\\n\"]", "[\"\xc3\xa9\"]", "[-0]", "[01]", "{\"a\":1,}", ""}) {
        EXPECT_FALSE(json_detail::readPlainJson(given).has_value()) << given;
    }
}
