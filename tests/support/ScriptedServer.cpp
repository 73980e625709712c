/*
 * Runs a loopback TCP or TLS server whose connections are each driven by a caller-supplied script,
 * and issues throwaway certificates for the TLS case. An accept thread polls the listening socket
 * and a wake pipe, and starts one thread per connection. That thread hands its script a connection
 * object, which buffers incoming bytes, parses requests and writes replies. What arrives, what is
 * parsed and what fails goes into lists guarded by one mutex, with a condition variable that lets
 * a test wait for connections, requests or finished scripts. The server's destructor stops
 * accepting first, then shuts down the open sockets, and only then joins their threads.
 */
#include "support/ScriptedServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tarnwick::testsupport {

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". A second
// call in a row therefore returns an empty string.
std::string openSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += text.empty() ? "" : "; ";
        text += buffer.data();
    }
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test comes first because this form of std::equal reads as many characters from b as
    // a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Without the cast a negative char would be passed to tolower, which is undefined
               // behaviour.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string withoutLineEnd(std::string line) {
    // Strips a whole run of line-end characters: "Host: a\r\n" becomes "Host: a", and a bare
    // "\r\n" becomes empty.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// Takes the descriptor by reference and resets it to -1, so closing twice is harmless and cannot
// hit a number the system has since given to another file.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A fixed port is shared by every test process: hold it under a file lock.
int lockPort(std::uint16_t port) {
    // The port number is part of the file name, so processes using different ports do not wait for
    // each other.
    const auto path = std::filesystem::temp_directory_path() / ("tarnwick-test-port-" + std::to_string(port) + ".lock");
    // Close-on-exec matters for the lock: a flock belongs to the open file description, so a
    // program started by the test would otherwise inherit it and keep the port locked.
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // A blocking flock has no time limit, so this polls every 10 ms and gives up after 120
    // seconds.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(fd);
            // Thrown as a system_error, so tryListen reports a busy port as a reason and not as an
            // exception.
            throw std::system_error(EBUSY, std::generic_category(), "port " + std::to_string(port) + " stays locked");
        }
        std::this_thread::sleep_for(10ms);
    }
    // The lock lasts until the caller closes this descriptor. The file itself stays in the
    // temporary directory.
    return fd;
}

}  // namespace

// Names match in any letter case. When a header is repeated, the first one received wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// State of one accepted connection, shared by its own thread and the server's list. The server
// needs it to shut the socket down from outside and to join the thread.
struct ConnectionState {
    std::size_t index = 0;
    std::mutex mutex;  // guards fd against shutdown from the destructor while it closes
    int fd = -1;
    SSL* ssl = nullptr;  // used by the connection's thread only
    std::thread thread;

    // The thread has to be joined before this runs, since destroying a joinable std::thread ends
    // the process. SSL_free accepts null, and it leaves the descriptor open because SSL_set_fd
    // does not hand over ownership.
    ~ConnectionState() {
        SSL_free(ssl);
        closeFd(fd);
    }

    // Ends a blocked read or write on the connection's thread without releasing the descriptor
    // number. Only close() gives the number back, so the thread never works on a reused one.
    void shutdown() {
        const std::lock_guard lock(mutex);
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    // Takes the same mutex as shutdown(), so the descriptor cannot be closed and reused between
    // that method's check and its system call.
    void close() {
        const std::lock_guard lock(mutex);
        closeFd(fd);
    }
};

// Owns the OpenSSL context from the moment it is created, so a failure while loading the
// certificate or key still frees it. SSL_CTX_free accepts null.
struct ScriptedServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    ~TlsContext() { SSL_CTX_free(ctx); }
};

// ---------------------------------------------------------------- connection

ScriptedConnection::ScriptedConnection(ScriptedServer& server, std::shared_ptr<ConnectionState> state)
    : server_(server), state_(std::move(state)) {}

std::size_t ScriptedConnection::index() const { return state_->index; }

