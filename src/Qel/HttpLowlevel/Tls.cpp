// TLS client connections (SslConn) over OpenSSL.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/UpstreamSockets.hpp"
#include "Qel/Printed.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

// Lets unique_ptr give the session back to OpenSSL. SSL_free also frees the BIO attached with
// SSL_set_bio.
struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
// Drops one reference. OpenSSL counts references to a context, and a session made from it holds
// its own.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The library's errors queued on this thread, as one text.
std::string takeErrorText() {
    std::string text;
    // ERR_get_error removes the entry it returns, oldest first, and gives 0 once the queue is
    // empty. Two queued errors come out as "first; second", and the queue is left empty for the
    // next operation.
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer.data();
    }
    // A failure of the socket itself may leave nothing in OpenSSL's queue, so the message still
    // needs some text.
    return text.empty() ? std::string("no further detail") : text;
}

// ---- a socket BIO that sends with MSG_NOSIGNAL (a peer that has gone away
// makes a write fail instead of raising SIGPIPE in the process) and waits at
// most the idle limit for each read and write. A wait that runs out is marked
// in the BIO's socket record, since no exception may cross the library.

struct BioSocket {
    int fd = -1;
    std::chrono::milliseconds idleLimit;
    std::atomic<bool> timedOut = false;
};

BioSocket& socketOf(BIO* bio) { return *static_cast<BioSocket*>(BIO_get_data(bio)); }

// Whether the socket is ready within the limit; false also when the wait itself failed.
bool bioAwait(BioSocket& socket, short events) {
    try {
        if (awaitSocket(socket.fd, events, socket.idleLimit)) {
            return true;
        }
        socket.timedOut = true;
    } catch (...) {  // the failed wait is reported as a failed read or write
    }
    return false;
}

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    BioSocket& socket = socketOf(bio);
    for (;;) {
        if (!bioAwait(socket, POLLOUT)) {
            return -1;
        }
        const ssize_t sent = ::send(socket.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return static_cast<int>(sent);
        }
    }
}

int bioRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    BioSocket& socket = socketOf(bio);
    for (;;) {
        if (!bioAwait(socket, POLLIN)) {
            return -1;
        }
        const ssize_t got = ::recv(socket.fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return static_cast<int>(got);
        }
    }
}

// OpenSSL flushes the BIO during the handshake and needs a success answer. bioWrite hands its
// bytes to the socket at once, so there is nothing to flush. Other commands get 0.
long bioCtrl(BIO* /*bio*/, int command, long /*larg*/, void* /*parg*/) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO that is not marked as initialised.
int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The descriptor is not closed here because a UniqueFd owns it. Closing it in both places could
// hit an unrelated descriptor that has since reused the number.
int bioDestroy(BIO* /*bio*/) { return 1; }

// Made once: each new BIO type takes one of the library's few type numbers.
const BIO_METHOD* noSignalSocketMethod() {
    // Initialising a static local is thread-safe. If the lambda throws, the variable stays
    // uninitialised and the next call tries again.
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "tarnwick socket");
        if (m == nullptr || BIO_meth_set_write(m, bioWrite) != 1 || BIO_meth_set_read(m, bioRead) != 1 ||
            BIO_meth_set_ctrl(m, bioCtrl) != 1 || BIO_meth_set_create(m, bioCreate) != 1 ||
            BIO_meth_set_destroy(m, bioDestroy) != 1) {
            throw std::runtime_error("TLS: cannot set up the socket BIO: " + takeErrorText());
        }
        return m;
    }();
    return method;
}

// The record of a TLS connection, reached only through the connection's lock.
struct SslRecord {
    // An SSL object must not be used by two threads at once, which is why it is kept in the record
    // and not directly in SslConn.
    SslPtr sslContext;
    std::vector<std::string> sslPendingOutput;
    // Decrypted bytes that were received but not yet asked for. Both read methods take from its
    // front, so blocks and lines can be mixed freely.
    std::string sslUnreadInput;
    bool broken = false;  // after a fatal error no close notification may be sent
};

