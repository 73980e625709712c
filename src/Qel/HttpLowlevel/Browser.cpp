/*
 * Reads one HTTP request at a time from a connected socket and writes the answer back. receiveHTTP
 * drives the reading: it collects the head lines, has parseRequestHead split them, then lets
 * readBody take the body the headers announce. HttpStream keeps received but unread bytes in
 * buffer_ from start_ on, so line and block reads can follow each other without losing any.
 * Inside, a broken bound, a passed deadline or a socket error travels as an exception, and
 * receiveHTTP turns these into ReadError values. The write side has no such step, so its socket
 * errors reach the caller as std::system_error.
 */
#include "Qel/HttpLowlevel/Browser.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t receiveSize = 16384;

// Must come straight after the failed call, before anything else can change errno.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// A bare LF counts as well as CR LF. The empty string does not: it means the stream ended, and
// callers test for it separately.
bool isHeadEnd(const std::string& line) { return line == "\r\n" || line == "\n"; }

// Drops one LF and a CR right before it: "a\r\n" gives "a", while "a\r" without LF stays whole.
std::string withoutLineEnd(std::string line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    return line;
}

// RFC 3986 allows raw brackets only around an IP literal in the host, so "/p?x[0]=1" is parsed as
// "/p?x%5B0%5D=1".
std::string encodeBrackets(std::string_view target) {
    std::string out;
    for (const char c : target) {
        if (c == '[') {
            out += "%5B";
        } else if (c == ']') {
            out += "%5D";
        } else {
            out += c;
        }
    }
    return out;
}

// Header values arrive trimmed (parseHeaderLines), so only the case is left.
std::string lowerCased(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // The cast matters: std::tolower is undefined for the negative values a plain char can
        // hold.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

ReadError parseError(std::string message) { return ReadError{ReadError::Kind::Parse, std::move(message)}; }

ReadError endedEarly() {
    return ReadError{ReadError::Kind::Misc, "receiveHTTP Connection closed before the end of the body"};
}

// A request past one of the bounds; thrown where the bound is met and turned
// into its read error by receiveHTTP, so that nothing more is read.
struct RequestRefused {
    ReadError error;
};

[[noreturn]] void refuse(std::string message) { throw RequestRefused{parseError(std::move(message))}; }

[[noreturn]] void refuseBody() {
    refuse("receiveHTTP Body longer than " + std::to_string(maxBodyLength) + " bytes");
}

// One line of a head, a chunked body's size line or its trailer.
std::string readHeadLine(HttpStream& stream) {
    // The limit of readLine counts the line end, the second check does not. A line ended by LF
    // alone could fit one character too many into the room for CR LF, so the stripped length is
    // tested as well.
    auto line = stream.readLine(maxHeadLineLength + 2);  // room for CR LF
    if (!line || withoutLineEnd(*line).size() > maxHeadLineLength) {
        refuse("receiveHTTP Head line longer than " + std::to_string(maxHeadLineLength) + " bytes");
    }
    return std::move(*line);
}

// Header and trailer lines share one allowance.
void countHeaderLine(std::size_t& linesLeft) {
    // With a count of 1 the line is accepted and 0 remains; the next line is refused.
    if (linesLeft == 0) {
        refuse("receiveHTTP More than " + std::to_string(maxHeaderLines) + " header lines");
    }
    --linesLeft;
}

// The head lines up to and including the line that ends the head (an empty
// line, or the empty read at the end of the stream).
std::vector<std::string> readRequestHeadLines(HttpStream& stream, std::size_t& headerLinesLeft) {
    std::string line = readHeadLine(stream);
    // Empty lines ahead of the request line are skipped. The empty read at the end of the stream
    // is no head end, so it leaves this loop and becomes the only line returned.
    while (isHeadEnd(line)) {
        line = readHeadLine(stream);
    }
    std::vector<std::string> lines;
    while (true) {
        const bool last = line.empty() || isHeadEnd(line);
        // Neither the request line, which comes while lines is still empty, nor the ending line
        // uses up the allowance.
        if (!last && !lines.empty()) {
            countHeaderLine(headerLinesLeft);
        }
        lines.push_back(std::move(line));
        if (last) {
            return lines;
        }
        line = readHeadLine(stream);
    }
}

// RFC 7230 section 3.3.2: one or more decimal digits, nothing else.
std::variant<ReadError, std::int64_t> contentLength(const std::string& value) {
    // The empty test is needed because all_of is true for an empty range. A sign, a blank or a
    // list such as "5, 5" is refused.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return parseError("unrecognized Content-Length value " + value);
    }
    std::int64_t length = 0;
    for (const char c : value) {
        length = length * 10 + (c - '0');
        // Testing after each digit stops a long number early and keeps the next multiplication
        // from overflowing, as long as maxBodyLength stays below about a tenth of the 64-bit
        // maximum.
        if (length > maxBodyLength) {
            refuseBody();
        }
    }
    return length;
}

