// URI references after RFC 3986, parsed and resolved by uriparser.
//
// Components are kept the way they appear in the text, delimiters included:
// scheme "http:" (empty for a relative reference), user information "user:pw@",
// port ":8080", query "?a=b", fragment "#top". `text()` joins them again; the
// printed form (Qel/Printed) hides a password in the user information.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct UriAuthority {
    std::string userInfo;  // "" or ending in "@"
    std::string host;      // reg-name, IPv4 address, or "[...]" literal
    std::string port;      // "" or ":" followed by digits
    bool operator==(const UriAuthority&) const = default;
};

struct Uri {
    std::string scheme;
    std::optional<UriAuthority> authority;
    std::string path;
    std::string query;
    std::string fragment;

    bool operator==(const Uri&) const = default;

    // An absolute URI or a relative reference; absent when the text is not one.
    [[nodiscard]] static std::optional<Uri> parseReference(std::string_view text);
    // An absolute URI: a scheme and no fragment.
    [[nodiscard]] static std::optional<Uri> parseAbsolute(std::string_view text);

    // This reference resolved against an absolute base (RFC 3986 section 5.2);
    // absent when the base is not absolute or resolution fails.
    [[nodiscard]] std::optional<Uri> resolvedAgainst(const Uri& base) const;

    [[nodiscard]] bool isAbsolute() const { return !scheme.empty(); }
    // The host without the brackets of an IP literal; empty without authority.
    [[nodiscard]] std::string hostName() const;
    // The port number, absent when the authority names none (or it is not a number).
    [[nodiscard]] std::optional<int> portNumber() const;

    // The full text of the reference.
    [[nodiscard]] std::string text() const;
};

}  // namespace tarnwick