class SslConn final : public ConnFunctionsBundle {
public:
    SslConn(UniqueFd socket, std::unique_ptr<BioSocket> bioSocket, SslCtxPtr context, SslPtr ssl)
        : socket_(std::move(socket)), bioSocket_(std::move(bioSocket)), context_(std::move(context)) {
        record_.put(SslRecord{std::move(ssl), {}, {}});
    }
    SslConn(const SslConn&) = delete;
    SslConn& operator=(const SslConn&) = delete;
    ~SslConn() override {
        try {
            connClose();
        } catch (...) {
            // A destructor has nobody to report a failed close notification to.
        }
    }

    std::string connReadBlock(std::size_t n) override {
        Lease lease(*this);
        SslRecord& r = lease.record();
        while (r.sslUnreadInput.size() < n) {
            receiveExpected(r, "connReadBlock");
        }
        std::string block = r.sslUnreadInput.substr(0, n);
        r.sslUnreadInput.erase(0, n);
        return block;
    }

    std::string connReadLine() override {
        Lease lease(*this);
        SslRecord& r = lease.record();
        std::size_t scanned = 0;
        for (;;) {
            const std::size_t lf = r.sslUnreadInput.find('\n', scanned);
            if (lf != std::string::npos) {
                std::string line = r.sslUnreadInput.substr(0, lf + 1);
                r.sslUnreadInput.erase(0, lf + 1);
                return line;
            }
            scanned = r.sslUnreadInput.size();
            receiveExpected(r, "connReadLine");
        }
    }

    void connWrite(std::string_view text) override {
        Lease lease(*this);
        lease.record().sslPendingOutput.emplace_back(text);
    }

    void connFlush() override {
        Lease lease(*this);
        SslRecord& r = lease.record();
        std::string out;
        for (const std::string& chunk : r.sslPendingOutput) {
            out += chunk;
        }
        if (!out.empty()) {
            failIfClosed("connFlush");
            ERR_clear_error();
            std::size_t written = 0;
            if (SSL_write_ex(r.sslContext.get(), out.data(), out.size(), &written) != 1) {
                r.broken = true;
                if (bioSocket_->timedOut) {
                    throw UpstreamTimeout("SslConn:connFlush: timed out, no byte could be sent for " +
                                          describeLimit(bioSocket_->idleLimit));
                }
                throw std::runtime_error("SslConn:connFlush failed: " + takeErrorText());
            }
        }
        r.sslPendingOutput.clear();
    }

    std::string connGetContents() override { throw UserError("SslConn:connGetContents should not be called"); }

    // The close notification goes out when no other operation holds the record;
    // otherwise shutting the socket down ends that operation (a blocked read).
    void connClose() override {
        // The exchange lets one caller through, so the destructor does nothing after an explicit
        // close. The flag is set before the record is tried, so an operation that has yet to reach
        // failIfClosed stops there.
        if (closed_.exchange(true)) {
            return;
        }
        if (std::optional<SslRecord> r = record_.tryTake()) {
            if (!r->broken) {
                ERR_clear_error();
                (void)SSL_shutdown(r->sslContext.get());  // the peer's notification is not awaited
            }
            // The record goes back so that a later operation can still obtain it and report the
            // closed connection.
            record_.put(std::move(*r));
        }
        ::shutdown(socket_.get(), SHUT_RDWR);
    }

    bool connAwaitInput() override {
        Lease lease(*this);
        SslRecord& r = lease.record();
        return !r.sslUnreadInput.empty() || receive(r, "connReadLine");
    }

