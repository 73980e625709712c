/*
 * Carries one browser connection from its request to its answer. The request is read and
 * normalised, matched to a session by cookie id and connection base, and wrapped with that
 * session's data in a ref for the handlers. Chat paths then go through the parallel job queue,
 * while other paths run as page jobs on the connection's own thread. Sessions live in a locked
 * table shared by the connection threads. The functions at the end choose the database file an
 * action belongs to.
 */
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "BuildSettings.hpp"
#include "Qel/Api.hpp"
#include "Qel/HttpLowlevel/ConnChan.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Util.hpp"
#include "TarnwickServer/Internal.hpp"

namespace tarnwick::server_detail {

namespace {

// The no-cache header makes the browser ask again before reusing the text, so a passing error or
// loading message isn't shown from its cache.
HttpResponse plainTextResponse(StatusCode code, std::string body) {
    return HttpResponse{
        code, "", {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}, std::move(body)};
}

HttpResponse errorPage(const std::exception_ptr& failure) {
    return plainTextResponse({5, 0, 0}, "Error:\n\n" + printedException(failure));
}

void answer(HttpStream& stream, const HttpResponse& response) {
    writeResponse(stream, response);
    closeConnection(stream);
}

// An exact match, so another spelling of a path counts as a page. The result decides the timing
// cell, the connection channel, the hold that delays a stop, and whether the job is queued.
bool isChatPath(const std::string& path) {
    return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

std::string upstreamUserAgent(const std::optional<std::string>& browserAgent) {
    std::string agent = clientIdString + " (" + std::string(platform_name) + ")";
    if (browserAgent) {
        agent += " " + *browserAgent;
    }
    // Chrome's own agent names both words and stays as it is. One with "Version/17.0 Safari/605.1"
    // gains the suffix, which itself contains "Chrome".
    if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos) {
        agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
    }
    return agent;
}

// What the rest of the server uses of a browser request.
struct RequestView {
    std::optional<std::string> cookie;
    Uri uri;
    std::optional<ParamList> params;
    std::string userAgent;
};

RequestView requestView(const HttpRequest& request) {
    std::string uriText = printed(request.uri);
    // A reference starting with "//" is parsed as a host, so "//main.php" would lose its path.
    // Slashes are dropped until one is left: "///main.php" becomes "/main.php".
    while (uriText.starts_with("//")) {
        uriText.erase(0, 1);
    }
    // An empty body gives no parameters at all, which handlers can tell apart from an empty list.
    return RequestView{
        findHeader(request.headers, "Cookie"),
        mkuri(uriText),
        request.body.empty() ? std::nullopt : std::optional<ParamList>(formDecode(request.body)),
        upstreamUserAgent(findHeader(request.headers, "User-Agent")),
    };
}

std::string gameBaseUrl() { return getEnvMaybe("TARNWICK_SERVER").value_or(build_settings::gameServerUrl); }

// Where the session's connection channel connects: the game server, or the HTTP proxy.
std::string connectionBase(const std::string& baseUrl) {
    if (const auto proxy = getEnvMaybe("TARNWICK_USE_PROXY_SERVER")) {
        return "proxy://" + *proxy + "/";
    }
    return baseUrl;
}

// The cells are held by shared pointers, so the copy of a session in the table and the copies
// given to requests see the same state.
SessionDataType newSessionData(const ServerState& server) {
    SessionDataType data;
    data.statusCache = std::make_shared<Cell<StatusMailbox>>(statusEpochWith(std::nullopt));
    data.lastRequestTime = std::make_shared<Cell<UtcTime>>(nowUtc());
    data.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataTables>>>();
    data.withLogDb = withLogDbOn(server.logDbs);
    data.withStateDb = withStateDbOn(server.stateDbs);
    data.loadedState = std::make_shared<Cell<LoadedState>>();
    data.luaInstances = std::make_shared<Cell<std::map<LuaInstanceKey, LockedLuaInstance>>>();
    return data;
}

// The session of the key, created while the map is locked when it is new.
ServerSessionType sessionFor(const ServerState& server, const SessionKey& key) {
    // Nothing changes the table before the new session is complete.
    return server.sessions->use([&](SessionTable& table) {
        // Requests without a session id compare equal, so those with the same connection base
        // share one session.
        if (const auto found = table.find(key); found != table.end()) {
            return found->second;
        }
        const ConnChan chan = startConnChan(key.second);
        // Chat and page requests of a session start with the same channel.
        ServerSessionType session{chan, chan, newSessionData(server)};
        table.emplace(key, session);
        return session;
    });
}

// The base URL as a URI. The text is the same for every request, so the last
// one parsed is kept with its text.
std::optional<Uri> serverUriOf(const std::string& baseUrl) {
    // Connection threads call this at the same time, so the lock covers both the comparison and
    // the copy returned.
    static std::mutex mutex;
    static std::optional<std::pair<std::string, std::optional<Uri>>> last;
    const std::lock_guard lock(mutex);
    // An empty outer optional means nothing was parsed yet; an empty inner one means the text
    // didn't parse, and that failure is kept too.
    if (!last || last->first != baseUrl) {
        last.emplace(baseUrl, Uri::parseAbsolute(baseUrl));
    }
    return last->second;
}

// Builds the ref and runs the page job, or queues the chat job and waits for its
// response (the 500 page when it failed).
HttpResponse submit_job(const ServerState& server, const RequestView& view, const std::string& baseUrl,
                        const ServerSessionType& session) {
    const std::optional<Uri> serverUri = serverUriOf(baseUrl);
    if (!serverUri) {
        return errorPage(std::make_exception_ptr(
            UserError("The game server's base URL is not an absolute URI: " + printed(baseUrl))));
    }
    const bool chat = isChatPath(view.uri.path);
    // Page jobs run one at a time and can share a cell. Chat jobs overlap them, so each gets its
    // own, starting at 0.
    const auto timing = chat ? std::make_shared<Cell<std::int64_t>>(0) : server.sharedTiming;
    RefType ref;
    ref.logStuff = LogRefStuff{chat ? server.logDrain : server.logWriter, server.logWriter, server.logBuffer};
    ref.otherStuff = OtherRefStuff{
        ConnectionType{view.cookie, view.userAgent, *serverUri, chat ? session.asyncConnChan : session.pageConnChan},
        session.sessionData, timing};

    Job job{view.uri, view.params, std::move(ref), {}, timing};
    try {
        if (!chat) {
            return runPageJob(server, job);
        }
        // Taken before the job is moved into the queue, because afterwards this thread no longer
        // owns the result.
        const std::shared_future<HttpResponse> result = job.result.future;
        server.parallelJobs->write(std::move(job));
        return takeSoleValue(result);
    } catch (...) {
        // Failures of the job itself become a 500 page here, so the browser still gets an answer.
        return errorPage(std::current_exception());
    }
}

void serveRequest(const ServerState& server, HttpStream& stream) {
    const ReadResult<HttpRequest> read = receiveHTTP(stream, server.requestWait);
    if (const auto* error = std::get_if<ReadError>(&read)) {
        printLine("recverror " + printed(*error));
        closeConnection(stream);
        return;
    }
    const HttpRequest& request = std::get<HttpRequest>(read);
    // Answered before a session is looked up or a page job counted, but only once the data files
    // are loaded, since the caller checks that first.
    if (request.uri.path == "/tarnwick-test") {
        answer(stream, plainTextResponse({2, 0, 0}, "Tarnwick is alive."));
        return;
    }
    const RequestView view = requestView(request);
    // Held until this function returns or throws, so a stop also waits for the answer to be
    // written. Chat requests hold nothing.
    const WorkCounter::Hold held = isChatPath(view.uri.path) ? nullptr : server.pageJobs.hold();
    // Read once, so that the session key and the ref's server URI agree within a request.
    const std::string baseUrl = gameBaseUrl();
    const ServerSessionType session =
        sessionFor(server, SessionKey{getSessionId(view.cookie), connectionBase(baseUrl)});
    answer(stream, submit_job(server, view, baseUrl, session));
}

}  // namespace

void runConnection(const ServerState& server, HttpStream& stream) {
    if (!server.dataFilesLoaded->get()) {
        // The request is read first, so that the browser receives the answer instead of a reset.
        (void)receiveHTTP(stream, server.requestWait);
        answer(stream,
               plainTextResponse({5, 0, 3}, "Error: Tarnwick is still loading data files. Try again in a minute."));
        return;
    }
    try {
        serveRequest(server, stream);
    } catch (const std::system_error& failure) {
        printLine("proxyError IO: " + printedException(failure));
    } catch (...) {
        printLine("proxyError Some: " + printedException(std::current_exception()));
        throw;
    }
}

}  // namespace tarnwick::server_detail