// Waits for one batch of bytes, at most 16384, and appends it to buffer_. Returns false when the
// peer has ended its stream and throws when the read fails. The read methods call it repeatedly
// until they have what they need.
bool ScriptedConnection::receive() {
    failIfClosed();
    std::array<char, 16384> chunk{};
    // Loops only to repeat a recv that a signal interrupted; the other paths return or throw.
    for (;;) {
        int got = 0;
        if (state_->ssl != nullptr) {
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call would make it misjudge this read.
            ERR_clear_error();
            got = SSL_read(state_->ssl, chunk.data(), static_cast<int>(chunk.size()));
            if (got <= 0) {
                const int error = SSL_get_error(state_->ssl, got);
                // Both a close notification and a bare end of the stream count as the peer's
                // normal end.
                if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
                    return false;
                }
                if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    throw ScriptError("timed out waiting for the peer");
                }
                throw ScriptError("TLS read failed: " + openSslErrors());
            }
        } else {
            const ssize_t n = ::recv(state_->fd, chunk.data(), chunk.size(), 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    throw ScriptError("timed out waiting for the peer");
                }
                throw ScriptError(std::string("read failed: ") + std::strerror(errno));
            }
            if (n == 0) {
                return false;
            }
            got = static_cast<int>(n);
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        // Recorded on arrival, before the script asks for it, so receivedBytes() can show more
        // than the script has read. Over TLS these are the decrypted bytes.
        server_.recordReceived(state_->index, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        return true;
    }
}

// Only this connection's thread closes the descriptor, so reading it here is safe.
void ScriptedConnection::failIfClosed() const {
    if (state_->fd < 0) {
        throw ScriptError("the script has closed the connection");
    }
}

// Moves up to n bytes from buffer_ to consumed_. Each read method hands out its bytes through
// here, which lets readRequest cut the raw text of a request out of consumed_.
std::string ScriptedConnection::take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    consumed_ += out;
    return out;
}

// Returns the line with its line end included. Bytes after it stay in buffer_ for the next read.
std::string ScriptedConnection::readLine() {
    std::size_t lf = std::string::npos;
    while ((lf = buffer_.find('\n')) == std::string::npos) {
        if (!receive()) {
            throw ScriptError("the peer closed before the end of a line");
        }
    }
    return take(lf + 1);
}

// Reads up to and including the first blank line, accepting both CRLF and bare LF. It also serves
// for the trailer part after a chunked body.
std::string ScriptedConnection::readHead() {
    std::string head;
    for (;;) {
        const std::string line = readLine();
        head += line;
        if (line == "\r\n" || line == "\n") {
            return head;
        }
    }
}

// Receives until n bytes are buffered and leaves any surplus in place, such as the start of a
// following request.
std::string ScriptedConnection::readBytes(std::size_t n) {
    while (buffer_.size() < n) {
        if (!receive()) {
            throw ScriptError("the peer closed after " + std::to_string(buffer_.size()) + " of " + std::to_string(n) +
                              " bytes");
        }
    }
    return take(n);
}

// Returns only when the peer ends its side; a peer that stays connected but silent leads to an
// exception from receive().
std::string ScriptedConnection::readToEnd() {
    while (receive()) {
    }
    return take(buffer_.size());
}

std::optional<ReceivedRequest> ScriptedConnection::readRequestOrEnd() {
    // Only an end before the first byte of a request counts as no further request. If the peer
    // closes part way through, readRequest throws.
    if (buffer_.empty() && !receive()) {
        return std::nullopt;
    }
    return readRequest();
}

