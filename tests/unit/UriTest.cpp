#include "Qel/Uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Qel/Printed.hpp"

using namespace tarnwick;

namespace {

// ADD_FAILURE is not fatal, so the caller goes on with a default Uri and its later checks may fail
// too. The early return matters because dereferencing an empty optional would be undefined
// behaviour.
Uri parsed(std::string_view text) {
    auto uri = Uri::parseReference(text);
    if (!uri) {
        ADD_FAILURE() << "does not parse: " << text;
        return {};
    }
    return *uri;
}

// Each reference resolves against the base to the expected text, and to the
// same components as that text parsed.
void expectResolutions(const Uri& base, const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [reference, expected] : cases) {
        const auto resolved = parsed(reference).resolvedAgainst(base);
        ASSERT_TRUE(resolved.has_value()) << reference;
        EXPECT_EQ(resolved->text(), expected) << reference;
        EXPECT_EQ(*resolved, parsed(expected)) << reference;
    }
}

}  // namespace

// The examples of RFC 3986 section 5.4, normal and abnormal.
TEST(Uri, ResolvesTheReferenceExamplesOfRfc3986) {
    const Uri base = parsed("http://a/b/c/d;p?q");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    expectResolutions(base, cases);
}

TEST(Uri, ResolvesAgainstABaseWithoutPathAndKeepsTheBaseAuthority) {
    // The base has an authority but an empty path, so the merged path needs a slash put in front:
    // login.php becomes /login.php. User info and port come from the base unchanged.
    EXPECT_EQ(parsed("login.php?x=1").resolvedAgainst(parsed("http://u:pw@h:81"))->text(),
              "http://u:pw@h:81/login.php?x=1");
    // A base without a scheme cannot be resolved against, which gives no value instead of a
    // relative result.
    EXPECT_EQ(parsed("/g").resolvedAgainst(parsed("/relative/base")), std::nullopt);
}

// References by absolute path, as pages are asked for, resolve to the base's
// scheme and authority with their own path, query and fragment; dot segments
// are removed, and percent-encoded ones are left as they are.
TEST(Uri, ResolvesReferencesByAbsolutePathAgainstTheGameServer) {
    const Uri base = parsed("http://u:pw@127.0.0.1:8080/base/page.php?old=1#old");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/main.php", "http://u:pw@127.0.0.1:8080/main.php"},
        {"/api.php?what=status&for=x", "http://u:pw@127.0.0.1:8080/api.php?what=status&for=x"},
        {"/fight.php?", "http://u:pw@127.0.0.1:8080/fight.php?"},
        {"/a.php#top", "http://u:pw@127.0.0.1:8080/a.php#top"},
        {"/", "http://u:pw@127.0.0.1:8080/"},
        {"/a/./b/../c.php?x=/../y", "http://u:pw@127.0.0.1:8080/a/c.php?x=/../y"},
        {"/a/.", "http://u:pw@127.0.0.1:8080/a/"},
        {"/a/%2E%2E/b", "http://u:pw@127.0.0.1:8080/a/%2E%2E/b"},
        {"/.hidden/..x/x..", "http://u:pw@127.0.0.1:8080/.hidden/..x/x.."},
    };
    expectResolutions(base, cases);
}

