#include "Qel/Printed.hpp"
#include "Qel/Clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

using namespace tarnwick;
using namespace std::string_literals;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

template <class T>
std::string shownAt(int prec, const T& value) {
    std::string out;
    showPrec(out, prec, value);
    return out;
}

struct TextCase {
    std::string value;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class PrintedText : public testing::TestWithParam<TextCase> {};

TEST_P(PrintedText, PrintsAndReadsBack) {
    EXPECT_EQ(printed(GetParam().value), GetParam().text);
    EXPECT_EQ(parsePrinted<std::string>(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, PrintedText,
    testing::Values(TextCase{"", R"("")"}, TextCase{"plain text", R"("plain text")"},
                    TextCase{"\"\\", R"("\"\\")"}, TextCase{"a\nb", R"("a\nb")"},
                    TextCase{"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
                    TextCase{"\0\x01\x06\x10\x1b\x1f"s, R"("\NUL\SOH\ACK\DLE\ESC\US")"},
                    TextCase{"\x0eH", R"("\SO\&H")"}, TextCase{"\x0eI", R"("\SOI")"},
                    TextCase{"\x7f", R"("\DEL")"}, TextCase{"\xe9" "1", R"("\233\&1")"},
                    TextCase{"\xe9x\xff", R"("\233x\255")"}, TextCase{"\x80\x81", R"("\128\129")"},
                    TextCase{"it's", R"("it's")"}));

TEST(PrintedTextParse, AcceptsTheOtherEscapesGapsAndCharacterLists) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\x41\x6a")", "Aj"},
        {R"("\o101")", "A"},
        {R"("\65\&5")", "A5"},
        {R"("\^A\^@\^_")", "\x01\0\x1f"s},
        {R"("\SOH")", "\x01"},
        {R"("\SO")", "\x0e"},
        {R"("\BEL\BS\HT\LF\VT\FF\CR\SP")", "\a\b\t\n\v\f\r "},
        {R"("\'")", "'"},
        {"\"a\\  \n\t \\b\"", "ab"},
        {"\"raw\ttab\"", "raw\ttab"},
        {R"(['a','b'])", "ab"},
        {R"([ 'a' , ('\n') , '"' , '\'' ])", "a\n\"'"},
        {"[]", ""},
        {R"((("x")))", "x"},
        {R"("\8217")", "\xe2\x80\x99"},
        {R"("\1114111")", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parsePrinted<std::string>(text), value) << text;
    }
}

TEST(PrintedTextParse, RejectsMalformedTexts) {
    for (const std::string text : {R"("open)", R"("\q")", R"("\^a")", R"("\")", R"("\x")", R"("\1114112")",
                                   R"("\99999999999999999999")", "\"gap \\  x\"", R"("a" )", R"(['ab'])",
                                   R"([''])", R"(['a',])", R"(['\&'])", "abc", R"("a""b")"}) {
        EXPECT_EQ(parsePrinted<std::string>(text), std::nullopt) << text;
    }
}

TEST(PrintedText, EveryTwoByteTextReadsBack) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string value{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(parsePrinted<std::string>(printed(value)), value) << printed(value);
        }
    }
}

TEST(PrintedInteger, NegativesTakeParenthesesInArgumentPosition) {
    EXPECT_EQ(printed(std::int64_t{0}), "0");
    EXPECT_EQ(printed(std::int64_t{42}), "42");
    EXPECT_EQ(printed(std::int64_t{-7}), "-7");
    EXPECT_EQ(shownAt(argPrec, std::int64_t{-7}), "(-7)");
    EXPECT_EQ(shownAt(argPrec, std::int64_t{7}), "7");
    EXPECT_EQ(printed(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(printed(std::vector<std::int64_t>{-1, 2}), "[-1,2]");
}

TEST(PrintedIntegerParse, AcceptsAndRejects) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"5", 5},
        {" 5", 5},
        {"\n\t5", 5},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E+3", std::nullopt},
        {"((5))", 5},
        {"( ( 5 ) )", 5},
        {"((5)", std::nullopt},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0o17", 15},
        {"0O17", 15},
        {"0x", std::nullopt},
        {"0o8", std::nullopt},
        {"007", 7},
        {"-5", -5},
        {"(-5)", -5},
        {"-0x10", -16},
        {"--5", std::nullopt},
        {"+5", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::nullopt},
        {"0x10000000000000000", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"x", std::nullopt},
        {"5x", std::nullopt},
        {"5 5", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parsePrinted<std::int64_t>(text), value) << '"' << text << '"';
    }
}

