#include "Qel/HttpLowlevel/Upstream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Browser.hpp"
#include "Qel/HttpLowlevel/UpstreamSockets.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// Spelled out because std::isalnum depends on the locale and could accept bytes above 127.
bool isAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "&", "=", "+" and "%" are missing from the kept characters on purpose of the format: they have a
// meaning in the encoded text, so literal ones must be escaped.
bool keptInForm(unsigned char c) {
    static constexpr std::string_view kept = "-_.~:/?#[]@!$'()*,;";
    return isAsciiAlnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos;
}

// "a b&c" becomes "a+b%26c". Text outside ASCII is escaped byte by byte.
void appendFormEncoded(std::string& out, std::string_view text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    for (const char ch : text) {
        // A plain char may be negative for bytes above 127, and the shift below would then index
        // outside the hex table.
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '+';
        } else if (keptInForm(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
}

[[nodiscard]] ReadError parseError(std::string message) { return ReadError{ReadError::Kind::Parse, std::move(message)}; }

[[nodiscard]] bool hasHeader(const Headers& headers, std::string_view name) {
    return findHeader(headers, name).has_value();
}

// The request completed for an absolute target: a Host header with the URI's
// authority in front when none is present.
[[nodiscard]] HttpRequest withHost(HttpRequest request) {
    // A request in origin form has no authority and passes through unchanged, which is why
    // buildGameRequest calls this before it shortens the URI.
    if (request.uri.authority && !hasHeader(request.headers, "Host")) {
        std::string authority = request.uri.authority->host;
        // No colon is added here, so the authority's port text has to bring its own.
        if (request.uri.portNumber()) {
            authority += request.uri.authority->port;
        }
        request.headers.insert(request.headers.begin(), Header{"Host", std::move(authority)});
    }
    return request;
}

// plainRequest reads a body without a length up to the end of the connection, so the server must
// be told to close it after answering. Existing "Connection" fields are removed first so that they
// cannot contradict the new one.
[[nodiscard]] HttpRequest withConnectionClose(HttpRequest request) {
    std::erase_if(request.headers, [](const Header& header) { return header.name == "Connection"; });
    request.headers.push_back(Header{"Connection", "close"});
    return request;
}

// Head and body go out together before any answer is read, so callers pass bodySent as true to
// readResponse.
void sendRequest(ConnFunctionsBundle& conn, const HttpRequest& request) {
    conn.connWrite(requestHeadText(request));
    conn.connWrite(request.body);
    conn.connFlush();
}

// The -1 for other characters is what ends the size at the start of a chunk line.
[[nodiscard]] int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The chunk data, concatenated; chunk extensions are ignored and trailer fields dropped.
[[nodiscard]] ReadResult<std::string> readChunkedBody(ConnFunctionsBundle& conn) {
    // The largest chunk size accepted is that of a signed 64-bit integer.
    constexpr auto maxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::string body;
    for (;;) {
        const std::string line = conn.connReadLine();
        std::uint64_t size = 0;
        // The size ends at the first character that is not a hex digit: "1a;name=x" gives 1 * 16 +
        // 10 = 26, and the extension is passed over.
        for (const char c : line) {
            const int digit = hexDigitValue(c);
            if (digit < 0) {
                break;
            }
            // Tests size * 16 + digit against the limit without computing it, since the product
            // could overflow. "7fffffffffffffff" passes, while the last digit of
            // "8000000000000000" is refused.
            if (size > (maxSize - static_cast<std::uint64_t>(digit)) / 16) {
                return parseError("switchResponse Chunk size out of range");
            }
            size = size * 16 + static_cast<std::uint64_t>(digit);
        }
        // Size zero marks the last chunk. Trailer fields are read up to the empty line, so that
        // the whole message has been consumed.
        if (size == 0) {
            (void)readHeadLines(conn);
            return body;
        }
        // Chunk data may itself contain line ends, so it is read by count. The line read after it
        // removes the CR LF that closes the chunk. Left in place, it would be taken for the next
        // size line and end the body early.
        body += conn.connReadBlock(static_cast<std::size_t>(size));
        (void)conn.connReadLine();
    }
}

// The comparison ignores ASCII case but wants this coding alone: "Chunked" passes, "gzip, chunked"
// does not.
[[nodiscard]] bool isChunked(std::string_view transferEncoding) {
    std::string value;
    for (const char c : transferEncoding) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 128) {
            value += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
        }
    }
    return value == "chunked";
}

