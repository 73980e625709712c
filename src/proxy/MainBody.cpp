/*
 * Starts the program's server with its real handlers and stays in it until it fails. The page and
 * chat handlers, the port source and the data update are passed to runproxyserver, which calls
 * them from its own threads or while binding. Failures are printed, not passed on.
 */
#include "proxy/MainBody.hpp"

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

// The path is relative to the working directory. The error code overload doesn't throw, so an
// unreadable directory counts as missing files; either way the start goes on.
void printStartLine() {
    std::error_code ignored;
    if (std::filesystem::exists("scripts/process-page.lua", ignored)) {
        printLine("Starting...");
        return;
    }
    printLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    printLine("         Did you unzip the files correctly?");
}

}  // namespace

void mainBody() {
    printStartLine();
    // Parsed only when the server binds, so that a bad value fails the server.
    const std::optional<std::string> portText = getEnvMaybe("TARNWICK_PORT");
    // A value such as "abc" throws inside runproxyserver, and so ends up in the catch below as
    // "mainError: ".
    const PortSource port = [portText] { return portText ? read_e<std::int64_t>(*portText) : defaultPort; };
    try {
        runproxyserver(
            [](const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
                return proxyHandler(uri, params, ref);
            },
            [](const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
                return chatHandler(uri, params, ref);
            },
            port,
            ServerOptions{.updateDataFiles = [] { update_data_files(); }, .openBrowser = {}, .onListening = {}});
    } catch (...) {
        printLine("mainError: " + printedException(std::current_exception()));
    }
    // Reached after a failure, since the accept loop doesn't return normally.
    printLine("Done! (main finished)");
}

}  // namespace tarnwick
