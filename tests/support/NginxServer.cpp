/*
 * Runs nginx as a child process on a loopback port and reads back what it logged. Construction
 * picks a port, writes a configuration into the temporary directory, spawns nginx and polls until
 * the port accepts a connection; a failed attempt starts again with another port. The child's PID
 * is the state that ties the steps together: -1 means there is no child to signal or reap.
 * Stopping therefore resets it, and the access log is read from the file nginx writes, by polling.
 */
#include "support/NginxServer.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnwick::testsupport {

namespace {

using namespace std::chrono_literals;

// A port the OS picks: bound once, then released for nginx.
int pickPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // sin_port stays 0 from the braces, which asks the kernel for a free port; getsockname then
    // tells which one it chose.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("NginxServer: no port to pick");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Debian installs nginx outside the PATH of ordinary users.
std::string nginxBinary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "nginx";
}

}  // namespace

NginxServer::NginxServer(const std::string& httpDirectives, const std::string& serverDirectives) {
    // Another process may take the picked port before nginx binds it: pick again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt rewrites the configuration in the same directory. nginx appends to
        // error.log, so the message below can hold the output of several attempts.
        if (start(httpDirectives, serverDirectives)) {
            return;
        }
    }
    throw std::runtime_error("NginxServer: nginx did not start; its log:\n" + dir_.read(dir_.dir() + "error.log"));
}

// The body runs before dir_ is destroyed, so nginx has ended before its directory goes.
NginxServer::~NginxServer() { stop(); }

bool NginxServer::start(const std::string& httpDirectives, const std::string& serverDirectives) {
    port_ = pickPort();
    const std::string d = dir_.dir();
    std::filesystem::create_directories(d + "logs");
    // Without a daemon or a separate master, the spawned PID is the process that serves, so
    // waitpid and kill act on nginx itself. The temp paths replace built-in defaults that an
    // ordinary user may be unable to write.
    std::ofstream(d + "nginx.conf")
        << "daemon off;\n"
           "master_process off;\n"
           "pid "
        << d << "nginx.pid;\n"
        << "error_log " << d << "error.log info;\n"
        << "events { worker_connections 64; }\n"
           "http {\n"
           "  log_format counted '$connection $connection_requests $request_uri';\n"
           "  access_log "
        << d << "access.log counted;\n"
        << "  default_type text/plain;\n"
           "  client_body_temp_path "
        << d << "body;\n"
        << "  proxy_temp_path " << d << "proxy;\n"
        << "  fastcgi_temp_path " << d << "fastcgi;\n"
        << "  uwsgi_temp_path " << d << "uwsgi;\n"
        << "  scgi_temp_path " << d << "scgi;\n"
        << "  " << httpDirectives << "\n"
        << "  server {\n"
           "    listen 127.0.0.1:"
        << port_ << ";\n"
        << "    location / { return 200 $uri; }\n"
        << "    " << serverDirectives << "\n"
        << "  }\n"
           "}\n";
    const std::string binary = nginxBinary();
    // These named strings keep the c_str() pointers in argv valid during the spawn.
    const std::string prefix = d;
    const std::string errorLog = d + "error.log";
    const std::string config = d + "nginx.conf";
    std::vector<char*> argv{const_cast<char*>("nginx"),           const_cast<char*>("-p"),
                            const_cast<char*>(prefix.c_str()),    const_cast<char*>("-e"),
                            const_cast<char*>(errorLog.c_str()),  const_cast<char*>("-c"),
                            const_cast<char*>(config.c_str()),    nullptr};
    // A spawn error throws instead of returning false, since another port would not help.
    if (::posix_spawnp(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        throw std::runtime_error("NginxServer: cannot run " + binary + " (install it with tools/install-deps.sh)");
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, 0 means still running; the PID itself means the child has ended and is now
        // reaped, so it must not be signalled again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it ended: most likely the port was taken meanwhile
            return false;
        }
        if (accepts(port_)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    stop();
    return false;
}

void NginxServer::stop() {
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    // SIGTERM gives nginx up to 5 s to exit; after that SIGKILL, which cannot be ignored, lets the
    // blocking wait finish.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            (void)::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

std::string NginxServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<AccessLogLine> NginxServer::accessLog(std::size_t n) const {
    std::vector<AccessLogLine> lines;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // nginx logs a request after answering it, so a client can be ahead of the file. Each pass
    // rereads the whole log; the result may exceed n lines, or fall short after the deadline.
    do {
        lines.clear();
        std::ifstream log(dir_.dir() + "access.log");
        for (std::string text; std::getline(log, text);) {
            std::istringstream fields(text);
            AccessLogLine line;
            // "3 2 /a?x=1" gives connection 3, its request 2 and uri "/a?x=1".
            fields >> line.connection >> line.connectionRequests >> line.uri;
            lines.push_back(line);
        }
        if (lines.size() >= n) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

}  // namespace tarnwick::testsupport
