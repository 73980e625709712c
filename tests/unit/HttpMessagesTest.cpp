/*
 * Checks header handling and error printing on plain values, without a connection. Header names
 * are brought to a standard form, which both the lookup and the line parser rely on, and parsed
 * lines end up as an ordered list that may repeat a name. Read errors are printed in three
 * settings: alone, inside an optional, and as a failed read.
 */
#include "Qel/HttpLowlevel/Messages.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace tarnwick;

namespace {

TEST(HeaderNames, StandardNamesTakeTheirFormInAnyCaseOthersStay) {
    // The whole name has to match apart from case: "Host " with its blank is not recognised and
    // comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"content-length", "Content-Length"}, {"SET-COOKIE", "Set-Cookie"}, {"www-authenticate", "WWW-Authenticate"},
        {"te", "TE"},                         {"etag", "ETag"},             {"last-modified", "Last-Modified"},
        {"x-custom-Name", "x-custom-Name"},   {"Host ", "Host "},           {"", ""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(standardHeaderName(name), expected) << name;
    }
}

TEST(FindHeader, TakesTheFirstOfThatName) {
    const Headers headers = {{"X-Other", "0"}, {"Cookie", "first"}, {"Cookie", "second"}, {"x-mine", "m"}};
    EXPECT_EQ(findHeader(headers, "Cookie"), "first");
    // The name asked for is standardised, the stored ones are not. So "cookie" finds "Cookie",
    // while "X-Mine" stays as it is and misses "x-mine".
    EXPECT_EQ(findHeader(headers, "cookie"), "first");
    EXPECT_EQ(findHeader(headers, "x-mine"), "m");
    EXPECT_EQ(findHeader(headers, "X-Mine"), std::nullopt);
    EXPECT_EQ(findHeader(headers, "Location"), std::nullopt);
}

TEST(ParseHeaderLines, FollowsTheFieldSyntax) {
    // Tabs within a value turn into blanks too, so "in\tside" becomes "in side". The final blank
    // line adds nothing.
    EXPECT_EQ(parseHeaderLines({"content-type:text/html\r\n", "X-Fold: a\r\n", " b \r\n", "\t\tc\r\n",
                                "no colon here\r\n", "X-Empty:\r\n", "Location:  http://h/p?q=a:b \t\r\n",
                                "X-Tab:\tin\tside\r\n", "\r\n"}),
              (Headers{{"Content-Type", "text/html"},
                       {"X-Fold", "a b c"},
                       {"X-Empty", ""},
                       {"Location", "http://h/p?q=a:b"},
                       {"X-Tab", "in side"}}));
    EXPECT_EQ(parseHeaderLines({"X-A: 1\n", " 2\n", "Host: h"}), (Headers{{"X-A", "1 2"}, {"Host", "h"}}));
    // Leading white space decides before the colon does, so this line continues X-A instead of
    // starting a Host header.
    EXPECT_EQ(parseHeaderLines({"X-A: 1\r\n", " Host: h\r\n"}), (Headers{{"X-A", "1 Host: h"}}));
    EXPECT_EQ(parseHeaderLines({}), Headers{});
}

TEST(ReadError, PrintedForms) {
    const ReadError closed{ReadError::Kind::Closed, ""};
    const ReadError reset{ReadError::Kind::Reset, ""};
    const ReadError parse{ReadError::Kind::Parse, "bad \"line\"\r\n"};
    const ReadError misc{ReadError::Kind::Misc, "Connection timed out"};

    EXPECT_EQ(printed(closed), "ErrorClosed");
    EXPECT_EQ(printed(reset), "ErrorReset");
    EXPECT_EQ(printed(parse), R"(ErrorParse "bad \"line\"\r\n")");
    EXPECT_EQ(printed(misc), R"(ErrorMisc "Connection timed out")");

    // Nested forms get parentheses only when they carry a message; the bare ErrorClosed and
    // ErrorReset need none.
    EXPECT_EQ(printed(std::optional{closed}), "Just ErrorClosed");
    EXPECT_EQ(printed(std::optional{reset}), "Just ErrorReset");
    EXPECT_EQ(printed(std::optional{parse}), R"(Just (ErrorParse "bad \"line\"\r\n"))");
    EXPECT_EQ(printed(std::optional{misc}), R"(Just (ErrorMisc "Connection timed out"))");

    EXPECT_EQ(printedFailedRead(closed), "Left ErrorClosed");
    EXPECT_EQ(printedFailedRead(reset), "Left ErrorReset");
    EXPECT_EQ(printedFailedRead(parse), R"(Left (ErrorParse "bad \"line\"\r\n"))");
    EXPECT_EQ(printedFailedRead(misc), R"(Left (ErrorMisc "Connection timed out"))");
}

}  // namespace