TEST(Uri, KeepsComponentsWithTheirDelimiters) {
    const Uri uri = parsed("http://user:pw@host.example:8080/p/a?q=1&r#frag");
    // The colon belongs to the scheme, as '@' does to the user info, ':' to the port, '?' to the
    // query and '#' to the fragment. Code that needs the bare values has to strip them or use
    // hostName() and portNumber().
    EXPECT_EQ(uri.scheme, "http:");
    ASSERT_TRUE(uri.authority.has_value());
    EXPECT_EQ(uri.authority->userInfo, "user:pw@");
    EXPECT_EQ(uri.authority->host, "host.example");
    EXPECT_EQ(uri.authority->port, ":8080");
    EXPECT_EQ(uri.path, "/p/a");
    EXPECT_EQ(uri.query, "?q=1&r");
    EXPECT_EQ(uri.fragment, "#frag");
    EXPECT_EQ(uri.hostName(), "host.example");
    EXPECT_EQ(uri.portNumber(), 8080);
    EXPECT_TRUE(uri.isAbsolute());

    const Uri relative = parsed("/a?");
    EXPECT_EQ(relative.scheme, "");
    EXPECT_FALSE(relative.authority.has_value());
    EXPECT_EQ(relative.path, "/a");
    // A bare question mark leaves "?" in the field, which keeps an empty query apart from an
    // absent one.
    EXPECT_EQ(relative.query, "?");
    EXPECT_FALSE(relative.isAbsolute());

    // Without "//" after the scheme there is no authority, so the '@' is ordinary path text.
    const Uri mail = parsed("mailto:x@y");
    EXPECT_FALSE(mail.authority.has_value());
    EXPECT_EQ(mail.path, "x@y");
}

TEST(Uri, HostAndPortForms) {
    struct Case {
        std::string text;
        std::string host;
        std::string hostName;
        std::optional<int> port;
    };
    // Brackets stay in the host field and are dropped by hostName(). A port that is empty or above
    // 65535 still parses but gives no number, while 0 and 65535 are both accepted.
    const std::vector<Case> cases = {
        {"http://[::1]:18481/", "[::1]", "::1", 18481},
        {"http://[::1]/", "[::1]", "::1", std::nullopt},
        {"http://127.0.0.1:0/", "127.0.0.1", "127.0.0.1", 0},
        {"http://h:/", "h", "h", std::nullopt},
        {"http://h:65536/", "h", "h", std::nullopt},
        {"http://u@h", "h", "h", std::nullopt},
        {"//h:65535", "h", "h", 65535},
    };
    for (const auto& c : cases) {
        const Uri uri = parsed(c.text);
        ASSERT_TRUE(uri.authority.has_value()) << c.text;
        EXPECT_EQ(uri.authority->host, c.host) << c.text;
        EXPECT_EQ(uri.hostName(), c.hostName) << c.text;
        EXPECT_EQ(uri.portNumber(), c.port) << c.text;
    }
    EXPECT_EQ(parsed("/p").hostName(), "");
}

TEST(Uri, TextGivesTheReferenceBack) {
    for (const std::string text : {"http://user:pw@host.example:8080/p/a?q=1&r#frag", "http://[::1]:80", "", "?",
                                   "#", "//g", "a/b;c?d=e%20f", "http://h:/", "file:///etc/x", "g:h"}) {
        EXPECT_EQ(parsed(text).text(), text);
    }
}

TEST(Uri, RejectsTextsThatAreNotReferences) {
    // The explicit length of 4 keeps the NUL byte inside the text. Without it the string would end
    // at "/a", which is a valid reference.
    const std::vector<std::string> texts = {"http://a b/", "a%zz", "http://[::1/", "http://h:x/", "a\"b",
                                            std::string("/a\0b", 4)};
    for (const auto& text : texts) {
        EXPECT_EQ(Uri::parseReference(text), std::nullopt) << printed(text);
    }
}

TEST(Uri, AbsoluteNeedsSchemeAndNoFragment) {
    EXPECT_TRUE(Uri::parseAbsolute("http://h/p?q").has_value());
    EXPECT_EQ(Uri::parseAbsolute("http://h/p#f"), std::nullopt);
    EXPECT_EQ(Uri::parseAbsolute("/p"), std::nullopt);
}

TEST(Uri, PrintedFormHidesAPassword) {
    // A password that is not empty prints as three dots whatever its length, so "secret" and "s"
    // look the same. An empty password stays as it is, and a colon and '@' in the path are not
    // taken for user info.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@h/p?x", "http://user:...@h/p?x"},
        {"http://user:s@h/", "http://user:...@h/"},
        {"http://user@h/", "http://user@h/"},
        {"http://user:@h/", "http://user:@h/"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"/relative?q", "/relative?q"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(printed(parsed(text)), shown) << text;
    }
    EXPECT_EQ(printed(std::optional<Uri>(parsed("http://h/"))), "Just http://h/");
}