ReceivedRequest ScriptedConnection::readRequest() {
    // Marks where this request starts in consumed_, which keeps growing over the life of the
    // connection.
    const std::size_t start = consumed_.size();
    ReceivedRequest request;
    const std::string head = readHead();
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        const std::size_t end = head.find('\n', pos);
        // The head always ends in a line feed, so the search for one succeeds on each pass. The
        // closing blank line becomes empty, has no colon and is skipped.
        const std::string line = withoutLineEnd(head.substr(pos, end + 1 - pos));
        pos = end + 1;
        if (first) {
            request.requestLine = line;
            const std::size_t space = line.find(' ');
            request.method = line.substr(0, space);
            if (space != std::string::npos) {
                const std::size_t next = line.find(' ', space + 1);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
                // characters from position 4, "/a". Without a second space the rest of the line is
                // taken.
                request.target = line.substr(space + 1, next == std::string::npos ? next : next - space - 1);
            }
            first = false;
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
        }
    }
    // Chunked coding is looked at first and takes precedence over a Content-Length. With neither
    // header the body stays empty.
    const auto coding = request.header("Transfer-Encoding");
    if (coding && equalsIgnoringCase(trimmed(*coding), "chunked")) {
        for (;;) {
            // The size is hexadecimal, and stoul stops at the first character that is not a digit,
            // so "1a;x=1" gives 26. A line without a number throws, which ends the script.
            const std::size_t size = std::stoul(readLine(), nullptr, 16);
            if (size == 0) {
                (void)readHead();
                // The zero chunk has no data; what was read after it is the trailer lines up to
                // the blank line. "4\r\nWiki\r\n0\r\n\r\n" thus gives the body "Wiki".
                break;
            }
            request.body += readBytes(size);
            (void)readLine();
        }
    } else if (const auto length = request.header("Content-Length")) {
        request.body = readBytes(std::stoul(*length));
    }
    // Holds the bytes exactly as sent, including chunk sizes and trailers, whereas body holds only
    // the joined data.
    request.raw = consumed_.substr(start);
    request.connection = state_->index;
    // Recorded before the script gets the request, so a client that has seen the answer will find
    // it in requests().
    server_.recordRequest(request);
    return request;
}