// 30000 ms reads "30 s", but 1500 ms stays "1500 ms" rather than being rounded.
std::string waitText(std::chrono::milliseconds wait) {
    return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                    : std::to_string(wait.count()) + " ms";
}

// The size of a chunk line "1*HEXDIG [ext] CRLF"; extensions are ignored.
std::variant<ReadError, std::int64_t> chunkSize(const std::string& rawLine) {
    const std::string line = withoutLineEnd(rawLine);
    std::int64_t size = 0;
    std::size_t pos = 0;
    // For "1A;x" the size goes 1, then 1 * 16 + 10 = 26, and the loop stops at ';'.
    for (; pos < line.size() && std::isxdigit(static_cast<unsigned char>(line[pos])); ++pos) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[pos])));
        const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
        // Tested before the multiplication, since signed overflow would be undefined: size * 16 +
        // digit fits exactly when size is not above this quotient.
        if (size > (std::numeric_limits<std::int64_t>::max() - digit) / 16) {
            return parseError("receiveHTTP Chunk size too large");
        }
        size = size * 16 + digit;
    }
    const std::size_t digitsEnd = pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
        ++pos;
    }
    // Without the digitsEnd test, a line with no digits would pass as size 0 and end the body.
    // After the digits and blanks, only ';' or the end of the line may follow.
    if (digitsEnd == 0 || (pos < line.size() && line[pos] != ';')) {
        return parseError("receiveHTTP Malformed chunk line");
    }
    return size;
}

// Reads exactly n bytes into body; false when the stream ends first.
bool readExactly(HttpStream& stream, std::int64_t n, std::string& body) {
    const std::string block = stream.readBlock(static_cast<std::size_t>(n));
    // A short block is appended too, so after false the body holds a part and must not be used as
    // complete.
    body += block;
    return static_cast<std::int64_t>(block.size()) == n;
}

// RFC 7230 section 4.1: the chunk data concatenated, and the trailer fields.
std::variant<ReadError, std::pair<std::string, Headers>> readChunkedBody(HttpStream& stream,
                                                                         std::size_t& headerLinesLeft) {
    std::string body;
    // Each round takes a size line, the data and the line end after it; a size of 0 leaves for the
    // trailer.
    while (true) {
        const std::string line = readHeadLine(stream);
        if (line.empty()) {
            return endedEarly();
        }
        const auto size = chunkSize(line);
        if (const auto* error = std::get_if<ReadError>(&size)) {
            return *error;
        }
        const std::int64_t n = std::get<std::int64_t>(size);
        if (n == 0) {
            break;
        }
        // Compared with the room left rather than as a sum, because n can be near the 64-bit
        // maximum and the addition could overflow. The body never passes the bound, so the room is
        // never negative.
        if (n > maxBodyLength - static_cast<std::int64_t>(body.size())) {
            refuseBody();
        }
        if (!readExactly(stream, n, body)) {
            return endedEarly();
        }
        // The data has a line end of its own that is not part of the size. A chunk holding more
        // than it announced is noticed here.
        const std::string end = readHeadLine(stream);
        if (end.empty()) {
            return endedEarly();
        }
        if (!isHeadEnd(end)) {
            return parseError("receiveHTTP Missing line end after chunk data");
        }
    }
    // The trailer ends like a head: with an empty line or the end of the stream.
    std::vector<std::string> trailer;
    for (std::string line = readHeadLine(stream); !line.empty() && !isHeadEnd(line); line = readHeadLine(stream)) {
        // Uses what the head left of the allowance, so a trailer cannot start a fresh count.
        countHeaderLine(headerLinesLeft);
        trailer.push_back(std::move(line));
    }
    return std::pair{std::move(body), parseHeaderLines(trailer)};
}

// The body the headers announce; the headers gain what a chunked body adds.
std::optional<ReadError> readBody(HttpStream& stream, Headers& headers, std::string& body,
                                  std::size_t& headerLinesLeft) {
    // Looked at before Content-Length: a chunked body ends by its own framing, and a length in the
    // head is then not consulted.
    if (const auto coding = findHeader(headers, "Transfer-Encoding")) {
        // Any other coding, also a list such as "gzip, chunked", is refused, as nothing here could
        // decode it.
        if (lowerCased(*coding) != "chunked") {
            return parseError("receiveHTTP Unknown Transfer-Encoding");
        }
        auto chunked = readChunkedBody(stream, headerLinesLeft);
        if (const auto* error = std::get_if<ReadError>(&chunked)) {
            return *error;
        }
        auto& [data, trailer] = std::get<1>(chunked);
        body = std::move(data);
        // The decoded length, taken from body because data has just been moved from.
        headers.push_back(Header{"Content-Length", std::to_string(body.size())});
        headers.insert(headers.end(), trailer.begin(), trailer.end());
        return std::nullopt;
    }
    if (const auto length = findHeader(headers, "Content-Length")) {
        const auto n = contentLength(*length);
        if (const auto* error = std::get_if<ReadError>(&n)) {
            return *error;
        }
        if (!readExactly(stream, std::get<std::int64_t>(n), body)) {
            return endedEarly();
        }
    }
    // With neither header the request has no body, and nothing is read; waiting for more would
    // stall until the deadline.
    return std::nullopt;
}

