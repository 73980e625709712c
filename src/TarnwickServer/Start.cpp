#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <stdexcept>
#include <thread>

#include "Logging.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/HttpLowlevel/UpstreamSockets.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Util.hpp"
#include "TarnwickServer/Internal.hpp"

namespace tarnwick {

namespace {

using server_detail::Job;
using server_detail::ServerState;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::system_category(), what); }

constexpr int listenBacklog = 128;

// The listening socket, closed when it goes out of scope (also when a step of
// opening it fails).
class ListeningSocket {
public:
    explicit ListeningSocket(const PortSource& port) : fd_(newKeepAliveSocket()) {
        const int one = 1;
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            throwErrno("setsockopt SO_REUSEADDR");
        }
        const std::int64_t number = port();
        if (number < 0 || number > 65535) {
            throw UserError("The port " + std::to_string(number) + " is outside 0 to 65535");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Only this machine's browser: the own pages and the relayed game session are nobody else's.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(number));
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throwErrno("bind");
        }
        if (::listen(fd_.get(), listenBacklog) != 0) {
            throwErrno("listen");
        }
        socklen_t length = sizeof address;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throwErrno("getsockname");
        }
        port_ = ntohs(address.sin_port);
    }

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] int port() const { return port_; }
    void close() { fd_ = UniqueFd(); }

private:
    UniqueFd fd_;
    int port_ = 0;
};

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whether the peer has already ended its side without sending a byte (a
// connection opened on speculation and given up, as browsers and load tools do).
bool endedBeforeAnyByte(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Accepts until a stop is requested (it wakes the blocked accept).
void acceptLoop(const ListeningSocket& listener, const std::shared_ptr<const ServerState>& server,
                const ServerOptions& options) {
    while (!options.stop->requested()) {
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (options.stop->requested()) {
                return;
            }
            // A peer that gave up before being accepted is not a failure of the server.
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            // Connections that end free descriptors again; the waiting ones stay in the backlog.
            if (outOfDescriptors(error)) {
                std::this_thread::sleep_for(options.acceptRetryPause);
                continue;
            }
            errno = error;
            throwErrno("accept");
        }
        auto stream = std::make_shared<HttpStream>(fd);
        if (endedBeforeAnyByte(fd)) {
            // Nothing can arrive any more, so the connection's whole handling
            // (the read error printed, the connection closed) takes no time:
            // it runs here, as a job of the pool would, rather than on a thread of its own.
            runAsJob("connection", [&] { server_detail::runConnection(*server, *stream); });
            continue;
        }
        try {
            spawn("connection", [server, stream] { server_detail::runConnection(*server, *stream); });
        } catch (const std::system_error&) {
            // No thread for this connection: it is closed with its stream, and the server goes on.
        }
    }
}

// Everything that was promised is kept: the page jobs finish (and the rows they
// started are queued), the databases write all that is queued, then the text
// logs; throws when a database write was still waiting at the end.
void drainAfterStop(const ServerState& server, const StopBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point jobsDeadline = Clock::now() + bounds.jobs;
    (void)server.pageJobs.waitIdle(jobsDeadline);
    (void)pageLoadLogsInFlight().waitIdle(jobsDeadline);
    const Clock::time_point dbDeadline = Clock::now() + bounds.databases;
    const bool logsDone = server.logDbs->drain(dbDeadline);
    const bool statesDone = server.stateDbs->drain(dbDeadline);
    OneShot<void> written;
    server.logWriter->write([promise = written.promise] { promise->set_value(); });
    (void)written.future.wait_until(Clock::now() + bounds.textLogs);
    // Writes that never reached their database (one held locked by another
    // program all along) make the stop a failure, not a clean end.
    if (!logsDone || !statesDone) {
        throw std::runtime_error("database writes still waiting when the stop ended");
    }
}

}  // namespace

void server_detail::runStartup(const ServerOptions& options, Cell<bool>& dataFilesLoaded, std::int64_t port) {
    if (options.updateDataFiles) {
        options.updateDataFiles();
    }
    dataFilesLoaded.set(true);
    if (getEnvMaybe("TARNWICK_LAUNCH_BROWSER") != "0") {
        if (options.openBrowser) {
            options.openBrowser(port);
        } else {
            open_browser(port);
        }
    }
}