struct DoubleCase {
    double value;
    std::string text;
};

void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.text; }

class PrintedDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(PrintedDouble, PrintsShortestAndReadsBack) {
    const auto& [value, text] = GetParam();
    EXPECT_EQ(printed(value), text);
    const auto back = parsePrinted<double>(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, value);
    EXPECT_EQ(std::signbit(*back), std::signbit(value));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PrintedDouble,
    testing::Values(DoubleCase{1.0, "1.0"}, DoubleCase{0.5, "0.5"}, DoubleCase{1234567.0, "1234567.0"},
                    DoubleCase{9999999.0, "9999999.0"}, DoubleCase{1e7, "1.0e7"}, DoubleCase{12345678.9, "1.23456789e7"},
                    DoubleCase{0.1, "0.1"}, DoubleCase{0.09, "9.0e-2"}, DoubleCase{0.015, "1.5e-2"},
                    DoubleCase{0.01, "1.0e-2"}, DoubleCase{123.456, "123.456"}, DoubleCase{100.0, "100.0"},
                    DoubleCase{1.0 / 3, "0.3333333333333333"}, DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"},
                    DoubleCase{-2.5, "-2.5"}, DoubleCase{-1e-3, "-1.0e-3"}, DoubleCase{5e-324, "5.0e-324"},
                    DoubleCase{1.7976931348623157e308, "1.7976931348623157e308"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "Infinity"},
                    DoubleCase{-std::numeric_limits<double>::infinity(), "-Infinity"}));

TEST(PrintedDouble, NotANumberAndArgumentPosition) {
    EXPECT_EQ(printed(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_TRUE(std::isnan(parsePrinted<double>("NaN").value()));
    EXPECT_EQ(printed(std::optional<double>(-2.5)), "Just (-2.5)");
    EXPECT_EQ(printed(std::optional<double>(-0.0)), "Just (-0.0)");
    EXPECT_EQ(printed(std::optional<double>(-std::numeric_limits<double>::infinity())), "Just (-Infinity)");
    EXPECT_EQ(printed(std::optional<double>(std::numeric_limits<double>::quiet_NaN())), "Just NaN");
    EXPECT_EQ(printed(std::optional<double>(2.5)), "Just 2.5");
}

TEST(PrintedDoubleParse, AcceptsNumberFormsAndRejectsTheRest) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"5", 5.0},         {" -5", -5.0},      {"0x10", 16.0},     {"0o10", 8.0},       {"1.5e-2", 0.015},
        {"1.5E+2", 150.0},  {"2e3", 2000.0},    {"((0.5))", 0.5},   {"-Infinity", -inf}, {"1e400", inf},
        {"-1e400", -inf},   {"1e-400", 0.0},    {"0.0000001e-400", 0.0},
        {"1e99999999999999999999", inf},        {"1.", std::nullopt},
        {".5", std::nullopt}, {"1.5 ", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1e", std::nullopt}, {"Infinityx", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parsePrinted<double>(text), value) << text;
    }
    EXPECT_EQ(parsePrinted<std::optional<double>>("Just -1.5"), std::nullopt);
    EXPECT_EQ(parsePrinted<std::optional<double>>("Just (-1.5)"), std::optional<std::optional<double>>(-1.5));
}

TEST(PrintedDouble, ValuesAcrossTheRangeReadBack) {
    std::vector<double> values = {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(),
                                  0.1 + 0.2, 1e22, 1e23, 9007199254740993.0, 0.099999999999999992};
    for (double x = 1e-300; x < 1e300; x *= 7.3) {
        values.push_back(x);
        values.push_back(-x / 3);
    }
    for (const double x : values) {
        EXPECT_EQ(parsePrinted<double>(printed(x)), x) << printed(x);
    }
}

TEST(PrintedBool, PrintsAndParses) {
    EXPECT_EQ(printed(true), "True");
    EXPECT_EQ(printed(false), "False");
    EXPECT_EQ(parsePrinted<bool>(" (True)"), true);
    EXPECT_EQ(parsePrinted<bool>("False"), false);
    for (const char* text : {"true", "Truex", "True ", "1", "T"}) {
        EXPECT_EQ(parsePrinted<bool>(text), std::nullopt) << text;
    }
}

