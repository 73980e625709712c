/*
 * Turns the raw lines of a message head into name and value pairs, looks fields up again, splits a
 * first line into words, and prints read errors as text. Field names pass through one table lookup
 * both when headers are parsed and when one is searched for, so the two sides meet in the same
 * spelling. The functions keep no state between calls; the table is constant.
 */
#include "Qel/HttpLowlevel/Messages.hpp"

#include <algorithm>
#include <array>

namespace tarnwick {

namespace {

// The field names of HTTP/1.1 that carry a standard form.
constexpr std::array<std::string_view, 51> standardNames = {
    "Cache-Control",     "Connection",          "Date",
    "Pragma",            "Transfer-Encoding",   "Upgrade",
    "Via",               "Accept",              "Accept-Charset",
    "Accept-Encoding",   "Accept-Language",     "Authorization",
    "Cookie",            "Expect",              "From",
    "Host",              "If-Modified-Since",   "If-Match",
    "If-None-Match",     "If-Range",            "If-Unmodified-Since",
    "Max-Forwards",      "Proxy-Authorization", "Range",
    "Referer",           "User-Agent",          "Age",
    "Location",          "Proxy-Authenticate",  "Public",
    "Retry-After",       "Server",              "Set-Cookie",
    "TE",                "Trailer",             "Vary",
    "Warning",           "WWW-Authenticate",    "Allow",
    "Content-Base",      "Content-Encoding",    "Content-Language",
    "Content-Length",    "Content-Location",    "Content-MD5",
    "Content-Range",     "Content-Type",        "Accept-Ranges",
    "ETag",              "Expires",             "Last-Modified",
};

// The program runs in the C locale, where only ASCII letters have a case.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first: std::equal takes only the start of b and would read past its end
// if b were shorter.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// The standard form of a field name, or the name itself.
std::string_view standardForm(std::string_view name) {
    for (const std::string_view standard : standardNames) {
        if (equalsIgnoringCase(standard, name)) {
            return standard;
        }
    }
    // This view points into the caller's text, unlike a match, which points into the table, so the
    // result must not outlive the argument.
    return name;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// For text that is all blanks, start reaches end in the first loop, the second does not run, and
// the result is empty.
std::string trimmed(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(start, end - start));
}

}  // namespace

std::string standardHeaderName(std::string_view name) { return std::string(standardForm(name)); }

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    // Only the wanted name is converted; stored names are compared exactly. Headers built by hand
    // therefore need standardHeaderName first, and names outside the table match only in the same
    // case.
    const std::string_view wanted = standardForm(name);
    for (const Header& header : headers) {
        if (header.name == wanted) {
            return header.value;
        }
    }
    return std::nullopt;
}

// The precedence matters only for the kinds with a message; the other two are single words and
// need no parentheses.
void showPrec(std::string& out, int prec, const ReadError& error) {
    switch (error.kind) {
        case ReadError::Kind::Closed:
            out += "ErrorClosed";
            return;
        case ReadError::Kind::Reset:
            out += "ErrorReset";
            return;
        case ReadError::Kind::Parse:
            showConstructor(out, prec, "ErrorParse", error.message);
            return;
        case ReadError::Kind::Misc:
            showConstructor(out, prec, "ErrorMisc", error.message);
            return;
    }
}

std::string printedFailedRead(const ReadError& error) {
    std::string out = "Left ";
    showPrec(out, argPrec, error);
    return out;
}

Headers parseHeaderLines(const std::vector<std::string>& lines) {
    // Join continuation lines first, then split each logical line at its first ':'.
    // A line's own CR LF is its end, not part of its text, so a continuation is
    // joined by exactly one blank.
    std::vector<std::string> logical;
    // Taken by copy, because the line is edited in place and then moved into the list.
    for (std::string line : lines) {
        for (char& c : line) {
            if (c == '\r' || c == '\n' || c == '\t') {
                c = ' ';
            }
        }
        const std::string text = trimmed(line);
        // Past this check the line holds a non-blank character, so front() below is valid and the
        // loop that strips the joined line stops before emptying it.
        if (text.empty()) {
            continue;  // the empty line that ends a head
        }
        // Tabs are already blanks here, so one test covers both. "A: x" followed by a tab and "y"
        // becomes "A: x y".
        if (line.front() == ' ' && !logical.empty()) {
            std::string& joined = logical.back();
            while (isBlank(joined.back())) {
                joined.pop_back();
            }
            joined += ' ';
            joined += text;
        } else {
            logical.push_back(std::move(line));
        }
    }
    Headers headers;
    for (const std::string& line : logical) {
        // Later colons stay in the value: "Host: a:80" gives "Host" and "a:80". A colon at the
        // very end gives an empty value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        headers.push_back(Header{standardHeaderName(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
    }
    return headers;
}

std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isBlank(line[pos])) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < line.size() && !isBlank(line[pos])) {
            ++pos;
        }
        // Trailing blanks leave pos equal to start, so no empty word is added.
        if (pos > start) {
            words.emplace_back(line.substr(start, pos - start));
        }
    }
    return words;
}

}  // namespace tarnwick
