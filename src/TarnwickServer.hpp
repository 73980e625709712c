// The local HTTP server: the listening socket and its accepting, one thread
// per browser connection (the thread that accepted it; one request each,
// closed after the response), the game sessions keyed by (session key,
// connection base), the jobs (page requests one at a time in the order they
// were read, each on its connection's thread; chat-path requests each on a
// thread of its own), the database workers (one thread per open SQLite file),
// and the response makers the handlers use.
//
//   runproxyserver(page, chat, port)   start everything, then accept until stopped
//   ServerStop                          asks a running server to stop cleanly
//   WorkCounter, pageLoadLogsInFlight   work a clean stop waits for
//   make_html_response / make_redirect_response / make_response
//   DbWorkers, queueDbAction, dbCall   work queued on a database file's worker
//   withLogDbOn / withStateDbOn         a session's database functions
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Browser.hpp"
#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// A request handler: (request URI, optional parameter list, ref) -> the response.
using RequestHandler =
    std::function<HttpResponse(const Uri& uri, const std::optional<ParamList>& params, const RefType& ref)>;

// The listening port, asked for when the socket is bound. It may throw (a
// TARNWICK_PORT that does not parse); that failure is the server's.
using PortSource = std::function<std::int64_t()>;

// Counts work in progress that a clean stop waits for. A hold counts until its
// last copy is gone; holds may outlive the counter.
class WorkCounter {
public:
    using Hold = std::shared_ptr<void>;
    WorkCounter();
    [[nodiscard]] Hold hold() const;
    // True once nothing is held; false when the deadline came first.
    [[nodiscard]] bool waitIdle(std::chrono::steady_clock::time_point deadline) const;

private:
    struct Count;
    std::shared_ptr<Count> count_;
};

// The page-load rows being prepared on their own threads (each queues its row
// when done): held by every such thread, so that a stop saves their rows too.
[[nodiscard]] WorkCounter& pageLoadLogsInFlight();

// A request to stop a running server, from any thread (a signal's watcher, a
// test). The first request ends the accept loop; runproxyserver then lets the
// page jobs finish, saves what is queued for the databases and the text logs,
// and returns.
class ServerStop {
public:
    ServerStop();
    void request();
    [[nodiscard]] bool requested() const;

    // The listening socket that a request wakes (-1: none yet).
    void listenOn(int fd);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How long a stop waits: for the page jobs (and the page-load rows they start)
// to finish, for the database workers to write everything queued (also while
// another program holds a database locked), and for the text logs.
struct StopBounds {
    std::chrono::milliseconds jobs{5000};
    std::chrono::milliseconds databases{60000};
    std::chrono::milliseconds textLogs{5000};
};

// Hooks of the start-up; the defaults are the program's own behaviour.
struct ServerOptions {
    // Brings the game data files up to date before the loaded flag is set.
    std::function<void()> updateDataFiles;
    // Opens the proxy's local address (default: open_browser).
    std::function<void(std::int64_t port)> openBrowser;
    // Told the bound port once everything is started, just before accepting.
    std::function<void(int port)> onListening;
    // Stops the server when requested; without it the server runs until it fails.
    std::shared_ptr<ServerStop> stop;
    StopBounds stopBounds;
    // The pause after accept found no free file descriptor, before it tries again.
    std::chrono::milliseconds acceptRetryPause{100};
    // How long a connection may wait to be accepted while the thread that
    // accepts serves the one before, until another thread takes the waiting over.
    std::chrono::microseconds acceptTakeoverWait{2000};
    // How long a browser connection may take to send its request head (and
    // then its body) before it is closed as a read error.
    std::chrono::milliseconds requestWait = defaultRequestWait;
};

// Starts the log threads, the listening socket (IPv4, the loopback address
// 127.0.0.1 only, keep-alive, address reuse, backlog 128), the job workers, the
// session and database maps, the loaded flag and the start-up thread, then
// accepts connections on threads of the pool, each serving what it accepts,
// while the calling thread waits for the accepting to end. Running out of file
// descriptors pauses the accepting, it does not end it. Returns after a clean stop
// (options.stop); throws std::runtime_error after a stop that ended with
// database writes still waiting; fails otherwise: a socket step that fails closes the socket
// and throws std::system_error; a port outside 0 to 65535 throws UserError.
void runproxyserver(RequestHandler pageHandler, RequestHandler chatHandler, const PortSource& port,
                    ServerOptions options = {});

// 200 with the extra headers, then text/html UTF-8 and no-cache. The URI is not used.
[[nodiscard]] HttpResponse make_html_response(std::string body, const Uri& requestUri, Headers extraHeaders);
// 302 with the same headers; the caller puts "Location" among the extra headers.
[[nodiscard]] HttpResponse make_redirect_response(std::string body, const Uri& requestUri, Headers extraHeaders);
// 200 with the extra headers only.
[[nodiscard]] HttpResponse make_response(std::string body, const Uri& requestUri, Headers extraHeaders);

// Limits of the database workers.
struct DbWorkerSettings {
    // Actions waiting for one file before queueing waits for room.
    std::size_t queueBound = 5000;
    // Actions run in one transaction at most.
    std::size_t batchLimit = 500;
    // How long a worker waits for further actions after the first one of a
    // transaction (for files whose writes nobody waits for: each commit
    // syncs the disk).
    std::chrono::milliseconds gatherTime{0};
    // How long SQLite itself waits for a lock before it reports the file busy.
    std::chrono::milliseconds busyTimeout{1000};
    // The pause before a write that found the file locked is tried again.
    std::chrono::milliseconds busyPause{250};
};

// The workers of one kind of database: a map behind a lock from file name to the
// queue of the file's worker thread. The first action for a file prints
// "opening log db: " / "opening state db: " + the name, opens it (data directory
// kind "sqlite3 log" / "state"; a log database gets its pageloads table) and
// starts the worker, which runs the file's actions in order for ever.
//
// The worker takes every action waiting (up to batchLimit) into one write
// transaction, each action inside a savepoint of its own: a failing action is
// rolled back alone and does not stop the worker. A file locked by another
// program is waited for (one line printed per wait) and the write tried again
// until it succeeds; the actions behind it wait in order. A file that was
// deleted or replaced since it was opened (a compressed log) is opened anew,
// so that nothing is written into a file that no longer exists.
class DbWorkers {
public:
    enum class Kind { Log, State };
    explicit DbWorkers(Kind kind, DbWorkerSettings settings = {});
    DbWorkers(const DbWorkers&) = delete;
    DbWorkers& operator=(const DbWorkers&) = delete;

