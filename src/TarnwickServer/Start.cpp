#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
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

// The accepting of connections. One thread at a time waits in accept (it is
// on duty) and serves what it accepts itself, so that a request needs no other
// thread to wake, and the thread that served one page serves the next with
// what that page left in the processor's caches; once it is back, it is on duty
// again. Connections that come meanwhile wait in the listening socket's queue.
// When nobody has been on duty for the takeover wait (the watcher's timer:
// the connection being served takes longer), another thread of the pool goes
// on duty, so that no connection waits for another for longer than that. The
// accepting ends at a stop (it wakes the blocked accept) or at a failure of
// accept, which the server's own thread then throws.
class Accepting : public std::enable_shared_from_this<Accepting> {
public:
    Accepting(const ListeningSocket& listener, std::shared_ptr<const ServerState> server, ServerOptions options)
        : listener_(listener), server_(std::move(server)), options_(std::move(options)),
          timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
        if (timer_.get() < 0) {
            throwErrno("timerfd_create");
        }
    }

    // On the server's own thread; returns once nobody waits in accept any more
    // (and throws the failure of accept that ended it).
    void runUntilEnded() {
        {
            const std::lock_guard lock(mutex_);
            onDuty_ = true;
        }
        try {
            spawn("accept watcher", [self = shared_from_this()] { self->watch(); });
        } catch (const std::system_error&) {
            // No thread could be started: this one accepts, and serves each connection itself.
            watcherRuns_ = false;
            onDutyUntilEnded();
            rethrowFailure();
            return;
        }
        if (!putOnDuty()) {
            onDutyUntilEnded();
        }
        {
            std::unique_lock lock(mutex_);
            dutyEnded_.wait(lock, [&] { return ended_ && !onDuty_; });
        }
        stopWatcher();
        rethrowFailure();
    }

private:
    // A thread of the pool for the duty already taken; false when none could be started.
    bool putOnDuty() {
        try {
            spawn("accept", [self = shared_from_this()] { self->onDutyUntilEnded(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // On duty: accepts and serves until the accepting ends, or until another
    // thread was put on duty while this one served.
    void onDutyUntilEnded() {
        while (true) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            const int error = errno;
            if (fd < 0) {
                if (goesOnAfter(error)) {
                    continue;
                }
                endDuty();
                return;
            }
            // A connection given up before its first byte (as browsers and load
            // tools open them on speculation) takes no time: it is handled
            // without leaving the duty.
            if (endedBeforeAnyByte(fd)) {
                serve(fd);
                continue;
            }
            {
                const std::lock_guard lock(mutex_);
                onDuty_ = false;
            }
            armTimer(std::max(options_.acceptTakeoverWait, std::chrono::microseconds(1)));
            serve(fd);
            {
                std::unique_lock lock(mutex_);
                ended_ = ended_ || options_.stop->requested();
                if (ended_) {
                    // A stop while nobody was on duty: the server's own thread waits for this.
                    lock.unlock();
                    dutyEnded_.notify_all();
                    return;
                }
                if (onDuty_) {
                    return;
                }
                onDuty_ = true;
            }
            armTimer(std::chrono::microseconds(0));
        }
    }

    // After a failed accept: whether to wait in accept again.
    bool goesOnAfter(int error) {
        if (!options_.stop->requested()) {
            // A peer that gave up before being accepted is not a failure of the server.
            if (error == EINTR || error == ECONNABORTED) {
                return true;
            }
            // Connections that end free descriptors again; the waiting ones stay in the backlog.
            if (outOfDescriptors(error)) {
                std::this_thread::sleep_for(options_.acceptRetryPause);
                return true;
            }
            const std::lock_guard lock(mutex_);
            failure_ = std::make_exception_ptr(std::system_error(error, std::system_category(), "accept"));
        }
        return false;
    }

    void endDuty() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            onDuty_ = false;
        }
        dutyEnded_.notify_all();
    }

    // The watcher: each time the timer fires with nobody on duty, puts a thread on duty.
    void watch() {
        while (true) {
            std::uint64_t expirations = 0;
            const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                if (watcherStops_) {
                    return;
                }
                if (onDuty_ || ended_) {
                    continue;
                }
                onDuty_ = true;
            }
            if (!putOnDuty()) {
                // No thread could be started: the watcher takes the duty itself.
                onDutyUntilEnded();
            }
        }
    }

    void stopWatcher() {
        if (!watcherRuns_) {
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            watcherStops_ = true;
        }
        armTimer(std::chrono::microseconds(1));
    }

    // Fires once after the wait; a wait of 0 stops the timer.
    void armTimer(std::chrono::microseconds wait) {
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
        spec.it_value.tv_nsec = static_cast<long>(wait.count() % 1'000'000 * 1000);
        (void)::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    }

    void serve(int fd) {
        HttpStream stream(fd);
        runAsJob("connection", [&] { server_detail::runConnection(*server_, stream); });
    }

    void rethrowFailure() {
        const std::lock_guard lock(mutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    const ListeningSocket& listener_;
    std::shared_ptr<const ServerState> server_;
    ServerOptions options_;
    UniqueFd timer_;
    std::mutex mutex_;
    std::condition_variable dutyEnded_;
    bool onDuty_ = false;  // a thread waits in accept, or is on its way there
    bool ended_ = false;
    bool watcherRuns_ = true;
    bool watcherStops_ = false;
    std::exception_ptr failure_;
};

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
    // Set only after the update has returned. Until then runConnection answers 503, so no handler
    // works on half-updated data files.
    dataFilesLoaded.set(true);
    // An unset variable compares unequal to "0", so the browser opens by default.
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
    std::make_shared<Accepting>(listener, server, options)->runUntilEnded();
    options.stop->listenOn(-1);
    // Nothing new is accepted; the browser sees the proxy gone at once.
    listener.close();
    drainAfterStop(*server, options.stopBounds);
}

}  // namespace tarnwick
