// Reading one HTTP request from a browser connection, writing the response
// back, and closing the connection.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Qel/HttpLowlevel/Messages.hpp"

namespace tarnwick {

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
    // Up to n bytes; fewer only at the end of the stream. Throws on failure.
    [[nodiscard]] std::string readBlock(std::size_t n);
    // Writes all bytes. Throws std::system_error on failure (peer gone).
    void write(std::string_view bytes);
    void close();
    [[nodiscard]] const std::string& hostName() const { return hostName_; }

private:
    bool fill();
    int fd_;
    std::string hostName_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// One request: head, then the body its Content-Length or chunked coding
// announces. Malformed input, a body cut short and failures of the stream are
// read errors; it never throws for them.
[[nodiscard]] ReadResult<HttpRequest> receiveHTTP(HttpStream& stream);
// (method, target, headers) of the head lines; the first line is the request line.
[[nodiscard]] ReadResult<std::tuple<std::string, Uri, Headers>> parseRequestHead(const std::vector<std::string>& lines);
// ("X-HTTP-Version", first word) in front when that word exists and is not "HTTP/1.1".
[[nodiscard]] Headers addVersionHeader(const std::vector<std::string>& versionWords, Headers headers);
// The status line, the headers and the body exactly as given (nothing added).
// Throws std::system_error when the browser has gone away.
void writeResponse(HttpStream& stream, const HttpResponse& response);
void closeConnection(HttpStream& stream);

}  // namespace tarnwick