    bool connPeerHasClosed() override {
        if (closed_) {
            return true;
        }
        std::optional<SslRecord> r = record_.tryTake();
        if (!r) {
            return false;
        }
        const bool buffered = !r->sslUnreadInput.empty() || SSL_pending(r->sslContext.get()) > 0;
        record_.put(std::move(*r));
        if (buffered) {
            return false;
        }
        char byte = 0;
        const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

private:
    // Takes the record out of the lock and puts it back, however the operation ends.
    class Lease {
    public:
        explicit Lease(SslConn& conn) : conn_(conn), record_(conn.record_.take()) {}
        ~Lease() { conn_.record_.put(std::move(record_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        [[nodiscard]] SslRecord& record() { return record_; }

    private:
        SslConn& conn_;
        SslRecord record_;
    };

    // Appends received application data; false when the peer ended the
    // session (with or without a close notification) or reset it. The reads
    // and the handshake ahead of them fail once the idle limit has passed.
    [[nodiscard]] bool receive(SslRecord& r, std::string_view operation) const {
        failIfClosed(operation);
        std::array<char, 16384> chunk{};
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        if (SSL_read_ex(r.sslContext.get(), chunk.data(), chunk.size(), &got) == 1) {
            r.sslUnreadInput.append(chunk.data(), got);
            return true;
        }
        const int error = SSL_get_error(r.sslContext.get(), 0);
        if (error == SSL_ERROR_ZERO_RETURN) {
            return false;
        }
        r.broken = true;
        if (bioSocket_->timedOut) {
            throw UpstreamTimeout(std::string("SslConn:") + std::string(operation) +
                                  ": timed out, no byte received for " + describeLimit(bioSocket_->idleLimit));
        }
        if (error == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) {
            return false;
        }
        throw std::runtime_error(std::string("SslConn:") + std::string(operation) + ": " + takeErrorText());
    }

    void receiveExpected(SslRecord& r, std::string_view operation) const {
        if (!receive(r, operation)) {
            throw std::runtime_error(std::string("SslConn:") + std::string(operation) +
                                     ": the peer ended the TLS session before the expected bytes");
        }
    }

    void failIfClosed(std::string_view operation) const {
        if (closed_) {
            throw std::runtime_error(std::string("SslConn:") + std::string(operation) + ": the connection is closed");
        }
    }

    UniqueFd socket_;  // first members: closed after the TLS session is freed
    std::unique_ptr<BioSocket> bioSocket_;
    SslCtxPtr context_;
    Mailbox<SslRecord> record_;
    // Atomic because connClose sets it without holding the record, possibly while another thread
    // is reading.
    std::atomic<bool> closed_ = false;
};

[[nodiscard]] bool isIpAddress(const std::string& host) {
    std::array<unsigned char, 16> address{};
    return ::inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

}  // namespace

std::unique_ptr<ConnFunctionsBundle> openTlsConnection(const std::string& host, int port, std::string_view label) {
    ERR_clear_error();
    const std::string prefix = std::string(label) + ": TLS with " + printed(host);
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        throw std::runtime_error(prefix + ": cannot set up the TLS client: " + takeErrorText());
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    UniqueFd socket = connectedSocket(Endpoint{host, port}, label);
    // Declared before the session, which reads it until it is freed.
    auto bioSocket = std::make_unique<BioSocket>();
    bioSocket->fd = socket.get();
    bioSocket->idleLimit = upstreamTimeouts().idle;

    SslPtr ssl(SSL_new(context.get()));
    if (!ssl || SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
        (!isIpAddress(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)) {
        throw std::runtime_error(prefix + ": cannot set up the TLS session: " + takeErrorText());
    }
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    BIO* bio = BIO_new(noSignalSocketMethod());
    if (bio == nullptr) {
        throw std::runtime_error(prefix + ": cannot set up the TLS session: " + takeErrorText());
    }
    BIO_set_data(bio, bioSocket.get());
    SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here

    if (SSL_connect(ssl.get()) != 1) {
        if (bioSocket->timedOut) {
            throw UpstreamTimeout(prefix + ": handshake timed out, no byte moved for " +
                                  describeLimit(bioSocket->idleLimit));
        }
        const long verification = SSL_get_verify_result(ssl.get());
        if (verification != X509_V_OK) {
            throw std::runtime_error(prefix + ": the server certificate does not verify: " +
                                     X509_verify_cert_error_string(verification));
        }
        throw std::runtime_error(prefix + ": handshake failed: " + takeErrorText());
    }
    return std::make_unique<SslConn>(std::move(socket), std::move(bioSocket), std::move(context), std::move(ssl));
}

}  // namespace tarnwick