namespace tarnwick {

// With the name part "bob" and ascension 12 this gives "bob-12.ascension-log.sqlite3". The name
// also selects the worker, so actions with equal names share one queue and thread.
std::string logDbFileName(std::string_view characterName, std::int64_t ascensionNumber) {
    return characterFileNamePart(characterName, "database file name") + "-" + std::to_string(ascensionNumber) + ".ascension-log.sqlite3";
}

std::string stateDbFileName(std::string_view characterName) {
    return "character-" + characterFileNamePart(characterName, "database file name") + ".state.sqlite3";
}

// The file name is worked out at each call from that call's ref, so one function serves every
// character. The action runs later on a worker's thread, so it must own what it uses.
WithDbFn withLogDbOn(std::shared_ptr<DbWorkers> workers) {
    return [workers = std::move(workers)](const RefType& ref, DbAction action) {
        const ApiInfo info = getApiInfo(ref);
        queueDbAction(*workers, logDbFileName(info.characterName(), info.ascensionNumber()), std::move(action));
    };
}

WithDbFn withStateDbOn(std::shared_ptr<DbWorkers> workers) {
    return [workers = std::move(workers)](const RefType& ref, DbAction action) {
        queueDbAction(*workers, stateDbFileName(getApiInfo(ref).characterName()), std::move(action));
    };
}

}  // namespace tarnwick