struct WorkCounter::Count {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
};

WorkCounter::WorkCounter() : count_(std::make_shared<Count>()) {}

WorkCounter::Hold WorkCounter::hold() const {
    {
        const std::lock_guard lock(count_->mutex);
        ++count_->held;
    }
    return {nullptr, [count = count_](void*) {
                const std::lock_guard lock(count->mutex);
                --count->held;
                count->changed.notify_all();
            }};
}

bool WorkCounter::waitIdle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(count_->mutex);
    return count_->changed.wait_until(lock, deadline, [&] { return count_->held == 0; });
}

WorkCounter& pageLoadLogsInFlight() {
    static WorkCounter counter;
    return counter;
}

struct ServerStop::State {
    std::mutex mutex;
    bool requested = false;
    int listening = -1;
};

ServerStop::ServerStop() : state_(std::make_shared<State>()) {}

void ServerStop::request() {
    const std::lock_guard lock(state_->mutex);
    state_->requested = true;
    if (state_->listening >= 0) {
        // Wakes the accept that waits on it; the socket is closed by its owner.
        ::shutdown(state_->listening, SHUT_RDWR);
    }
}

bool ServerStop::requested() const {
    const std::lock_guard lock(state_->mutex);
    return state_->requested;
}

void ServerStop::listenOn(int fd) {
    const std::lock_guard lock(state_->mutex);
    state_->listening = fd;
    if (state_->requested && fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, const PortSource& port,
                    ServerOptions options) {
    auto server = std::make_shared<ServerState>();
    server->requestWait = options.requestWait;
    server->logWriter = std::make_shared<Channel<LogAction>>();
    spawn("log writer", [chan = server->logWriter] { runLogWriter(chan); });
    server->logDrain = std::make_shared<Channel<LogAction>>();
    spawn("log drain", [chan = server->logDrain] { runLogDrain(chan); });

    server->logBuffer = std::make_shared<Mailbox<std::vector<std::string>>>(std::vector<std::string>{});
    server->sharedTiming = std::make_shared<Cell<std::int64_t>>(0);
    RefType serverRef;
    serverRef.logStuff = LogRefStuff{server->logWriter, server->logWriter, server->logBuffer};
    serverRef.otherStuff.timingDepth = server->sharedTiming;

    ListeningSocket listener(port);

    server->pageTurns = std::make_shared<TakingTurns>();
    server->pageHandler = std::move(pageHandler);
    server->serverRef = serverRef;
    server->parallelJobs = std::make_shared<Channel<Job>>();
    spawn("parallel dispatcher", [handler = std::move(chatHandler), jobs = server->parallelJobs] {
        server_detail::runParallelDispatcher(handler, jobs);
    });

    server->sessions = std::make_shared<server_detail::SessionMap>(server_detail::SessionTable{});
    // No caller waits for a page-load row, so rows written within 50 ms share a commit.
    server->logDbs = std::make_shared<DbWorkers>(DbWorkers::Kind::Log,
                                                 DbWorkerSettings{.gatherTime = std::chrono::milliseconds(50)});
    server->stateDbs = std::make_shared<DbWorkers>(DbWorkers::Kind::State);

    server->dataFilesLoaded = std::make_shared<Cell<bool>>(false);
    spawn("start-up", [options, loaded = server->dataFilesLoaded, boundPort = listener.port()] {
        server_detail::runStartup(options, *loaded, boundPort);
    });

    if (!options.stop) {
        options.stop = std::make_shared<ServerStop>();  // never requested
    }
    options.stop->listenOn(listener.fd());
    if (options.onListening) {
        options.onListening(listener.port());
    }
    acceptLoop(listener, server, options);
    options.stop->listenOn(-1);
    // Nothing new is accepted; the browser sees the proxy gone at once.
    listener.close();
    drainAfterStop(*server, options.stopBounds);
}

}  // namespace tarnwick
