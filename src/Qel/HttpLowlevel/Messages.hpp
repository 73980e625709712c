// HTTP message records shared by the browser side and the upstream side:
// headers, requests, responses and read errors.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Qel/Printed.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// A header field. The standard HTTP/1.1 field names are recognised in any case
// and carry their standard form ("content-length" -> "Content-Length"); any
// other name stays as received.
struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The standard form of a recognised field name, else the name unchanged.
[[nodiscard]] std::string standardHeaderName(std::string_view name);
// The value of the first header of that name (names compared in standard form).
[[nodiscard]] std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// Method: "GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT",
// or any other (custom) method's own text.
struct HttpRequest {
    Uri uri;
    std::string method;
    Headers headers;
    std::string body;
    bool operator==(const HttpRequest&) const = default;
};

// One small integer per decimal digit, e.g. {2, 0, 0}.
using StatusCode = std::array<int, 3>;

struct HttpResponse {
    StatusCode code{};
    std::string reason;
    Headers headers;
    std::string body;
    bool operator==(const HttpResponse&) const = default;
};

// The failure value of a read.
struct ReadError {
    enum class Kind { Closed, Reset, Parse, Misc };
    Kind kind = Kind::Closed;
    std::string message;  // for Parse and Misc
    bool operator==(const ReadError&) const = default;
};

// "ErrorClosed", "ErrorReset", "ErrorParse \"...\"", "ErrorMisc \"...\"";
// the latter two in parentheses in argument position.
void showPrec(std::string& out, int prec, const ReadError& error);

template <class T>
using ReadResult = std::variant<ReadError, T>;

// "Left " + the error in argument position; the form in which failed reads are printed.
[[nodiscard]] std::string printedFailedRead(const ReadError& error);

}  // namespace tarnwick

namespace tarnwick {

// Header lines after RFC 7230 section 3.2: CR, LF and tab become blanks, a line
// starting with a blank or tab continues the previous one (joined by one blank),
// the name is the text before the first ':' (in standard form), the value the
// trimmed rest; a line without ':' is skipped.
[[nodiscard]] Headers parseHeaderLines(const std::vector<std::string>& lines);

// The words of a request or status line, split at runs of blanks, tabs, CR and LF.
[[nodiscard]] std::vector<std::string> splitWords(std::string_view line);

}  // namespace tarnwick
