// Reading one HTTP request from a browser connection, writing the response
// back, and closing the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Qel/HttpLowlevel/Messages.hpp"

namespace tarnwick {

// Bounds on what a browser sends: one head line (request line, header, chunk
// size or trailer line) without its line end, the header lines with the
// trailer lines, the body, and the time a request may take to arrive.
inline constexpr std::size_t maxHeadLineLength = 64 * 1024;
inline constexpr std::size_t maxHeaderLines = 100;
inline constexpr std::int64_t maxBodyLength = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds defaultRequestWait = std::chrono::seconds(60);

// A read that found the stream's deadline passed.
class StreamTimeout : public std::runtime_error {
public:
    StreamTimeout() : std::runtime_error("the peer sent nothing before the deadline") {}
};

// A buffered byte stream over one accepted TCP socket, which it owns (the
// socket is closed by close() or the destructor). Used by one thread.
class HttpStream {
public:
    explicit HttpStream(int socketFd, std::string hostName = "???");
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // The bytes up to and including the next LF; fewer (possibly none) at the
    // end of the stream. Throws std::system_error when the socket fails.
    [[nodiscard]] std::string readLine();
    // The same, absent as soon as the line would be longer than `limit` bytes
    // (its LF included), so that no more than that is ever held for one line.
    [[nodiscard]] std::optional<std::string> readLine(std::size_t limit);
    // Up to n bytes; fewer only at the end of the stream. Throws on failure.
    [[nodiscard]] std::string readBlock(std::size_t n);
    // Writes all bytes. Throws std::system_error on failure (peer gone).
    // moreFollows: the kernel may hold them back for the next write's bytes.
    void write(std::string_view bytes, bool moreFollows = false);
    // Writes `first` and then `second` as one stream of bytes, with as few
    // sends as the socket takes. Throws as write does.
    void writeJoined(std::string_view first, std::string_view second);
    void close();
    // Reads that would wait past the deadline throw StreamTimeout; absent: no deadline.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    [[nodiscard]] const std::string& hostName() const { return hostName_; }

private:
    void awaitReadable() const;
    bool fill();
    int fd_;
    std::string hostName_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// One request: head, then the body its Content-Length (one decimal integer) or
// chunked coding announces. Malformed input, a body cut short, a request past
// the bounds above and failures of the stream are read errors; it never throws
// for them. The head must arrive within `wait`, and the body within `wait` after it.
[[nodiscard]] ReadResult<HttpRequest> receiveHTTP(HttpStream& stream,
                                                  std::chrono::milliseconds wait = defaultRequestWait);
// (method, target, headers) of the head lines; the first line is the request line.
[[nodiscard]] ReadResult<std::tuple<std::string, Uri, Headers>> parseRequestHead(const std::vector<std::string>& lines);
// ("X-HTTP-Version", first word) in front when that word exists and is not "HTTP/1.1".
[[nodiscard]] Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers);
// The status line, the headers and the body exactly as given (nothing added).
// Throws std::system_error when the browser has gone away.
void writeResponse(HttpStream& stream, const HttpResponse& response);
void closeConnection(HttpStream& stream);

}  // namespace tarnwick
