// A scriptable TCP server on 127.0.0.1 for tests that talk to a real socket,
// plain or TLS.
//
//   ScriptedServer server([](ScriptedConnection& c) {
//       const ReceivedRequest request = c.readRequest();
//       c.write(httpResponse(200, "hello"));
//   });
//   ... connect to server.baseUrl() ("http://127.0.0.1:<port>/") ...
//   EXPECT_EQ(server.requests().at(0).requestLine, "GET http://... HTTP/1.1");
//
// Connections. The server listens on an OS-chosen port (or the fixed port of
// the options) and accepts connections until it is destroyed. Each connection
// runs on its own thread with its script: the i-th connection (counted from 0)
// runs scripts[i], and every connection past the list runs the last script.
// The connection is closed when its script returns.
//
// Scripts. A script reads a request (readRequest: the head, then a body by
// Content-Length or chunked coding; counted and kept by the server), a head
// (readHead), lines, n raw bytes or everything up to the peer's close; writes
// raw bytes; half-closes (shutdownWrite) or closes. Ready-made scripts:
// answerRequests (answers pipelined requests in order, optionally closing after
// n of them), respondOnce. A script must wait for nothing but its connection.
//
// Bounded waits. Every read and write of a script waits at most the options'
// timeout (10 s by default) and then throws ScriptError; the waits of the test
// side (waitForConnections, waitForRequests) return false after the timeout.
// An exception that ends a script (a timeout, an early close by the peer, a
// failed TLS handshake) is kept in scriptErrors(), never thrown into the test.
//
// Records. connectionCount(), requestCount(), requests() (every request read,
// with its raw bytes), receivedBytes(i) (every byte received on connection i).
//
// TLS. With options.tls every accepted connection is a TLS server connection
// with that certificate and key. TestCertificates makes an authority and
// certificates signed by it at test time; ScopedEnv (support/TempDir.hpp) points SSL_CERT_FILE at
// the authority so that clients trust it. A fixed port (443 for code that always
// uses it) is held under a file lock for the server's life, so tests in
// parallel processes take turns; binding fails with std::system_error (for
// example without the right to bind ports below 1024): tryListen gives the
// reason for GTEST_SKIP.
//
// The destructor stops accepting, shuts the open connections down (blocked
// reads of scripts end) and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

using namespace std::chrono_literals;

// A read or write of a script that could not complete.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
    std::string requestLine;  // without its line end
    std::string method;
    std::string target;
    HeaderList headers;  // in order, names as received, values trimmed
    std::string body;    // chunked bodies decoded
    std::string raw;     // every byte of the request as it arrived
    std::size_t connection = 0;  // index of the connection it arrived on
    // The value of the first header of that name, names compared in any case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TlsIdentity {
    std::string certificateFile;  // PEM
    std::string keyFile;          // PEM
};

struct ScriptedServerOptions {
    std::uint16_t port = 0;  // 0: chosen by the OS
    std::optional<TlsIdentity> tls;
    std::chrono::milliseconds timeout = 10s;
};

class ScriptedServer;
struct ConnectionState;

// One accepted connection, as its script sees it.
class ScriptedConnection {
public:
    ScriptedConnection(ScriptedServer& server, std::shared_ptr<ConnectionState> state);
    ScriptedConnection(const ScriptedConnection&) = delete;
    ScriptedConnection& operator=(const ScriptedConnection&) = delete;

    [[nodiscard]] std::size_t index() const;
    // The bytes up to and including the next LF.
    [[nodiscard]] std::string readLine();
    // The lines up to and including the first empty one (CR LF or LF).
    [[nodiscard]] std::string readHead();
    [[nodiscard]] ReceivedRequest readRequest();
    // Absent when the peer closes before the first byte of a request.
    [[nodiscard]] std::optional<ReceivedRequest> readRequestOrEnd();
    [[nodiscard]] std::string readBytes(std::size_t n);
    // Every byte until the peer closes.
    [[nodiscard]] std::string readToEnd();
    void write(std::string_view bytes);
    // Ends the sending side (TLS: with a close notification); reading goes on.
    void shutdownWrite();
    void close();

private:
    bool receive();  // false at the end of the stream
    void failIfClosed() const;
    std::string take(std::size_t n);

    ScriptedServer& server_;
    std::shared_ptr<ConnectionState> state_;
    std::string buffer_;
    std::string consumed_;  // every byte handed to the script so far
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConnection&)>;

    explicit ScriptedServer(Script script, ScriptedServerOptions options = {});
    explicit ScriptedServer(std::vector<Script> scripts, ScriptedServerOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string hostPort() const;  // "127.0.0.1:<port>"
    [[nodiscard]] std::string baseUrl() const;   // "http://127.0.0.1:<port>/"
    [[nodiscard]] std::chrono::milliseconds timeout() const { return options_.timeout; }

    [[nodiscard]] std::size_t connectionCount() const;
    [[nodiscard]] std::size_t requestCount() const;
    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::string receivedBytes(std::size_t connection) const;
    [[nodiscard]] std::vector<std::string> scriptErrors() const;

    // Whether n connections were accepted / n requests read within the timeout.
    [[nodiscard]] bool waitForConnections(std::size_t n) const;
    [[nodiscard]] bool waitForRequests(std::size_t n) const;
    // Whether the scripts of n connections have ended within the timeout.
    [[nodiscard]] bool waitForFinishedConnections(std::size_t n) const;

private:
    friend class ScriptedConnection;
    struct TlsContext;

    void acceptLoop();
    void runConnection(const std::shared_ptr<ConnectionState>& state);
    void recordRequest(ReceivedRequest request);
    void recordReceived(std::size_t connection, std::string_view bytes);
    void recordError(std::string error);
    [[nodiscard]] bool waitFor(const std::function<bool()>& done) const;

    std::vector<Script> scripts_;
    ScriptedServerOptions options_;
    std::unique_ptr<TlsContext> tls_;
    int portLock_ = -1;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<ConnectionState>> connections_;
    std::vector<std::string> received_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::string> errors_;
    std::size_t finished_ = 0;
    std::thread acceptThread_;
};

// A server, or null with the reason in whyNot when it cannot listen (a fixed
// port that is taken or needs rights the test lacks): for GTEST_SKIP.
[[nodiscard]] std::unique_ptr<ScriptedServer> tryListen(ScriptedServer::Script script, ScriptedServerOptions options,
                                                        std::string& whyNot);

// Answers the requests of each connection in order, pipelined ones included,
// with answer(request); closes after maxRequests answers or when the peer closes.
[[nodiscard]] ScriptedServer::Script answerRequests(std::function<std::string(const ReceivedRequest&)> answer,
                                                    std::size_t maxRequests = SIZE_MAX);
// Reads one request, writes the bytes and closes.
[[nodiscard]] ScriptedServer::Script respondOnce(std::string response);

// "HTTP/1.1 <code> <reason>", the headers, "Content-Length", then the body.
[[nodiscard]] std::string httpResponse(int code, std::string_view body, const HeaderList& headers = {});

// A certificate authority made at test time, with certificates signed by it.
// Its files live in a temporary directory removed by the destructor.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // The authority's certificate (PEM), for SSL_CERT_FILE.
    [[nodiscard]] const std::string& authorityFile() const { return authorityFile_; }
    // A server certificate for the DNS name, signed by this authority.
    [[nodiscard]] TlsIdentity issue(std::string_view dnsName);

private:
    struct Keys;
    std::string directory_;
    std::string authorityFile_;
    std::unique_ptr<Keys> keys_;
    int issued_ = 0;
};


}  // namespace tarnwick::testsupport
