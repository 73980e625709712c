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

void runSequentialWorker(const RequestHandler& pageHandler, const RefType& serverRef, const JobQueue& jobs) {
    while (true) {
        const Job job = jobs->read();
        job.timing->set(0);
        try {
            log_file_retrieval(serverRef, "proxy:" + loggedUri(job.uri), job.params);
            logtime_url(serverRef, "request", job.uri);
            job.result.promise->set_value(log_time_interval(serverRef, "creating response for: " + loggedUri(job.uri),
                                                            [&] { return pageHandler(job.uri, job.params, job.ref); }));
        } catch (...) {
            job.result.promise->set_exception(std::current_exception());
        }
    }
}

void runParallelDispatcher(const RequestHandler& chatHandler, const JobQueue& jobs) {
    while (true) {
        const Job job = jobs->read();
        try {
            spawn("chat job", [chatHandler, job] { runJob(chatHandler, job); });
        } catch (const std::system_error&) {
            // Without a thread the job fails instead of leaving its connection waiting for ever.
            job.result.promise->set_exception(std::current_exception());
        }
    }
}

}  // namespace tarnwick::server_detail
