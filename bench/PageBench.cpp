// The whole page path: the real tarnwick binary with the sample scripts in
// front of a small local game server (a 60 KB page and a 2 KB status object
// over kept-alive HTTP/1.1), fetched the way a browser does, one new
// connection per page. The time is per page; items per second are pages per
// second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StatusObject.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string gamePage() {
    std::string page = "<html><head><title>The Main Map</title></head><body>\n";
    for (int row = 0; page.size() < 60'000; ++row) {
        page += "<tr><td class=small><a href=\"adventure.php?snarfblat=" + std::to_string(row) +
                "\">A place to adventure, number " + std::to_string(row) + "</a></td></tr>\n";
    }
    return page + "</body></html>";
}

int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The game: GET requests on kept-alive connections, answered with a Content-Length.
class LocalGame {
public:
    LocalGame() : page_(gamePage()), status_(tarnwick::bench::statusObject()), listener_(listenOnLoopback(port_)) {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LocalGame() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
    }
    LocalGame(const LocalGame&) = delete;
    LocalGame& operator=(const LocalGame&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::size_t pageSize() const { return page_.size(); }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }

    void serve(int fd) const {
        std::string buffer;
        char chunk[16384];
        while (true) {
            const std::size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            const bool api = head.substr(0, head.find("\r\n")).find("/api.php") != std::string::npos;
            const std::string& body = api ? status_ : page_;
            const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                       (api ? "application/json" : "text/html; charset=UTF-8") +
                                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!sendAll(fd, answer)) {
                break;
            }
        }
        ::close(fd);
    }

    std::string page_;
    std::string status_;
    int port_ = 0;
    int listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

// The binary in a working directory of its own, stopped when the benchmark ends.
class Proxy {
public:
    explicit Proxy(int gamePort) : dir_(fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "work" / "cache" / "data");
        fs::create_directories(dir_ / "data");
        fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "scripts", dir_ / "work" / "scripts");
        int probe = 0;
        ::close(listenOnLoopback(probe));
        port_ = probe;

        std::vector<std::string> env{"TARNWICK_SERVER=http://127.0.0.1:" + std::to_string(gamePort) + "/",
                                     "TARNWICK_PORT=" + std::to_string(port_), "TARNWICK_LAUNCH_BROWSER=0",
                                     "TARNWICK_DIRECTORY=" + (dir_ / "data").string(), "HOME=" + dir_.string(),
                                     "TZ=UTC", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const std::string binary = TARNWICK_BINARY;
        const std::string out = (dir_ / "out.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string workDir = (dir_ / "work").string();
        const std::string command = "cd '" + workDir + "' && exec '" + binary + "'";
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                        nullptr};
        if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, envp.data()) != 0) {
            throw std::runtime_error("cannot start " + binary);
        }
        posix_spawn_file_actions_destroy(&actions);
        waitUntilAlive();
    }
    ~Proxy() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // One page as a browser asks for it; the bytes of the answer (its head
    // when asked for).
    [[nodiscard]] std::size_t fetch(const std::string& path, std::string* head = nullptr) const {
        const int fd = connectTo(port_);
        if (fd < 0) {
            return 0;
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 "
                                    "Firefox/128.0\r\nCookie: PHPSESSID=3f2b1c0d9e8a7b6c5d4e3f2a1b0c9d8e\r\n"
                                    "Connection: close\r\n\r\n";
        std::size_t received = 0;
        if (sendAll(fd, request)) {
            char chunk[65536];
            ssize_t n = 0;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
                if (head != nullptr && head->size() < 64) {
                    head->append(chunk, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
                }
                received += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        return received;
    }

private:
    void waitUntilAlive() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // 503 while the data files are being loaded.
            std::string head;
            if (fetch("/tarnwick-test", &head) > 0 && head.starts_with("HTTP/1.1 200")) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("tarnwick did not start");
    }

    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

void BM_WholePage(benchmark::State& state) {
    const LocalGame game;
    const Proxy proxy(game.port());
    for (int warm = 0; warm < 50; ++warm) {
        (void)proxy.fetch("/main.php");
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t received = proxy.fetch("/main.php");
        if (received < game.pageSize()) {
            state.SkipWithError("short answer");
            break;
        }
        bytes += received;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WholePage)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace
