// The client side: building requests for the game server, plain and TLS
// connections, reading responses, and single request/response exchanges.
//
// Exchanges (plainRequest, tlsRequest) each use a new connection and may run on
// any thread. Malformed answers are read errors (ReadResult); failures of the
// connection itself (lookup, connect, TLS, an early end of the stream) are
// exceptions. TLS is TLS 1.2 or later with the library's default cipher suites,
// the server's chain verified against the system's trusted authorities (the
// SSL_CERT_FILE environment variable is honoured) and its name against the host.
//
// Every wait on an upstream peer is bounded (upstreamTimeouts): a connect, and
// any read or write that moves no byte for the idle limit, fail with
// UpstreamTimeout, whose message names the operation that timed out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Qel/HttpLowlevel/Messages.hpp"

namespace tarnwick {

// The longest waits on an upstream peer.
struct UpstreamTimeouts {
    std::chrono::milliseconds connect{15'000};
    // A read or write that moves no byte for this long fails.
    std::chrono::milliseconds idle{60'000};
};

// The limits in force (read when a connection is made).
[[nodiscard]] UpstreamTimeouts upstreamTimeouts();

// Installs other limits for the lifetime of the object (tests only; not nestable across threads).
class ScopedUpstreamTimeouts {
public:
    explicit ScopedUpstreamTimeouts(UpstreamTimeouts timeouts);
    ~ScopedUpstreamTimeouts();
    ScopedUpstreamTimeouts(const ScopedUpstreamTimeouts&) = delete;
    ScopedUpstreamTimeouts& operator=(const ScopedUpstreamTimeouts&) = delete;

private:
    UpstreamTimeouts previous_;
};

// A wait on an upstream peer that reached its limit.
class UpstreamTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "15 s", or "250 ms" for a limit that is not whole seconds.
[[nodiscard]] std::string describeLimit(std::chrono::milliseconds limit);

// The operations the response reader and the connection channel need, one
// implementation per kind of connection (plain TCP, TLS).
class ConnFunctionsBundle {
public:
    virtual ~ConnFunctionsBundle() = default;
    // Exactly n bytes; throws when the connection ends first.
    [[nodiscard]] virtual std::string connReadBlock(std::size_t n) = 0;
    // The text up to and including the next LF (a CR before it stays); throws at
    // the end of the stream. On a plain connection a last line without LF is
    // returned with one appended; on TLS it throws.
    [[nodiscard]] virtual std::string connReadLine() = 0;
    // Plain: sent at once. TLS: kept until connFlush.
    virtual void connWrite(std::string_view text) = 0;
    virtual void connFlush() = 0;
    // Every byte up to the end of the connection. TLS: always throws UserError
    // "SslConn:connGetContents should not be called".
    [[nodiscard]] virtual std::string connGetContents() = 0;
    // Ends the connection (TLS: with a close notification); later operations
    // fail. Safe while another thread is blocked reading: that read ends.
    virtual void connClose() = 0;
    // Waits until a byte can be read; false when the peer ended the connection
    // (or reset it) before sending one.
    [[nodiscard]] virtual bool connAwaitInput() = 0;
    // Without waiting: whether the peer has already ended the connection while
    // nothing was left to read. Not to be called while a read is under way.
    [[nodiscard]] virtual bool connPeerHasClosed() = 0;
};

struct GameRequest {
    Uri uri;  // absolute
    HttpRequest request;
};

// The result of one exchange: (absolute request URI, body, header pairs, status code).
struct ExchangeResult {
    Uri uri;
    std::string body;
    HeaderPairs headers;
    StatusCode code{};
};

struct ResponseHead {
    StatusCode code{};
    std::string reason;
    Headers headers;
};

[[nodiscard]] GameRequest buildGameRequest(std::string_view userAgent, const std::optional<std::string>& cookie,
                                           const Uri& absoluteUri, const std::optional<ParamList>& form,
                                           bool absoluteTarget);
// application/x-www-form-urlencoded text of a parameter list, with the kept characters of game requests.
[[nodiscard]] std::string formEncode(const ParamList& params);
// The same for a query in a request URI: "#", "[" and "]", which there would end
// the query or not parse, are escaped as well.
[[nodiscard]] std::string queryEncode(const ParamList& params);
// Request line, headers and the empty line, as written upstream.
[[nodiscard]] std::string requestHeadText(const HttpRequest& request);
[[nodiscard]] HeaderPairs headerPairs(const Headers& headers);
// The three digits of a status code, as in "404".
[[nodiscard]] std::string statusCodeText(const StatusCode& code);
// Lines up to and including one that is exactly CR LF (a lone LF does not end the head).
[[nodiscard]] std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn);
[[nodiscard]] ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn);
// The body by the status code, the request method, Transfer-Encoding (chunked)
// and Content-Length, else up to the end of the connection after printing
// "WARNING! No content-length header!". bodySent: whether the request body has
// gone out; when false, an interim (1xx) answer sends it. retryAllowed: a 417
// answer makes the request go once more.
[[nodiscard]] ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                                      ReadResult<ResponseHead> head, const HttpRequest& request);

// A plain connection to the host and port (80 when none) of an absolute URL.
// Throws UserError "openTCPConnection: host lookup failure for \"host\"" and
// "openTCPConnection: no addresses in host entry for \"host\"".
[[nodiscard]] std::unique_ptr<ConnFunctionsBundle> openTCPConnection(std::string_view baseUrl);
// A TLS connection (SslConn) to host:port; a chain or name that does not verify
// throws before anything is sent. The label starts the failure messages.
[[nodiscard]] std::unique_ptr<ConnFunctionsBundle> openTlsConnection(const std::string& host, int port,
                                                                     std::string_view label);
// IPv4 stream sockets with the keep-alive option set (file descriptors).
[[nodiscard]] int makeKeepAliveSocket(int protocolNumber);
[[nodiscard]] int newKeepAliveSocket();

// One exchange over a new plain connection, through the HTTP proxy named by
// TARNWICK_USE_PROXY_SERVER when it is set; "Connection: close" is added.
[[nodiscard]] ReadResult<HttpResponse> plainRequest(const HttpRequest& request);
// One exchange over a new TLS connection to the URI's host, always on port 443.
[[nodiscard]] ReadResult<HttpResponse> tlsRequest(const HttpRequest& request);
// plainRequest, or tlsRequest for an "https:" URI when no proxy is set. A read
// error is printed ("doHTTPreq: Left ...") and thrown as UserError "doHTTPreq [Left ...]".
[[nodiscard]] ExchangeResult doHTTPreq(const GameRequest& request);
// Always tlsRequest; read errors as above with "doHTTPSreq".
[[nodiscard]] ExchangeResult doHTTPSreq(const GameRequest& request);

}  // namespace tarnwick