TEST(PrintedUri, HidesOnlyAPassword) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@host.invalid/p?q=1#f", "http://user:...@host.invalid/p?q=1#f"},
        {"http://user@host.invalid/", "http://user@host.invalid/"},
        {"http://user:@host.invalid/", "http://user:@host.invalid/"},
        {"http://host.invalid:8080/a%20b", "http://host.invalid:8080/a%20b"},
        {"/relative?x", "/relative?x"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(printed(Uri::parseReference(text).value()), shown);
    }
}

TEST(PrintedComposite, ExactTexts) {
    EXPECT_EQ(printed(Pairs{{"a", "b"}, {"c", "d"}}), R"([("a","b"),("c","d")])");
    EXPECT_EQ(printed(std::vector<std::string>{}), "[]");
    EXPECT_EQ(printed(std::optional<std::int64_t>{}), "Nothing");
    EXPECT_EQ(printed(std::optional<std::int64_t>(-3)), "Just (-3)");
    EXPECT_EQ(printed(std::optional<std::string>("x")), R"(Just "x")");
    EXPECT_EQ(printed(std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>(1))), "Just (Just 1)");
    EXPECT_EQ(printed(std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>())), "Just Nothing");
    EXPECT_EQ(printed(std::map<std::string, std::string>{}), "fromList []");
    std::map<std::string, std::int64_t> twoEntries;
    twoEntries["b"] = 2;
    twoEntries["a"] = -1;
    EXPECT_EQ(printed(twoEntries), R"(fromList [("a",-1),("b",2)])");
    EXPECT_EQ(printed(std::map<std::string, std::int64_t>{{"ab", 1}, {"\xe9", 2}, {"a", 3}, {"z", 4}}),
              R"(fromList [("a",3),("ab",1),("z",4),("\233",2)])");
    EXPECT_EQ(printed(std::optional<std::map<std::string, std::int64_t>>(std::map<std::string, std::int64_t>{})),
              "Just (fromList [])");
    EXPECT_EQ(printed(std::tuple<std::int64_t, std::string, bool>(1, "x", true)), R"((1,"x",True))");
    EXPECT_EQ(printed(std::pair<std::string, std::optional<Pairs>>("k", Pairs{{"a", "b"}})),
              R"(("k",Just [("a","b")]))");
}

TEST(PrintedComposite, ConstructorsAndRecords) {
    std::string out;
    showConstructor(out, 0, "Point", std::int64_t{-1}, std::string("x"), std::optional<std::int64_t>(2));
    EXPECT_EQ(out, R"(Point (-1) "x" (Just 2))");
    out.clear();
    showConstructor(out, argPrec, "Point", std::int64_t{1});
    EXPECT_EQ(out, "(Point 1)");
    out.clear();
    showConstructor(out, argPrec, "Empty");
    EXPECT_EQ(out, "Empty");
    out.clear();
    showRecord(out, 0, "R", {{"a", "1"}, {"b", R"("x")"}});
    EXPECT_EQ(out, R"(R {a = 1, b = "x"})");
    out.clear();
    showRecord(out, argPrec, "R", {{"a", "1"}});
    EXPECT_EQ(out, "(R {a = 1})");
}

TEST(PrintedCompositeParse, OptionalsTakeTheirArgumentInArgumentPosition) {
    using MaybeInt = std::optional<std::int64_t>;
    const std::vector<std::pair<std::string, std::optional<MaybeInt>>> cases = {
        {"Nothing", MaybeInt{}},   {"(Nothing)", MaybeInt{}},     {"Just 5", MaybeInt(5)},
        {"Just (-5)", MaybeInt(-5)}, {"Just(5)", MaybeInt(5)},    {"(Just 5)", MaybeInt(5)},
        {"Just ((5))", MaybeInt(5)}, {"Just -5", std::nullopt},   {"Just5", std::nullopt},
        {"Just", std::nullopt},     {"Nothing 5", std::nullopt},  {"just 5", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parsePrinted<MaybeInt>(text), value) << text;
    }
    using MaybeMaybe = std::optional<MaybeInt>;
    EXPECT_EQ(parsePrinted<MaybeMaybe>("Just (Just 5)"), std::optional<MaybeMaybe>(MaybeMaybe(MaybeInt(5))));
    EXPECT_EQ(parsePrinted<MaybeMaybe>("Just Nothing"), std::optional<MaybeMaybe>(MaybeMaybe(MaybeInt())));
    EXPECT_EQ(parsePrinted<MaybeMaybe>("Just Just 5"), std::nullopt);
}