// Sends everything or throws. A single send may accept only part of the data, so the view shrinks
// by what went out until it is empty.
void ScriptedConnection::write(std::string_view bytes) {
    failIfClosed();
    while (!bytes.empty()) {
        if (state_->ssl != nullptr) {
            ERR_clear_error();
            std::size_t written = 0;
            if (SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &written) != 1) {
                throw ScriptError("TLS write failed: " + openSslErrors());
            }
            bytes.remove_prefix(written);
            continue;
        }
        // MSG_NOSIGNAL turns a write to a vanished peer into an error return. The TLS branch has
        // no such flag and relies on runConnection blocking SIGPIPE.
        const ssize_t sent = ::send(state_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ScriptError(std::string("write failed: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Ends only the sending direction, so the script can still read what the peer sends. Over TLS the
// close notification has to go out first, while the socket can still send.
void ScriptedConnection::shutdownWrite() {
    if (state_->ssl != nullptr) {
        (void)SSL_shutdown(state_->ssl);
    }
    const std::lock_guard lock(state_->mutex);
    if (state_->fd >= 0) {
        ::shutdown(state_->fd, SHUT_WR);
    }
}

void ScriptedConnection::close() { state_->close(); }

// ---------------------------------------------------------------- server

ScriptedServer::ScriptedServer(Script script, ScriptedServerOptions options)
    : ScriptedServer(std::vector<Script>{std::move(script)}, std::move(options)) {}

// Acquires everything in order and starts the accept thread last, because that thread uses the
// sockets, the pipe and the port set up before it. Connection i runs scripts[i], and later
// connections repeat the last script.
ScriptedServer::ScriptedServer(std::vector<Script> scripts, ScriptedServerOptions options)
    : scripts_(std::move(scripts)), options_(std::move(options)) {
    if (scripts_.empty()) {
        throw std::invalid_argument("ScriptedServer needs at least one script");
    }
    try {
        if (options_.tls) {
            tls_ = std::make_unique<TlsContext>();
            tls_->ctx = SSL_CTX_new(TLS_server_method());
            if (tls_->ctx == nullptr ||
                SSL_CTX_use_certificate_chain_file(tls_->ctx, options_.tls->certificateFile.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_->ctx, options_.tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("ScriptedServer: TLS set-up failed: " + openSslErrors());
            }
            // A client that closes without a close notification ends the stream like one that sends it.
            SSL_CTX_set_options(tls_->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        }
        // The lock is taken before bind so that two test processes do not compete for a fixed
        // port. Port 0 lets the system choose a free one and needs no lock.
        if (options_.port != 0) {
            portLock_ = lockPort(options_.port);
        }
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "ScriptedServer: socket");
        }
        // Lets a fixed port be bound again while old connections on it are still in the TIME_WAIT
        // state.
        const int on = 1;
        (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "ScriptedServer: bind 127.0.0.1:" + std::to_string(options_.port));
        }
        if (::listen(listenFd_, 128) != 0) {
            throw std::system_error(errno, std::generic_category(), "ScriptedServer: listen");
        }
        // With port 0 the real number is known only after bind, so it is read back from the
        // socket.
        socklen_t length = sizeof address;
        if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::system_error(errno, std::generic_category(), "ScriptedServer: getsockname");
        }
        port_ = ntohs(address.sin_port);
        // Writing to this pipe is how the destructor gets the accept thread out of a poll that has
        // no time limit.
        std::array<int, 2> wake{};
        if (::pipe2(wake.data(), O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "ScriptedServer: pipe");
        }
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the plain
        // descriptors are closed here. tls_ frees itself.
        closeFd(listenFd_);
        closeFd(wakeRead_);
        closeFd(wakeWrite_);
        closeFd(portLock_);
        throw;
    }
}

ScriptedServer::~ScriptedServer() {
    // The value is irrelevant and never read; the byte only makes the pipe readable. Once the
    // accept thread is joined, connections_ can no longer grow.
    const char stop = 's';
    (void)::write(wakeWrite_, &stop, 1);
    acceptThread_.join();
    std::vector<std::shared_ptr<ConnectionState>> connections;
    {
        // The list is copied so that the mutex is free during the joins: each connection thread
        // locks it when it finishes, and holding it here would deadlock.
        const std::lock_guard lock(mutex_);
        connections = connections_;
    }
    // All sockets are shut down before the first join, so blocked scripts end together and not one
    // after another at their time limits.
    for (const auto& connection : connections) {
        connection->shutdown();
    }
    for (const auto& connection : connections) {
        connection->thread.join();
    }
    closeFd(listenFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    closeFd(portLock_);
}

std::string ScriptedServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ScriptedServer::baseUrl() const { return "http://" + hostPort() + "/"; }

// Runs on the accept thread until the wake pipe fires or a call fails for good. Such a failure
// goes to the error list, as an exception leaving a thread would end the process.
void ScriptedServer::acceptLoop() {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listenFd_, POLLIN, 0}, pollfd{wakeRead_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            recordError(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        // Checked before the listening socket, so a request to stop wins over a waiting
        // connection.
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An aborted connection means that the client left before it was accepted, which is no
            // reason to stop serving.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            recordError(std::string("accept failed: ") + std::strerror(errno));
            return;
        }
        // A timeval wants whole seconds and a remainder below one million microseconds: 2.5
        // seconds become 2 and 500000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.timeout);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout - seconds);
        const timeval limit{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        auto state = std::make_shared<ConnectionState>();
        state->fd = fd;
        // Held until the new thread is stored, so waiters see the list entry, the byte record and
        // the thread appear together.
        const std::lock_guard lock(mutex_);
        // Index and received_ entry are set before the thread starts, because the thread uses the
        // index to choose its script and to record bytes.
        state->index = connections_.size();
        received_.emplace_back();
        connections_.push_back(state);
        state->thread = std::thread([this, state] { runConnection(state); });
        changed_.notify_all();
    }
}

// Body of a connection thread: TLS handshake if configured, then the script, then the close.
// Exceptions derived from std::exception end up in scriptErrors() with the connection's index.
void ScriptedServer::runConnection(const std::shared_ptr<ConnectionState>& state) {
    // A TLS write to a peer that has gone must fail, not raise SIGPIPE in the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        if (tls_) {
            state->ssl = SSL_new(tls_->ctx);
            ERR_clear_error();
            if (state->ssl == nullptr || SSL_set_fd(state->ssl, state->fd) != 1 || SSL_accept(state->ssl) != 1) {
                throw ScriptError("TLS handshake failed: " + openSslErrors());
            }
        }
        ScriptedConnection connection(*this, state);
        // With two scripts, connections 0, 1, 2 and 3 run scripts 0, 1, 1 and 1. Several threads
        // may therefore call the same script object at once.
        scripts_[std::min(state->index, scripts_.size() - 1)](connection);
        if (state->ssl != nullptr) {
            (void)SSL_shutdown(state->ssl);
        }
    } catch (const std::exception& e) {
        recordError("connection " + std::to_string(state->index) + ": " + e.what());
    }
    // Closes even after a failed script, and before the count goes up, so a test that waited for
    // finished connections knows that their sockets are closed.
    state->close();
    const std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
}

void ScriptedServer::recordRequest(ReceivedRequest request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
}

// Wakes nobody, since the wait methods look only at connections, requests and finished scripts.
void ScriptedServer::recordReceived(std::size_t connection, std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    received_.at(connection) += bytes;
}

void ScriptedServer::recordError(std::string error) {
    const std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
}

std::size_t ScriptedServer::connectionCount() const {
    const std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t ScriptedServer::requestCount() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

// Returns a copy, because connection threads may append to the list as soon as the lock is
// released.
std::vector<ReceivedRequest> ScriptedServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

// A connection that has not been accepted yet gives an empty string, not an error.
std::string ScriptedServer::receivedBytes(std::size_t connection) const {
    const std::lock_guard lock(mutex_);
    return connection < received_.size() ? received_[connection] : std::string();
}

std::vector<std::string> ScriptedServer::scriptErrors() const {
    const std::lock_guard lock(mutex_);
    return errors_;
}

// Calls done with mutex_ held, so a condition reads the members directly and must not call the
// public getters, which would lock the mutex again. Returns false if the condition still fails
// after the configured timeout.
bool ScriptedServer::waitFor(const std::function<bool()>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, options_.timeout, done);
}

bool ScriptedServer::waitForConnections(std::size_t n) const {
    return waitFor([&] { return connections_.size() >= n; });
}

bool ScriptedServer::waitForRequests(std::size_t n) const {
    return waitFor([&] { return requests_.size() >= n; });
}

// Counts connections whose script failed as well as those that ended normally.
bool ScriptedServer::waitForFinishedConnections(std::size_t n) const {
    return waitFor([&] { return finished_ >= n; });
}

// Turns system errors such as a port in use into a null result with the reason in whyNot. Other
// exceptions, such as a failed TLS set-up, still reach the caller. On success whyNot is left
// unchanged.
std::unique_ptr<ScriptedServer> tryListen(ScriptedServer::Script script, ScriptedServerOptions options,
                                          std::string& whyNot) {
    try {
        return std::make_unique<ScriptedServer>(std::move(script), std::move(options));
    } catch (const std::system_error& e) {
        whyNot = e.what();
        return nullptr;
    }
}

// ---------------------------------------------------------------- ready-made scripts

ScriptedServer::Script answerRequests(std::function<std::string(const ReceivedRequest&)> answer,
                                      std::size_t maxRequests) {
    // The limit applies to each connection separately; after it the script returns and the
    // connection closes. The answer function is shared by concurrent connections, so it must
    // tolerate parallel calls.
    return [answer = std::move(answer), maxRequests](ScriptedConnection& c) {
        for (std::size_t n = 0; n < maxRequests; ++n) {
            const std::optional<ReceivedRequest> request = c.readRequestOrEnd();
            if (!request) {
                return;
            }
            c.write(answer(*request));
        }
    };
}

ScriptedServer::Script respondOnce(std::string response) {
    return [response = std::move(response)](ScriptedConnection& c) {
        (void)c.readRequest();
        c.write(response);
    };
}

// Adds Content-Length itself, after the given headers, so callers should not pass one. Code 404
// with body "no" and no headers gives "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno".
std::string httpResponse(int code, std::string_view body, const HeaderList& headers) {
    const char* reason = code == 200 ? "OK" : code == 302 ? "Found" : code == 404 ? "Not Found" : "Status";
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// ---------------------------------------------------------------- certificates

namespace {

// This and the next two types are deleters for unique_ptr, so that keys, certificates and files
// are released when a check throws.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct FileClose {
    // unique_ptr does not call its deleter for null, so a failed fopen never reaches fclose, which
    // does not accept null.
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, std::string_view what) {
    if (!ok) {
        throw std::runtime_error("TestCertificates: " + std::string(what) + ": " + openSslErrors());
    }
}

PkeyPtr newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Builds an extension from OpenSSL's text syntax. The context names issuer and subject because
// "hash" is computed from the subject's public key and "keyid" is taken from the issuer, so both
// must be filled in beforehand.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed here, before the check that may throw.
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

// A certificate for the subject's key; self-signed when issuer is null.
X509Ptr newCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                       const std::vector<std::pair<int, const char*>>& extensions) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    std::array<unsigned char, 16> serial{};
    check(RAND_bytes(serial.data(), static_cast<int>(serial.size())) == 1, "serial");
    // With the top bit clear the DER form needs no leading zero byte, so the serial number stays
    // within 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr, "serial");
    BN_free(number);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now; both
    // offsets are in seconds.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    // Without an issuer the certificate acts as its own, so its subject name and public key must
    // already be set at this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    for (const auto& [nid, value] : extensions) {
        addExtension(cert.get(), signer, nid, value);
    }
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's length, hence the comparison with zero.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : subjectKey, EVP_sha256()) > 0, "signing");
    return cert;
}

