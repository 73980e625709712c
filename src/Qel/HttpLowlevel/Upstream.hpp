// The client side: building requests for the game server, plain and TLS
// connections, reading responses, and single request/response exchanges.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Qel/HttpLowlevel/Messages.hpp"

namespace tarnwick {

// The operations the response reader and the connection channel need, one
// implementation per kind of connection (plain TCP, TLS).
class ConnFunctionsBundle {
public:
    virtual ~ConnFunctionsBundle() = default;
    // Exactly n bytes; throws when the connection ends first.
    [[nodiscard]] virtual std::string connReadBlock(std::size_t n) = 0;
    // The text up to and including the next LF (a CR before it stays).
    [[nodiscard]] virtual std::string connReadLine() = 0;
    virtual void connWrite(std::string_view text) = 0;
    virtual void connFlush() = 0;
    // Every byte up to the end of the connection.
    [[nodiscard]] virtual std::string connGetContents() = 0;
    // Releases the connection; later operations fail.
    virtual void connClose() = 0;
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
// Request line, headers and the empty line, as written upstream.
[[nodiscard]] std::string requestHeadText(const HttpRequest& request);
[[nodiscard]] HeaderPairs headerPairs(const Headers& headers);
[[nodiscard]] std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn);
[[nodiscard]] ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn);
[[nodiscard]] ReadResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                                      ReadResult<ResponseHead> head, const HttpRequest& request);

[[nodiscard]] std::unique_ptr<ConnFunctionsBundle> openTCPConnection(std::string_view baseUrl);
// IPv4 stream sockets with the keep-alive option set (file descriptors).
[[nodiscard]] int makeKeepAliveSocket(int protocolNumber);
[[nodiscard]] int newKeepAliveSocket();

[[nodiscard]] ReadResult<HttpResponse> plainRequest(const HttpRequest& request);
[[nodiscard]] ReadResult<HttpResponse> tlsRequest(const HttpRequest& request);
[[nodiscard]] ExchangeResult doHTTPreq(const GameRequest& request);
[[nodiscard]] ExchangeResult doHTTPSreq(const GameRequest& request);

}  // namespace tarnwick