    // Queues the action for the file; returns once it is queued, waiting for
    // room only while queueBound actions are waiting. Opening a new file may
    // fail; then nothing is queued and the failure is thrown.
    void queue(const std::string& fileName, DbAction action);

    // Waits until every action queued so far, and every one queued meanwhile,
    // has run; false when the deadline came first.
    [[nodiscard]] bool drain(std::chrono::steady_clock::time_point deadline) const;

    struct Worker;

private:
    struct Map;
    Kind kind_;
    DbWorkerSettings settings_;
    std::shared_ptr<Map> map_;
};

inline void queueDbAction(DbWorkers& workers, const std::string& fileName, DbAction action) {
    workers.queue(fileName, std::move(action));
}

// How an action's outcome reaches the caller waiting for it, given the failure
// of the transaction that held the action (null once it is committed).
using DbCompletion = std::function<void(const std::exception_ptr& commitFailure)>;

// Runs the completion once the transaction of the action running on this
// thread is committed (with the commit's failure when it is not), or at once
// outside a database worker's transaction. An action that is run again (after
// a lock) drops the completions of its earlier run.
void whenCommitted(DbCompletion completion);

// Runs f on a database worker through `queue` (for example a session's
// withStateDb) and hands back its result as a wait action. The wait always ends:
// with f's result once it is committed, f's failure (after which the worker
// undoes f's changes, or runs f again when the file was locked), the failure of
// the commit, or the failure to queue.
template <class T>
[[nodiscard]] std::shared_future<T> dbCall(const std::function<void(DbAction)>& queue, std::function<T(sqlite3*)> f) {
    OneShot<T> result;
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    try {
        queue([promise = result.promise, f = std::move(f)](sqlite3* db) {
            auto value = std::make_shared<std::optional<Stored>>();
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<T>) {
                    f(db);
                    value->emplace(true);
                } else {
                    value->emplace(f(db));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            whenCommitted([promise, value, failure](const std::exception_ptr& commitFailure) {
                if (failure || commitFailure) {
                    promise->set_exception(failure ? failure : commitFailure);
                } else if constexpr (std::is_void_v<T>) {
                    promise->set_value();
                } else {
                    promise->set_value(std::move(**value));
                }
            });
            if (failure) {
                std::rethrow_exception(failure);
            }
        });
    } catch (...) {
        try {
            result.promise->set_exception(std::current_exception());
        } catch (const std::future_error&) {  // the action ran here and delivered its own failure
        }
    }
    return result.future;
}

// The files of a character's databases: name + "-" + ascension number +
// ".ascension-log.sqlite3" and "character-" + name + ".state.sqlite3". The name
// comes from the game; one holding '/' or a NUL byte, or being "." or "..",
// would not stay one file name and throws InternalError.
[[nodiscard]] std::string logDbFileName(std::string_view characterName, std::int64_t ascensionNumber);
[[nodiscard]] std::string stateDbFileName(std::string_view characterName);

// A session's withLogDb / withStateDb: names the file from the character's
// status (read through the ref) and queues the action on the workers.
[[nodiscard]] WithDbFn withLogDbOn(std::shared_ptr<DbWorkers> workers);
[[nodiscard]] WithDbFn withStateDbOn(std::shared_ptr<DbWorkers> workers);

template <class T>
[[nodiscard]] std::shared_future<T> dbCall(DbWorkers& workers, const std::string& fileName,
                                           std::function<T(sqlite3*)> f) {
    return dbCall<T>([&](DbAction action) { workers.queue(fileName, std::move(action)); }, std::move(f));
}

}  // namespace tarnwick
