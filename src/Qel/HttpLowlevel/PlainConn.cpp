// Plain TCP connections: sockets, host lookup, and the buffered connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Qel/HttpLowlevel/UpstreamSockets.hpp"
#include "Qel/Printed.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

std::atomic<std::int64_t> connectLimitMillis{UpstreamTimeouts{}.connect.count()};
std::atomic<std::int64_t> idleLimitMillis{UpstreamTimeouts{}.idle.count()};

void installTimeouts(const UpstreamTimeouts& timeouts) {
    connectLimitMillis = timeouts.connect.count();
    idleLimitMillis = timeouts.idle.count();
}

}  // namespace

UpstreamTimeouts upstreamTimeouts() {
    return UpstreamTimeouts{std::chrono::milliseconds(connectLimitMillis.load()),
                            std::chrono::milliseconds(idleLimitMillis.load())};
}

ScopedUpstreamTimeouts::ScopedUpstreamTimeouts(UpstreamTimeouts timeouts) : previous_(upstreamTimeouts()) {
    installTimeouts(timeouts);
}

ScopedUpstreamTimeouts::~ScopedUpstreamTimeouts() { installTimeouts(previous_); }

std::string describeLimit(std::chrono::milliseconds limit) {
    const std::int64_t ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

bool awaitSocket(int fd, short events, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}

UniqueFd::~UniqueFd() {
    // A negative value means that no descriptor is owned, which is the state release() leaves
    // behind.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number, which the
    // system may by then have given to something else.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

// The caller becomes responsible for closing the returned descriptor; the destructor then does
// nothing.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int makeKeepAliveSocket(int protocolNumber) {
    // Held in a UniqueFd so that the throw after a failed setsockopt still closes it. SOCK_CLOEXEC
    // keeps the socket from leaking into programs started by exec.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocolNumber));
    if (fd.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "makeKeepAliveSocket: socket");
    }
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        throw std::system_error(errno, std::generic_category(), "makeKeepAliveSocket: setsockopt SO_KEEPALIVE");
    }
    return fd.release();
}

int newKeepAliveSocket() {
    protoent entry{};
    protoent* found = nullptr;
    std::array<char, 1024> buffer{};
    // An unknown name can be reported by a zero return with a null result, so both are tested. The
    // reentrant lookup keeps its strings in the local buffer, and only the integer p_proto is used
    // afterwards.
    if (::getprotobyname_r("tcp", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw std::runtime_error("newKeepAliveSocket: protocol \"tcp\" not in the protocol database");
    }
    return makeKeepAliveSocket(found->p_proto);
}

Endpoint endpointOf(const Uri& uri, int defaultPort, std::string_view label) {
    const std::string host = uri.hostName();
    if (!uri.authority || host.empty()) {
        throw UserError(std::string(label) + ": no host in " + printed(uri));
    }
    // Port text of fewer than two characters, such as none at all or a lone ":", selects the
    // default instead of being an error. The authority may be dereferenced here because the check
    // above has thrown when it is missing.
    if (uri.authority->port.size() < 2) {
        return Endpoint{host, defaultPort};
    }
    const std::optional<int> port = uri.portNumber();
    if (!port) {
        throw UserError(std::string(label) + ": invalid port in " + printed(uri));
    }
    return Endpoint{host, *port};
}

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

// Tries the host as a dotted IPv4 literal first, which needs no lookup, and only then asks the
// resolver. Only the first IPv4 address is used; a failed connect does not move on to the next
// one.
in_addr hostAddress(const std::string& host, std::string_view label) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    // The sockets are created as AF_INET, so other address families could not be connected. Fixing
    // the socket type also avoids one entry per type for the same address.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
    // Takes the list over before the result code is examined, so every throw and return below
    // frees it. After a failed lookup raw is still null and the deleter is not called.
    const std::unique_ptr<addrinfo, AddrInfoFree> results(raw);
    if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
        throw UserError(std::string(label) + ": no addresses in host entry for " + printed(host));
    }
    if (rc != 0) {
        throw UserError(std::string(label) + ": host lookup failure for " + printed(host));
    }
    for (const addrinfo* info = results.get(); info != nullptr; info = info->ai_next) {
        if (info->ai_family == AF_INET && info->ai_addr != nullptr) {
            return reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr;
        }
    }
    throw UserError(std::string(label) + ": no addresses in host entry for " + printed(host));
}