TEST(PrintedCompositeParse, ListsTuplesAndMaps) {
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(parsePrinted<std::vector<std::int64_t>>(" [ 1 , -2 ,(3) ]"), (std::vector<std::int64_t>{1, -2, 3}));
    EXPECT_EQ(parsePrinted<std::vector<std::int64_t>>("[ ]"), std::vector<std::int64_t>{});
    EXPECT_EQ(parsePrinted<std::vector<std::int64_t>>("([1])"), std::vector<std::int64_t>{1});
    EXPECT_EQ(parsePrinted<std::vector<std::int64_t>>("[1,]"), std::nullopt);
    EXPECT_EQ(parsePrinted<std::vector<std::int64_t>>("[1 2]"), std::nullopt);
    EXPECT_EQ(parsePrinted<std::vector<std::int64_t>>("[1"), std::nullopt);
    EXPECT_EQ(parsePrinted<Pairs>(R"([("a","b"),( "c" , ['d'] )])"), (Pairs{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(parsePrinted<Pairs>(R"([(("a","b"))])"), (Pairs{{"a", "b"}}));
    EXPECT_EQ(parsePrinted<Pairs>(R"([("a","b","c")])"), std::nullopt);
    EXPECT_EQ((parsePrinted<std::tuple<std::int64_t, std::string, bool>>(R"((1,"x",True))")),
              (std::tuple<std::int64_t, std::string, bool>(1, "x", true)));
    EXPECT_EQ((parsePrinted<std::tuple<std::int64_t, std::string, bool>>(R"((1,"x"))")), std::nullopt);
    EXPECT_EQ((parsePrinted<std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>>("(((1,2)),(3))")),
              (std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>({1, 2}, 3)));

    EXPECT_EQ(parsePrinted<Map>(R"(fromList [("a","1"),("b","x"),("a","2")])"), (Map{{"a", "2"}, {"b", "x"}}));
    EXPECT_EQ(parsePrinted<Map>("fromList []"), Map{});
    EXPECT_EQ(parsePrinted<Map>("(fromList [])"), Map{});
    EXPECT_EQ(parsePrinted<Map>("fromList[]"), Map{});
    EXPECT_EQ(parsePrinted<Map>("fromlist []"), std::nullopt);
    EXPECT_EQ(parsePrinted<Map>("fromList"), std::nullopt);
    EXPECT_EQ(parsePrinted<std::optional<Map>>("Just fromList []"), std::nullopt);
    EXPECT_EQ(parsePrinted<std::optional<Map>>("Just (fromList [])"), std::optional<std::optional<Map>>(Map{}));
}

TEST(PrintedTime, UtcTimes) {
    EXPECT_EQ(printed(UtcTime{0}), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(printed(UtcTime{1'700'000'000'000'000'000}), "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(printed(UtcTime{1'500'000'000}), "1970-01-01 00:00:01.5 UTC");
    EXPECT_EQ(printed(UtcTime{1'700'000'000'123'456'789}), "2023-11-14 22:13:20.123456789 UTC");
    EXPECT_EQ(printed(UtcTime{1'700'000'000'000'001'000}), "2023-11-14 22:13:20.000001 UTC");
    EXPECT_EQ(printed(UtcTime{-1}), "1969-12-31 23:59:59.999999999 UTC");
    EXPECT_EQ(printed(std::optional<UtcTime>(UtcTime{0})), "Just 1970-01-01 00:00:00 UTC");
}

// The calendar is computed without the C library: it agrees with gmtime_r at
// the ends of the range, around leap days and at random instants.
TEST(PrintedTime, TheUtcCalendarAgreesWithTheCLibrary) {
    std::vector<std::int64_t> seconds{std::numeric_limits<std::int64_t>::min() / 1'000'000'000 + 1,
                                      std::numeric_limits<std::int64_t>::max() / 1'000'000'000,
                                      -1, 0, 951'782'400, 951'868'799, 4'107'542'400, -2'203'891'200};
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        seconds.push_back(static_cast<std::int64_t>(random() % 18'000'000'000ULL) - 9'000'000'000);
    }
    for (const std::int64_t s : seconds) {
        const auto t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        const ZonedTime z = utcCalendar(UtcTime{s * 1'000'000'000 + 5});
        EXPECT_EQ(std::vector<int>({z.year, z.month, z.day, z.hour, z.minute, z.second}),
                  std::vector<int>({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}))
            << s;
        EXPECT_EQ(z.nanos, 5);
    }
}

TEST(PrintedTime, ZonedTimes) {
    ZonedTime t{2024, 3, 9, 7, 5, 3, 250'000'000, 60, "CET"};
    EXPECT_EQ(printed(t), "2024-03-09 07:05:03.25 CET");
    t.zoneAbbreviation.clear();
    EXPECT_EQ(printed(t), "2024-03-09 07:05:03.25 +0100");
    t.offsetMinutes = -330;
    t.nanos = 0;
    EXPECT_EQ(printed(t), "2024-03-09 07:05:03 -0530");
    t.offsetMinutes = 0;
    EXPECT_EQ(printed(t), "2024-03-09 07:05:03 +0000");
}

TEST(PrintedTimeParse, AcceptsThePrintedFormsOfRealTimes) {
    EXPECT_EQ(parsePrinted<UtcTime>("2023-11-14 22:13:20.123456789 UTC"), UtcTime{1'700'000'000'123'456'789});
    EXPECT_EQ(parsePrinted<UtcTime>(" (1970-01-01 00:00:00.5 UTC)"), UtcTime{500'000'000});
    EXPECT_EQ(parsePrinted<UtcTime>("1970-01-01 00:00:00.123456789999 UTC"), UtcTime{123'456'789});
    for (const char* text : {"2023-02-29 00:00:00 UTC", "2023-01-01 24:00:00 UTC", "2023-01-01 00:60:00 UTC",
                             "2023-13-01 00:00:00 UTC", "2023-1-01 00:00:00 UTC", "2023-01-01 00:00:00 CET",
                             "2023-01-01 00:00:00 +0000", "2023-01-01 00:00:00", "2023-01-01 00:00:00 UTC ",
                             "2023-01-01 00:00:00. UTC", "2023-01-0100:00:00 UTC", "9999-01-01 00:00:00 UTC",
                             "99999-01-01 00:00:00 UTC"}) {
        EXPECT_EQ(parsePrinted<UtcTime>(text), std::nullopt) << text;
    }
    EXPECT_EQ(parsePrinted<ZonedTime>("2024-03-09 07:05:03.25 +0100"),
              (ZonedTime{2024, 3, 9, 7, 5, 3, 250'000'000, 60, ""}));
    EXPECT_EQ(parsePrinted<ZonedTime>("2024-03-09 07:05:03 -0530"), (ZonedTime{2024, 3, 9, 7, 5, 3, 0, -330, ""}));
    EXPECT_EQ(parsePrinted<ZonedTime>("2024-03-09 07:05:03 EST"), (ZonedTime{2024, 3, 9, 7, 5, 3, 0, -300, "EST"}));
    EXPECT_EQ(parsePrinted<ZonedTime>("2024-03-09 07:05:03 CET"), (ZonedTime{2024, 3, 9, 7, 5, 3, 0, 0, "CET"}));
    EXPECT_EQ(parsePrinted<ZonedTime>("2024-03-09 07:05:03 +04"), (ZonedTime{2024, 3, 9, 7, 5, 3, 0, 240, "+04"}));
    for (const char* text : {"2024-03-09 07:05:03 +010", "2024-03-09 07:05:03 +0160", "2024-03-09 07:05:03 ",
                             "2024-03-09 07:05:03 CET5", "2024-03-09 07:05:03 +", "2024-02-30 07:05:03 CET"}) {
        EXPECT_EQ(parsePrinted<ZonedTime>(text), std::nullopt) << text;
    }
}

TEST(PrintedRoundTrip, EveryKindReadsBackItsPrintedText) {
    const auto expectRoundTrip = [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        EXPECT_EQ(parsePrinted<T>(printed(value)), std::optional<T>(value)) << printed(value);
    };
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{123456789},
                                 std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        expectRoundTrip(n);
        expectRoundTrip(std::optional<std::int64_t>(n));
        expectRoundTrip(std::vector<std::optional<std::int64_t>>{n, std::nullopt, n});
    }
    for (const UtcTime t : {UtcTime{0}, UtcTime{-1}, UtcTime{1'700'000'000'123'456'789}, UtcTime{1'000},
                            UtcTime{std::numeric_limits<std::int64_t>::min()},
                            UtcTime{std::numeric_limits<std::int64_t>::max()}}) {
        expectRoundTrip(t);
        expectRoundTrip(std::pair<std::string, UtcTime>("tarnwick/3.0", t));
    }
    for (const ZonedTime& t : {ZonedTime{2024, 3, 9, 7, 5, 3, 250'000'000, 60, ""}, ZonedTime{1, 1, 1, 0, 0, 0, 1, -59, ""},
                               ZonedTime{-44, 3, 15, 12, 0, 60, 0, 0, "UTC"}, ZonedTime{2000, 2, 29, 23, 59, 59, 0, -240, "EDT"},
                               ZonedTime{2024, 6, 1, 1, 2, 3, 0, 240, "+04"}}) {
        expectRoundTrip(t);
    }
    expectRoundTrip(true);
    expectRoundTrip(std::vector<bool>{true, false});
    expectRoundTrip(std::string("\x0e" "H\"\\\xff" "9\n"));
    expectRoundTrip(std::vector<std::string>{"", "a", "[1]"});
    expectRoundTrip(std::vector<Pairs>{{{"id", "1"}, {"name", "\xe9t\xe9"}}, {}});
    expectRoundTrip(std::vector<std::pair<std::string, Pairs>>{{"k", {{"a", printed(Pairs{{"x", "y"}})}}}});
    expectRoundTrip(std::map<std::string, std::string>{{"", "\x7f"}, {"b", "c"}});
    expectRoundTrip(std::optional<std::map<std::string, std::int64_t>>(std::map<std::string, std::int64_t>{{"a", -1}}));
    expectRoundTrip(std::optional<Pairs>{});
    expectRoundTrip(std::map<std::int64_t, std::optional<double>>{{-1, -0.5}, {2, std::nullopt}});
    expectRoundTrip(std::tuple<std::int64_t, double, std::string>(-1, -1e-9, "\x01"));
    expectRoundTrip(std::vector<std::pair<std::string, std::map<std::string, std::string>>>{{"a", {{"b", "c"}}}});
    expectRoundTrip(std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>(-4)));
}

TEST(PrintedParse, DeepNestingFailsWithoutExhaustingTheStack) {
    const auto nested = [](std::size_t depth, std::string_view core) {
        return std::string(depth, '(') + std::string(core) + std::string(depth, ')');
    };
    EXPECT_EQ(parsePrinted<std::int64_t>(nested(50, "5")), 5);
    EXPECT_EQ(parsePrinted<std::int64_t>(nested(100000, "5")), std::nullopt);
    EXPECT_EQ(parsePrinted<std::string>("[" + nested(100000, "'a'") + "]"), std::nullopt);
    EXPECT_EQ(parsePrinted<std::vector<std::vector<std::int64_t>>>(std::string(100000, '[')), std::nullopt);
    EXPECT_EQ((parsePrinted<std::pair<std::pair<std::int64_t, std::int64_t>, std::int64_t>>(std::string(5000, '('))),
              std::nullopt);
}

TEST(PrintedTypeName, NamesAsMessagesShowThem) {
    EXPECT_EQ(printedTypeName<std::int64_t>(), "Integer");
    EXPECT_EQ(printedTypeName<double>(), "Double");
    EXPECT_EQ(printedTypeName<bool>(), "Bool");
    EXPECT_EQ(printedTypeName<std::string>(), "[Char]");
    EXPECT_EQ(printedTypeName<std::vector<std::int64_t>>(), "[Integer]");
    EXPECT_EQ(printedTypeName<std::optional<std::int64_t>>(), "Maybe Integer");
    EXPECT_EQ(printedTypeName<std::optional<std::optional<std::string>>>(), "Maybe (Maybe [Char])");
    EXPECT_EQ((printedTypeName<std::pair<std::int64_t, std::string>>()), "(Integer,[Char])");
    EXPECT_EQ((printedTypeName<std::tuple<std::int64_t, bool, double>>()), "(Integer,Bool,Double)");
    EXPECT_EQ((printedTypeName<std::map<std::string, std::string>>()), "Map [Char] [Char]");
    EXPECT_EQ((printedTypeName<std::map<std::string, std::optional<std::int64_t>>>()),
              "Map [Char] (Maybe Integer)");
    EXPECT_EQ((printedTypeName<std::optional<std::map<std::string, std::string>>>()), "Maybe (Map [Char] [Char])");
    EXPECT_EQ(printedTypeName<UtcTime>(), "UTCTime");
    EXPECT_EQ(printedTypeName<ZonedTime>(), "ZonedTime");
}

}  // namespace
