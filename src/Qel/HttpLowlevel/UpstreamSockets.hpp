// Pieces shared by the upstream connection kinds (plain TCP and TLS): an owned
// socket, the host and port of a URI, and a connected IPv4 socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "Qel/HttpLowlevel/Upstream.hpp"

namespace tarnwick {

// An owned file descriptor, closed by the destructor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release();

private:
    int fd_ = -1;
};

struct Endpoint {
    std::string host;
    int port = 0;
};

// The host and port of a URI's authority (the default port when it names none).
// Throws UserError "<label>: no host in <printed URI>" without a host, and for a
// port that is not a number up to 65535.
[[nodiscard]] Endpoint endpointOf(const Uri& uri, int defaultPort, std::string_view label);

// Whether the socket becomes ready for the poll events (POLLIN, POLLOUT)
// within the limit; an end of the stream or an error counts as ready, so that
// the read or write that follows reports it.
[[nodiscard]] bool awaitSocket(int fd, short events, std::chrono::milliseconds limit);

// A keep-alive socket connected to the endpoint: a dotted IPv4 host is used
// directly, any other host is looked up and its first IPv4 address taken.
// Throws UserError "<label>: host lookup failure for <printed host>" and
// "<label>: no addresses in host entry for <printed host>", std::system_error
// when connecting fails and UpstreamTimeout when it takes longer than the
// connect limit; the socket is closed on every failure.
[[nodiscard]] UniqueFd connectedSocket(const Endpoint& endpoint, std::string_view label);

// A plain connection over a connected socket.
[[nodiscard]] std::unique_ptr<ConnFunctionsBundle> plainConnection(UniqueFd socket);

}  // namespace tarnwick