// A reset gets a kind of its own, so that callers can tell it from other socket errors without
// comparing texts.
ReadError streamError(const std::system_error& error) {
    if (error.code() == std::errc::connection_reset) {
        return ReadError{ReadError::Kind::Reset, ""};
    }
    return ReadError{ReadError::Kind::Misc, error.code().message()};
}

}  // namespace

// Takes over the descriptor: the stream closes it, at the latest in its destructor.
HttpStream::HttpStream(int socketFd, std::string hostName) : fd_(socketFd), hostName_(std::move(hostName)) {}

HttpStream::~HttpStream() { close(); }

// Until the socket is readable or the deadline has passed (StreamTimeout).
void HttpStream::awaitReadable() const {
    while (true) {
        // Rounded up, so that a rest of 0.4 ms waits 1 ms instead of counting as passed. Computed
        // anew each round, so interrupted waits do not extend the deadline. deadline_ must be set
        // here.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw StreamTimeout();
        }
        pollfd readable{fd_, POLLIN, 0};
        const int n = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        // Also true for a hang-up or a socket error, which the following recv then reports.
        if (n > 0) {
            return;
        }
        if (n < 0 && errno != EINTR) {
            throwErrno("poll");
        }
    }
}

// Adds what one successful recv brings; false means the peer has ended the stream.
bool HttpStream::fill() {
    if (start_ > 0) {
        // Dropping the consumed bytes shifts the rest to the front, so callers may keep offsets
        // relative to start_ across this call, but no absolute ones.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[receiveSize];
    while (true) {
        // With a deadline recv must not block, so that all waiting happens in awaitReadable, where
        // the time is bounded. Without one it simply blocks.
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, deadline_ ? MSG_DONTWAIT : 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            return false;
        }
        if (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            awaitReadable();
        } else if (errno != EINTR) {
            throwErrno("recv");
        }
    }
}

// No line can exceed npos, so the limited form always returns a value here and the dereference
// holds.
std::string HttpStream::readLine() { return *readLine(std::string::npos); }

std::optional<std::string> HttpStream::readLine(std::size_t limit) {
    std::size_t scanned = 0;  // bytes after start_ known to hold no LF
    while (true) {
        const std::size_t lf = buffer_.find('\n', start_ + scanned);
        if (lf != std::string::npos) {
            // The limit includes the LF, and a line of exactly that length passes. When nothing is
            // returned, the bytes stay unread.
            if (lf + 1 - start_ > limit) {
                return std::nullopt;
            }
            std::string line = buffer_.substr(start_, lf + 1 - start_);
            start_ = lf + 1;
            return line;
        }
        // With "GET" buffered and no LF, the next search starts 3 bytes on instead of rescanning
        // them.
        scanned = buffer_.size() - start_;
        if (scanned >= limit) {
            return std::nullopt;
        }
        if (!fill()) {
            // At the end of the stream the rest comes back without an LF, or as an empty string
            // when nothing is left. Callers rely on that empty string as their end sign.
            std::string rest = buffer_.substr(start_);
            start_ = buffer_.size();
            return rest;
        }
    }
}

std::string HttpStream::readBlock(std::size_t n) {
    // Grows with the bytes that arrive; nothing is reserved for n, which is only what the peer
    // announced.
    std::string block;
    while (block.size() < n) {
        // Bytes that came in together with the head are used up before the socket is read again.
        if (start_ == buffer_.size() && !fill()) {
            break;
        }
        const std::size_t take = std::min(n - block.size(), buffer_.size() - start_);
        block.append(buffer_, start_, take);
        start_ += take;
    }
    return block;
}

void HttpStream::write(std::string_view bytes, bool moreFollows) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which by default
        // ends the process. MSG_MORE lets the kernel hold back a partial packet for the bytes to
        // follow. The read deadline has no effect here.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            throwErrno("send");
        }
    }
}