// Writes whichever of the two is not null, replacing an existing file. The key is stored without a
// passphrase, so the server can load it unattended.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "w"));
    check(file != nullptr, "opening " + path);
    if (cert != nullptr) {
        check(PEM_write_X509(file.get(), cert) == 1, "writing " + path);
    }
    if (key != nullptr) {
        check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing " + path);
    }
}

}  // namespace

// The authority's key and certificate, kept in memory because issue() signs each server
// certificate with them.
struct TestCertificates::Keys {
    PkeyPtr authorityKey;
    X509Ptr authority;
};

TestCertificates::TestCertificates() : keys_(std::make_unique<Keys>()) {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    directory_ = pattern;
    keys_->authorityKey = newKey();
    keys_->authority = newCertificate(keys_->authorityKey.get(), "Tarnwick Test Authority", nullptr, nullptr,
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                       {NID_subject_key_identifier, "hash"}});
    // Only the certificate is written, for clients to trust; the authority's key never goes to
    // disk here.
    authorityFile_ = directory_ + "/authority.pem";
    writePem(authorityFile_, keys_->authority.get(), nullptr);
}

// Issued files disappear with this object, so it must outlive whatever still has to load them. The
// error_code form keeps a failed removal from throwing out of the destructor.
TestCertificates::~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// Creates a new key and a certificate signed directly by the authority, so a client needs only the
// authority file to verify it. The DNS name also goes into the subject alternative name, where TLS
// clients look for the host.
TlsIdentity TestCertificates::issue(std::string_view dnsName) {
    const PkeyPtr key = newKey();
    const std::string name(dnsName);
    // Kept in a named variable because the extension list below holds only a pointer to its
    // characters.
    const std::string alternative = "DNS:" + name;
    const X509Ptr cert = newCertificate(key.get(), name, keys_->authority.get(), keys_->authorityKey.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, alternative.c_str()},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});
    // The counter gives each identity its own pair of files: a value of 3 gives server-3.pem and
    // server-3.key.
    const std::string stem = directory_ + "/server-" + std::to_string(issued_++);
    TlsIdentity identity{stem + ".pem", stem + ".key"};
    writePem(identity.certificateFile, cert.get(), nullptr);
    writePem(identity.keyFile, nullptr, key.get());
    return identity;
}

// ---------------------------------------------------------------- environment


}  // namespace tarnwick::testsupport