// What readEntity does when neither a transfer coding nor a length is given. plainRequest reads to
// the end silently, while tlsRequest and switchResponse print the warning first.
enum class WithoutLength { WarnThenReadToEnd, ReadToEnd };

// The body that follows a response head: chunked, by Content-Length, or up to
// the end of the connection.
[[nodiscard]] ReadResult<HttpResponse> readEntity(ConnFunctionsBundle& conn, ResponseHead head, WithoutLength mode) {
    std::string body;
    // Checked before Content-Length, so the transfer coding wins when a response carries both.
    if (const auto coding = findHeader(head.headers, "Transfer-Encoding")) {
        if (!isChunked(*coding)) {
            return parseError("switchResponse Unknown Transfer-Encoding");
        }
        ReadResult<std::string> chunked = readChunkedBody(conn);
        if (auto* error = std::get_if<ReadError>(&chunked)) {
            return std::move(*error);
        }
        body = std::get<std::string>(std::move(chunked));
    } else if (const auto length = findHeader(head.headers, "Content-Length")) {
        const std::optional<std::int64_t> n = read_as<std::int64_t>(*length);
        // Text that does not read as an integer and negative numbers are both refused, so the
        // conversion to size_t below cannot turn a negative value into a huge count.
        if (!n || *n < 0) {
            return parseError("unrecognized content-length value " + *length);
        }
        body = conn.connReadBlock(static_cast<std::size_t>(*n));
    } else {
        if (mode == WithoutLength::WarnThenReadToEnd) {
            printLine("WARNING! No content-length header!");
        }
        // An SslConn throws UserError here, so over TLS an answer without a length fails after the
        // warning is printed.
        body = conn.connGetContents();
    }
    return HttpResponse{head.code, std::move(head.reason), std::move(head.headers), std::move(body)};
}

// A loop rather than recursion, so that any number of interim answers is safe.
[[nodiscard]] ReadResult<HttpResponse> readResponse(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                                    ReadResult<ResponseHead> head, const HttpRequest& request,
                                                    WithoutLength mode) {
    for (;;) {
        if (auto* error = std::get_if<ReadError>(&head)) {
            return std::move(*error);
        }
        ResponseHead& current = std::get<ResponseHead>(head);
        const auto [a, b, c] = current.code;
        const int number = a * 100 + b * 10 + c;
        if (a == 1 && number != 101) {
            if (!bodySent) {
                conn.connWrite(request.body);
                conn.connFlush();
                bodySent = true;
            }
            head = readResponseHead(conn);
            continue;
        }
        if (number == 101 || number == 204 || number == 205 || number == 304 || number == 305) {
            return HttpResponse{current.code, std::move(current.reason), std::move(current.headers), ""};
        }
        if (number == 417 && retryAllowed) {
            sendRequest(conn, request);
            retryAllowed = false;
            head = readResponseHead(conn);
            continue;
        }
        if (a < 2 || a > 5) {
            return parseError("Invalid response: Response code " + statusCodeText(current.code) + " not recognised");
        }
        if (request.method == "HEAD") {
            return HttpResponse{current.code, std::move(current.reason), std::move(current.headers), ""};
        }
        return readEntity(conn, std::move(current), mode);
    }
}

// The one place where a ReadError becomes an exception. The result carries the absolute URI it was
// given, not the request's own, which may be in origin form.
[[nodiscard]] ExchangeResult exchangeResult(std::string_view label, const Uri& uri, ReadResult<HttpResponse> result) {
    if (const auto* error = std::get_if<ReadError>(&result)) {
        const std::string text = printedFailedRead(*error);
        printLine(std::string(label) + ": " + text);
        throw UserError(std::string(label) + " [" + text + "]");
    }
    HttpResponse& response = std::get<HttpResponse>(result);
    return ExchangeResult{uri, std::move(response.body), headerPairs(response.headers), response.code};
}

}  // namespace

