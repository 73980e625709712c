// A real nginx for tests that need a server as players meet it (keep-alive
// limits, idle closes). It runs as a child process in the foreground, with its
// own prefix, configuration, logs and pid file in a temporary directory, on a
// port the OS picked, and is stopped by its PID when the object goes.
//
//   NginxServer nginx("keepalive_timeout 200ms;");
//   ... requests to nginx.baseUrl() ...
//   nginx.accessLog(4)  // the first 4 lines of "$connection $connection_requests $request_uri"
//
// The http block holds the given directives, then one server on 127.0.0.1
// whose every location answers 200 with the request's path as its body;
// serverDirectives go inside that server (locations of their own, say).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.hpp"

namespace tarnwick::testsupport {

struct AccessLogLine {
    long connection = 0;          // nginx's serial number of the connection
    long connectionRequests = 0;  // the request's number on its connection, from 1
    std::string uri;
};

class NginxServer {
public:
    explicit NginxServer(const std::string& httpDirectives, const std::string& serverDirectives = "");
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    [[nodiscard]] std::string baseUrl() const;  // "http://127.0.0.1:<port>/"
    // The access log once it has at least n lines (waiting at most 5 s for them).
    [[nodiscard]] std::vector<AccessLogLine> accessLog(std::size_t n) const;

private:
    bool start(const std::string& httpDirectives, const std::string& serverDirectives);
    void stop();

    tarnwick::testing::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::testsupport