// A buffered handle on a connected socket. One reader and one writer may use it
// at the same time: reads touch only the input buffer, writes go straight out.
class PlainConn final : public ConnFunctionsBundle {
public:
    PlainConn(UniqueFd socket, std::chrono::milliseconds idleLimit)
        : socket_(std::move(socket)), idleLimit_(idleLimit) {}
    PlainConn(const PlainConn&) = delete;
    PlainConn& operator=(const PlainConn&) = delete;
    ~PlainConn() override = default;

    std::string connReadBlock(std::size_t n) override {
        std::string block;
        if (buffered() > 0 && n >= buffered() && buffered() >= input_.capacity() / 2) {
            // All that is buffered belongs to the block, and fills most of the
            // buffer (a body is mostly in with its head): the buffer itself
            // becomes the block, so that a page is not copied once more. A
            // small block at the end of a large buffer is copied instead, so
            // that it does not keep the whole buffer.
            block = std::move(input_);
            block.erase(0, start_);
            input_.clear();
            start_ = 0;
        }
        // Room for the announced size up to a bound: beyond it the block grows
        // with what arrives, so a huge announced size reserves little up front.
        block.reserve(std::min(n, maxBlockReserve));
        while (block.size() < n) {
            if (buffered() == 0) {
                // What arrives goes to the block at once; only what lies beyond it is buffered.
                if (!receiveInto(block, n - block.size(), "connReadBlock")) {
                    throw std::runtime_error("connReadBlock: the connection ended after " +
                                             std::to_string(block.size()) + " of " + std::to_string(n) + " bytes");
                }
                continue;
            }
            const std::size_t take = std::min(n - block.size(), buffered());
            block.append(input_, start_, take);
            consume(take);
        }
        return block;
    }

    std::string connReadLine() override {
        std::size_t scanned = 0;  // buffered bytes already known to hold no LF
        for (;;) {
            // scanned counts from start_, not from the front of input_, because receive() may drop
            // the consumed prefix and reset start_. With start_ = 5 and 12 bytes held, scanned
            // becomes 7; after the next receive start_ is 0 and the search resumes at 7, the first
            // new byte.
            const std::size_t lf = input_.find('\n', start_ + scanned);
            if (lf != std::string::npos) {
                std::string line = input_.substr(start_, lf + 1 - start_);
                consume(line.size());
                return line;
            }
            scanned = buffered();
            if (!receive("connReadLine")) {
                break;
            }
        }
        // End of stream with nothing left is an error here, so a caller never gets an empty line;
        // a blank line still arrives with its LF.
        if (buffered() == 0) {
            throw std::runtime_error("connReadLine: end of file");
        }
        // A last line without LF reads as if it had one.
        std::string line = input_.substr(start_);
        consume(line.size());
        line += '\n';
        return line;
    }