std::string statusCodeText(const StatusCode& code) {
    std::string digits;
    for (const int d : code) {
        digits += static_cast<char>('0' + d);
    }
    return digits;
}

// The pairs ("a", "1") and ("b", "x y") give "a=1&b=x+y", and an empty list gives an empty string.
// Order and repeated names are kept.
std::string formEncode(const ParamList& params) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) {
            out += '&';
        }
        first = false;
        appendFormEncoded(out, name);
        out += '=';
        appendFormEncoded(out, value);
    }
    return out;
}

// Works on the finished text of formEncode. That function adds none of these three characters
// itself, so those found here come from names or values, and escapes already made are not escaped
// twice.
std::string queryEncode(const ParamList& params) {
    std::string out;
    for (const char ch : formEncode(params)) {
        switch (ch) {
            case '#': out += "%23"; break;
            case '[': out += "%5B"; break;
            case ']': out += "%5D"; break;
            default: out += ch;
        }
    }
    return out;
}

// Without a form this is a GET with no body. A form that is present but empty still makes a POST,
// with Content-Length 0. tlsRequest takes its host from the inner request's URI, so a request
// meant for it needs absoluteTarget.
GameRequest buildGameRequest(std::string_view userAgent, const std::optional<std::string>& cookie,
                             const Uri& absoluteUri, const std::optional<ParamList>& form, bool absoluteTarget) {
    HttpRequest request{absoluteUri, "GET", {Header{"User-Agent", std::string(userAgent)}}, ""};
    if (cookie) {
        request.headers.push_back(Header{"Cookie", *cookie});
    }
    if (form) {
        request.method = "POST";
        request.body = formEncode(*form);
        request.headers.push_back(Header{"Content-Type", "application/x-www-form-urlencoded"});
        // Counted after encoding, because the encoded bytes are what the server receives.
        request.headers.push_back(Header{"Content-Length", std::to_string(request.body.size())});
    }
    // Must come before the origin form is made, since that form drops the authority from which the
    // Host header is built.
    request = withHost(std::move(request));
    if (!absoluteTarget) {
        // The origin form: path and query only, the host travelling in the Host header.
        Uri origin;
        // A request line needs a path, so a URL with nothing after the host asks for "/".
        origin.path = absoluteUri.path.empty() ? "/" : absoluteUri.path;
        origin.query = absoluteUri.query;
        request.uri = std::move(origin);
    }
    return GameRequest{absoluteUri, std::move(request)};
}

std::string requestHeadText(const HttpRequest& request) {
    std::string head = request.method + " " + request.uri.text() + " HTTP/1.1\r\n";
    for (const Header& header : request.headers) {
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    // The empty line ends the head, and the server takes whatever follows it as the body.
    head += "\r\n";
    return head;
}

// Keeps order and repeated fields, which matters for headers such as Set-Cookie that may occur
// several times.
HeaderPairs headerPairs(const Headers& headers) {
    HeaderPairs pairs;
    pairs.reserve(headers.size());
    for (const Header& header : headers) {
        pairs.emplace_back(standardHeaderName(header.name), header.value);
    }
    return pairs;
}

// The result has at least one element and its last is the empty line. If the connection ends
// earlier, connReadLine throws, which also ends the loop.
std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn) {
    std::vector<std::string> lines;
    do {
        lines.push_back(conn.connReadLine());
    } while (lines.back() != "\r\n");
    return lines;
}

ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn) {
    const std::vector<std::string> lines = readHeadLines(conn);
    // Valid without a check because readHeadLines returns at least one line.
    const std::string& statusLine = lines.front();
    const std::vector<std::string> statusWords = splitWords(statusLine);
    if (statusWords.size() < 2) {
        return parseError("parseResponseHead Response status line parse failure: " + statusLine);
    }
    const std::string& codeWord = statusWords[1];
    // The check comes before the code is split by index below: "200" becomes {2, 0, 0}, while "20"
    // and "20x" are parse errors.
    if (codeWord.size() != 3 || !std::all_of(codeWord.begin(), codeWord.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return parseError("parseResponseHead Response status code is not three decimal digits: " + codeWord);
    }
    ResponseHead head;
    head.code = StatusCode{codeWord[0] - '0', codeWord[1] - '0', codeWord[2] - '0'};
    // Each word is followed by a blank, so "HTTP/1.1 404 Not Found" gives the reason "Not Found "
    // with a blank at its end.
    for (std::size_t i = 2; i < statusWords.size(); ++i) {
        head.reason += statusWords[i];
        head.reason += ' ';
    }
    // The first word of the status line, such as "HTTP/1.1", is handed on with the parsed headers.
    // The lines passed for parsing still include the closing empty one.
    head.headers = addVersionHeader({statusWords[0]}, parseHeaderLines({lines.begin() + 1, lines.end()}));
    return head;
}

ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                        ReadResult<ResponseHead> head, const HttpRequest& request) {
    return readResponse(conn, retryAllowed, bodySent, std::move(head), request, WithoutLength::WarnThenReadToEnd);
}

