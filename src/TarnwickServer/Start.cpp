#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
        address.sin_addr.s_addr = htonl(INADDR_ANY);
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

private:
    UniqueFd fd_;
    int port_ = 0;
};

[[noreturn]] void acceptLoop(const ListeningSocket& listener, const std::shared_ptr<const ServerState>& server) {
    while (true) {
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A peer that gave up before being accepted is not a failure of the server.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            throwErrno("accept");
        }
        auto stream = std::make_shared<HttpStream>(fd);
        try {
            spawn("connection", [server, stream] { server_detail::runConnection(*server, *stream); });
        } catch (const std::system_error&) {
            // No thread for this connection: it is closed with its stream, and the server goes on.
        }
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

    const ListeningSocket listener(port);

    server->sequentialJobs = std::make_shared<Channel<Job>>();
    spawn("sequential worker", [handler = std::move(pageHandler), serverRef, jobs = server->sequentialJobs] {
        server_detail::runSequentialWorker(handler, serverRef, jobs);
    });
    server->parallelJobs = std::make_shared<Channel<Job>>();
    spawn("parallel dispatcher", [handler = std::move(chatHandler), jobs = server->parallelJobs] {
        server_detail::runParallelDispatcher(handler, jobs);
    });

    server->sessions = std::make_shared<server_detail::SessionMap>(server_detail::SessionTable{});
    server->logDbs = std::make_shared<DbWorkers>(DbWorkers::Kind::Log);
    server->stateDbs = std::make_shared<DbWorkers>(DbWorkers::Kind::State);

    server->dataFilesLoaded = std::make_shared<Cell<bool>>(false);
    spawn("start-up", [options, loaded = server->dataFilesLoaded, boundPort = listener.port()] {
        server_detail::runStartup(options, *loaded, boundPort);
    });

    if (options.onListening) {
        options.onListening(listener.port());
    }
    acceptLoop(listener, server);
}

}  // namespace tarnwick
