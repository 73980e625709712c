/*
 * Runs the two kinds of requests. Page jobs take turns through pageTurns, and runPageJob returns
 * the response to its caller. Chat jobs are read from a queue by runParallelDispatcher, which
 * gives each a thread where runJob delivers the response or the exception through the job's
 * promise.
 */
#include <exception>
#include <optional>
#include <system_error>

#include "Logging.hpp"
#include "TarnwickServer/Internal.hpp"

namespace tarnwick::server_detail {

namespace {

void runJob(const RequestHandler& handler, const Job& job) {
    try {
        job.result.promise->set_value(handler(job.uri, job.params, job.ref));
    } catch (...) {
        job.result.promise->set_exception(std::current_exception());
    }
}

}  // namespace

HttpResponse runPageJob(const ServerState& server, const Job& job) {
    std::optional<HttpResponse> response;
    // The lambda has to fill response before runInTurn returns, as the dereference below relies on
    // it.
    server.pageTurns->runInTurn([&] {
        job.timing->set(0);
        log_file_retrieval(server.serverRef, "proxy:" + loggedUri(job.uri), job.params);
        logtime_url(server.serverRef, "request", job.uri);
        response = log_time_interval(server.serverRef, "creating response for: " + loggedUri(job.uri),
                                     [&] { return server.pageHandler(job.uri, job.params, job.ref); });
    });
    return std::move(*response);
}

void runParallelDispatcher(const RequestHandler& chatHandler, const JobQueue& jobs) {
    while (true) {
        const Job job = jobs->read();
        try {
            // Both captures are copies: this job goes out of scope at the end of the pass while
            // its thread may still run.
            spawn("chat job", [chatHandler, job] { runJob(chatHandler, job); });
        } catch (const std::system_error&) {
            // Without a thread the job fails instead of leaving its connection waiting for ever.
            job.result.promise->set_exception(std::current_exception());
        }
    }
}

}  // namespace tarnwick::server_detail