void HttpStream::writeJoined(std::string_view first, std::string_view second) {
    while (!first.empty()) {
        // iovec has no const form; sendmsg only reads through these pointers.
        std::array<iovec, 2> parts{iovec{const_cast<char*>(first.data()), first.size()},
                                   iovec{const_cast<char*>(second.data()), second.size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = second.empty() ? 1 : 2;
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EINTR) {
                throwErrno("send");
            }
            continue;
        }
        const auto sent = static_cast<std::size_t>(n);
        // Say first has 100 bytes and second 50. If 60 are sent, 40 of first go out again along
        // with second; if 120 are sent, first is done and the last 30 of second are left to write
        // below.
        if (sent < first.size()) {
            first.remove_prefix(sent);
        } else {
            second.remove_prefix(sent - first.size());
            first = {};
        }
    }
    write(second);
}

void HttpStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the stream closed, so that a repeated call cannot close a descriptor that has
        // since been given the same number.
        fd_ = -1;
    }
}

ReadResult<HttpRequest> receiveHTTP(HttpStream& stream, std::chrono::milliseconds wait) {
    // Clears the deadline on every way out, errors included, so that it does not carry over into
    // later reads of the same stream.
    struct DeadlineCleared {
        HttpStream& stream;
        ~DeadlineCleared() { stream.setDeadline(std::nullopt); }
    } cleared{stream};
    // Names the phase for the timeout message; it stands outside the try block because the handler
    // reads it.
    const char* awaited = "head";
    try {
        // One deadline for the whole head, not one per line, so a slow sender gains no time by
        // sending line after line.
        stream.setDeadline(std::chrono::steady_clock::now() + wait);
        std::size_t headerLinesLeft = maxHeaderLines;
        auto head = parseRequestHead(readRequestHeadLines(stream, headerLinesLeft));
        if (const auto* error = std::get_if<ReadError>(&head)) {
            return *error;
        }
        auto& [method, uri, headers] = std::get<1>(head);
        HttpRequest request{std::move(uri), std::move(method), std::move(headers), {}};
        awaited = "body";
        // The body gets the full wait again, however long the head took.
        stream.setDeadline(std::chrono::steady_clock::now() + wait);
        if (const auto error = readBody(stream, request.headers, request.body, headerLinesLeft)) {
            return *error;
        }
        return request;
    } catch (const RequestRefused& refused) {
        // After an error the stream may stand in the middle of a request, so its next bytes need
        // not begin a new one.
        return refused.error;
    } catch (const StreamTimeout&) {
        return ReadError{ReadError::Kind::Misc,
                         std::string("receiveHTTP No request ") + awaited + " within " + waitText(wait)};
    } catch (const std::system_error& error) {
        return streamError(error);
    }
}

ReadResult<std::tuple<std::string, Uri, Headers>> parseRequestHead(const std::vector<std::string>& lines) {
    // An empty first line means the stream ended before any request began, which is reported as
    // closed and not as a parse failure.
    if (lines.empty() || lines.front().empty()) {
        return ReadError{ReadError::Kind::Closed, ""};
    }
    const std::string& requestLine = lines.front();
    const ReadError failure =
        parseError("parseRequestHead Request command line parse failure: " + withoutLineEnd(requestLine));
    std::vector<std::string> words = splitWords(requestLine);
    // Method and target are required, the version is not: "GET /x" passes and leaves versionWords
    // empty.
    if (words.size() < 2) {
        return failure;
    }
    auto uri = Uri::parseReference(encodeBrackets(words[1]));
    if (!uri) {
        return failure;
    }
    const std::vector<std::string> versionWords(words.begin() + 2, words.end());
    Headers headers = addVersionHeader(versionWords, parseHeaderLines({lines.begin() + 1, lines.end()}));
    return std::tuple{std::move(words[0]), std::move(*uri), std::move(headers)};
}

Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers) {
    // Only a version other than HTTP/1.1 leaves a trace: "HTTP/1.0" becomes a first header
    // "X-HTTP-Version: HTTP/1.0". A missing version is treated like HTTP/1.1.
    if (!versionWords.empty() && versionWords.front() != "HTTP/1.1") {
        headers.insert(headers.begin(), Header{"X-HTTP-Version", versionWords.front()});
    }
    return headers;
}

void writeResponse(HttpStream& stream, const HttpResponse& response) {
    std::string head = "HTTP/1.1 ";
    // The code is held digit by digit: 4, 0, 4 is written as "404".
    for (const int digit : response.code) {
        head += std::to_string(digit);
    }
    head += ' ';
    head += response.reason;
    head += "\r\n";
    // Headers go out as given and none is added, so a Content-Length has to be among them already
    // if the client is to get one.
    for (const Header& header : response.headers) {
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    head += "\r\n";
    // The head goes out in the body's first packet, in one send with it.
    stream.writeJoined(head, response.body);
}

// The stream object lives on; its destructor then finds nothing left to close.
void closeConnection(HttpStream& stream) { stream.close(); }

}  // namespace tarnwick