    void connWrite(std::string_view text) override {
        failIfClosed("connWrite");
        // The socket is waited for only when it has no room: a request mostly fits at once.
        while (!text.empty()) {
            const ssize_t sent = ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                text.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw std::system_error(errno, std::generic_category(), "connWrite");
            }
            if (!awaitSocket(socket_.get(), POLLOUT, idleLimit_)) {
                throw UpstreamTimeout("connWrite: timed out, no byte could be sent for " + describeLimit(idleLimit_));
            }
        }
    }

    // connWrite sends at once, so nothing is ever held back.
    void connFlush() override { failIfClosed("connFlush"); }

    // Reads until the peer ends its side, so it can block for as long as the connection stays
    // open. Bytes buffered by earlier reads come first in the result.
    std::string connGetContents() override {
        while (receive("connGetContents")) {
        }
        std::string rest = input_.substr(start_);
        consume(rest.size());
        return rest;
    }

    // Shutting down (rather than closing) wakes a reader blocked on another
    // thread and keeps the descriptor number from being reused under it; the
    // descriptor is closed by the destructor.
    void connClose() override {
        // The exchange lets only the first call shut the socket down. The flag is set beforehand,
        // so a woken reader that calls receive() again gets the closed error.
        if (!closed_.exchange(true)) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }

    bool connAwaitInput() override {
        if (buffered() > 0) {
            return true;
        }
        try {
            return receive("connReadLine");
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::connection_reset) {
                return false;
            }
            throw;
        }
    }

    bool connPeerHasClosed() override {
        if (closed_) {
            return true;
        }
        if (buffered() > 0) {
            return false;
        }
        char byte = 0;
        const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

private:
    [[nodiscard]] std::size_t buffered() const { return input_.size() - start_; }

    // n must not exceed buffered(). Advancing an index spares moving the remaining bytes for each
    // line read; the string is emptied once everything is used.
    void consume(std::size_t n) {
        start_ += n;
        if (start_ == input_.size()) {
            input_.clear();
            start_ = 0;
        }
    }

    // Appends what the socket has; false at the end of the stream. The socket
    // is waited for only when it has nothing yet.
    bool receive(std::string_view operation) {
        const std::optional<std::size_t> got = receiveChunk(operation);
        if (got) {
            appendToInput(std::string_view(chunk_.get(), *got));
        }
        return got.has_value();
    }

    // As receive, with nothing buffered: up to `wanted` of the bytes go to the
    // block, and the rest to the buffer.
    bool receiveInto(std::string& block, std::size_t wanted, std::string_view operation) {
        const std::optional<std::size_t> got = receiveChunk(operation);
        if (got) {
            const std::string_view bytes(chunk_.get(), *got);
            const std::size_t toBlock = std::min(wanted, bytes.size());
            block.append(bytes.substr(0, toBlock));
            if (toBlock < bytes.size()) {
                appendToInput(bytes.substr(toBlock));
            }
        }
        return got.has_value();
    }

    void appendToInput(std::string_view bytes) {
        if (start_ > 0) {
            input_.erase(0, start_);
            start_ = 0;
        }
        input_.append(bytes);
    }

    // The count of bytes the socket had, put in the chunk; none at the end of
    // the stream.
    std::optional<std::size_t> receiveChunk(std::string_view operation) {
        failIfClosed(operation);
        for (;;) {
            const ssize_t got = ::recv(socket_.get(), chunk_.get(), receiveSize, MSG_DONTWAIT);
            if (got > 0) {
                return static_cast<std::size_t>(got);
            }
            if (got == 0) {
                return std::nullopt;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw std::system_error(errno, std::generic_category(), std::string(operation));
            }
            if (!awaitSocket(socket_.get(), POLLIN, idleLimit_)) {
                throw UpstreamTimeout(std::string(operation) + ": timed out, no byte received for " +
                                      describeLimit(idleLimit_));
            }
        }
    }

    static constexpr std::size_t receiveSize = 65536;
    // A block reserves at most this much before its bytes arrive.
    static constexpr std::size_t maxBlockReserve = std::size_t{1} << 20;

    void failIfClosed(std::string_view operation) const {
        if (closed_) {
            throw std::runtime_error(std::string(operation) + ": the connection is closed");
        }
    }

    UniqueFd socket_;
    const std::chrono::milliseconds idleLimit_;
    std::atomic<bool> closed_ = false;
    std::string input_;
    std::size_t start_ = 0;
    const std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(receiveSize);
};

}  // namespace

UniqueFd connectedSocket(const Endpoint& endpoint, std::string_view label) {
    UniqueFd socket(newKeepAliveSocket());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(endpoint.port));
    address.sin_addr = hostAddress(endpoint.host, label);
    const std::string what = std::string(label) + ": connect to " + endpoint.host + ":" + std::to_string(endpoint.port);
    // Connecting without blocking bounds the wait for a peer that never answers.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            throw std::system_error(errno, std::generic_category(), what);
        }
        const std::chrono::milliseconds limit = upstreamTimeouts().connect;
        if (!awaitSocket(socket.get(), POLLOUT, limit)) {
            throw UpstreamTimeout(what + ": timed out after " + describeLimit(limit));
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), what);
        }
    }
    if (::fcntl(socket.get(), F_SETFL, flags) != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return socket;
}

std::unique_ptr<ConnFunctionsBundle> plainConnection(UniqueFd socket) {
    // connWrite sends at once: a request's head and body go out as separate
    // writes, and the second must not wait for the peer's delayed ACK.
    const int on = 1;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::make_unique<PlainConn>(std::move(socket), upstreamTimeouts().idle);
}

std::unique_ptr<ConnFunctionsBundle> openTCPConnection(std::string_view baseUrl) {
    const std::optional<Uri> uri = Uri::parseAbsolute(baseUrl);
    if (!uri) {
        throw UserError("openTCPConnection: not an absolute URI: " + printed(std::string(baseUrl)));
    }
    const Endpoint endpoint = endpointOf(*uri, 80, "openTCPConnection");
    return plainConnection(connectedSocket(endpoint, "openTCPConnection"));
}

}  // namespace tarnwick
