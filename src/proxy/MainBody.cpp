/*
 * Starts the server and turns its outcome into a bool. mainBody first installs the signal
 * handling, then blocks in runproxyserver until the server ends; an exception from either is
 * printed and makes the result false. A signal travels from the handler through stopPipe to a
 * waiting thread, which calls request on the ServerStop that the server also holds. That wakes its
 * accept and lets runproxyserver return.
 */
#include "proxy/MainBody.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "HardcodedGameStuff/DataFiles.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"
#include "TarnwickServer.hpp"
#include "proxy/ChatHandler.hpp"
#include "proxy/PageHandler.hpp"

namespace tarnwick {

namespace {

constexpr std::int64_t defaultPort = 18481;

void printStartLine() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing; a path that cannot be examined
    // counts as missing and gives the warning. Start-up goes on either way.
    if (std::filesystem::exists("scripts/process-page.lua", ignored)) {
        printLine("Starting...");
        return;
    }
    printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    printLine("         Did you unzip the files correctly?");
}

// SIGINT and SIGTERM: the first asks the server to stop cleanly, through a
// pipe read by a thread of its own (a handler may do little else); a second
// one ends the process at once.
int stopPipe[2] = {-1, -1};
std::atomic<int> stopSignals{0};

extern "C" void onStopSignal(int signal) {
    // fetch_add returns the count before this signal: 0 for the first, which goes on to the pipe,
    // and 1 for the next, which exits with 128 + signal, so 130 for SIGINT (2). Both signals share
    // the count, so SIGINT followed by SIGTERM also exits at once.
    if (stopSignals.fetch_add(1) > 0) {
        ::_exit(128 + signal);
    }
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

void stopOnSignals(const std::shared_ptr<ServerStop>& stop) {
    // The pipe has to exist before the handlers are installed, because they write to it.
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::system_category(), "pipe");
    }
    spawn("stop signals", [stop] {
        char byte = 0;
        while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        stop->request();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            throw std::system_error(errno, std::system_category(), "sigaction");
        }
    }
}

}  // namespace

bool mainBody() {
    printStartLine();
    // Parsed only when the server binds, so that a bad value fails the server.
    const std::optional<std::string> portText = getEnvMaybe("TARNWICK_PORT");
    const PortSource port = [portText] { return portText ? read_e<std::int64_t>(*portText) : defaultPort; };
    bool ok = true;
    try {
        const auto stop = std::make_shared<ServerStop>();
        // A signal that arrives before the socket listens is not lost: ServerStop keeps the
        // request, and listenOn then shuts the socket down at once.
        stopOnSignals(stop);
        runproxyserver(
            [](const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
                return proxyHandler(uri, params, ref);
            },
            [](const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
                return chatHandler(uri, params, ref);
            },
            port,
            ServerOptions{.updateDataFiles = [] { update_data_files(); }, .openBrowser = {}, .onListening = {},
                          .stop = stop, .stopBounds = {}, .acceptRetryPause = std::chrono::milliseconds(100)});
    } catch (...) {
        printLine("mainError: " + printedException(std::current_exception()));
        ok = false;
    }
    printLine("Done! (main finished)");
    return ok;
}

}  // namespace tarnwick