ReadResult<HttpResponse> plainRequest(const HttpRequest& request) {
    Endpoint endpoint;
    if (const auto proxy = getEnvMaybe("TARNWICK_USE_PROXY_SERVER")) {
        const std::optional<Uri> proxyUri = Uri::parseAbsolute("proxy://" + *proxy + "/");
        if (!proxyUri) {
            throw UserError("plainRequest: TARNWICK_USE_PROXY_SERVER is not a host and port: " + printed(*proxy));
        }
        endpoint = endpointOf(*proxyUri, 80, "plainRequest");
    } else {
        endpoint = endpointOf(request.uri, 80, "plainRequest");
    }
    // Only the copy that is sent changes, and the same copy goes to readResponse, so a repeat
    // after 417 carries the same headers.
    const HttpRequest sent = withConnectionClose(withHost(request));
    const std::unique_ptr<ConnFunctionsBundle> conn = plainConnection(connectedSocket(endpoint, "openTCPConnection"));
    sendRequest(*conn, sent);
    // The body went out with the head: an interim answer must not make it go again.
    ReadResult<HttpResponse> result =
        readResponse(*conn, true, true, readResponseHead(*conn), sent, WithoutLength::ReadToEnd);
    conn->connClose();
    return result;
}

// Adds no headers of its own, unlike plainRequest, so Host must already be in the request, as
// buildGameRequest arranges.
ReadResult<HttpResponse> tlsRequest(const HttpRequest& request) {
    const std::string host = request.uri.hostName();
    if (host.empty()) {
        throw UserError("tlsRequest: no host in " + printed(request.uri));
    }
    const std::unique_ptr<ConnFunctionsBundle> conn = openTlsConnection(host, 443, "tlsRequest");
    sendRequest(*conn, request);
    ReadResult<HttpResponse> result =
        readResponse(*conn, true, true, readResponseHead(*conn), request, WithoutLength::WarnThenReadToEnd);
    // When reading throws instead, the connection's destructor closes it.
    conn->connClose();
    return result;
}

ExchangeResult doHTTPreq(const GameRequest& request) {
    // With a proxy set, "https:" requests also go through plainRequest, which connects to the
    // proxy and leaves the target in the request line.
    const bool proxied = getEnvMaybe("TARNWICK_USE_PROXY_SERVER").has_value();
    ReadResult<HttpResponse> result =
        !proxied && request.uri.scheme == "https:" ? tlsRequest(request.request) : plainRequest(request.request);
    return exchangeResult("doHTTPreq", request.uri, std::move(result));
}

// Does not look at the proxy setting, so the connection goes straight to the host.
ExchangeResult doHTTPSreq(const GameRequest& request) {
    return exchangeResult("doHTTPSreq", request.uri, tlsRequest(request.request));
}

}  // namespace tarnwick
