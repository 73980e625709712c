// The pieces of the local server shared by its files: the server state every
// connection thread reads, the job record, and the loops of the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/Browser.hpp"
#include "TarnwickServer.hpp"

namespace tarnwick::server_detail {

// (request URI, parameters, ref, result, timing cell); the result receives the
// handler's response or its failure, exactly once.
struct Job {
    Uri uri;
    std::optional<ParamList> params;
    RefType ref;
    OneShot<HttpResponse> result;
    std::shared_ptr<Cell<std::int64_t>> timing;
};
using JobQueue = std::shared_ptr<Channel<Job>>;

// (session key, connection base)
using SessionKey = std::pair<std::optional<std::string>, std::string>;
using SessionTable = std::map<SessionKey, ServerSessionType>;
using SessionMap = Mailbox<SessionTable>;

// Everything a connection thread needs, made once by runproxyserver.
struct ServerState {
    LogChan logWriter;
    LogChan logDrain;
    std::shared_ptr<Mailbox<std::vector<std::string>>> logBuffer;
    std::shared_ptr<Cell<std::int64_t>> sharedTiming;
    // Page jobs run one at a time, in the order their requests were read, each
    // on the thread of its own connection.
    std::shared_ptr<TakingTurns> pageTurns;
    RequestHandler pageHandler;
    RefType serverRef;
    JobQueue parallelJobs;
    std::shared_ptr<SessionMap> sessions;
    std::shared_ptr<DbWorkers> logDbs;
    std::shared_ptr<DbWorkers> stateDbs;
    std::shared_ptr<Cell<bool>> dataFilesLoaded;
    // Page requests from their reading to their answer; a stop waits for them.
    WorkCounter pageJobs;
    std::chrono::milliseconds requestWait = defaultRequestWait;
};

// The connection thread: one request read, answered, and the connection closed.
void runConnection(const ServerState& server, HttpStream& stream);

// A page job, once the jobs read before it have been answered: its request is
// logged and its response timed from depth zero.
[[nodiscard]] HttpResponse runPageJob(const ServerState& server, const Job& job);
[[noreturn]] void runParallelDispatcher(const RequestHandler& chatHandler, const JobQueue& jobs);

// The start-up thread's work: the data update, the loaded flag, then the browser
// unless TARNWICK_LAUNCH_BROWSER is exactly "0".
void runStartup(const ServerOptions& options, Cell<bool>& dataFilesLoaded, std::int64_t port);

}  // namespace tarnwick::server_detail
