// Doubles for tests of the request pipeline.
//
//  - FakeGame answers the requests put on a session's connection channel, on a
//    thread of its own, by path: "/api.php" gives the status reply `status`,
//    a path set with serve() its reply, a path set with breakOn() fails as a
//    broken connection does, any other path 404. It records every request.
//  - PipelineSession is a server context as the server builds it for a page
//    request (cookie "PHPSESSID=abc", the status of the current epoch already
//    fetched), on a channel answered by a FakeGame, with pipeline parts that
//    record their calls in `events` and can be replaced one by one. Its state
//    load succeeds with `loadedMaps` unless `stateLoads` is false.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/ConnChan.hpp"
#include "Qel/UtilTypes.hpp"
#include "TarnwickServer.hpp"
#include "proxy/PipelineParts.hpp"
#include "proxy/RequestContext.hpp"
#include "support/GameChannel.hpp"

namespace tarnwick::testing {

inline const std::string heroStatus =
    R"({"status":{"name":"Hero","pwd":"secret","turnsplayed":"100","ascensions":"11","daysthisrun":"3"},)"
    R"("inventory":{}})";

// The headers every HTML answer ends with.
inline const Headers htmlHeaders{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

[[nodiscard]] inline Uri uriOf(std::string_view text) { return Uri::parseReference(text).value(); }

template <class T>
[[nodiscard]] T awaitValue(const std::shared_future<T>& future) {
    const std::future_status status = future.wait_for(std::chrono::seconds(10));
    // A wait action that runs its work on the first waiter's thread.
    if (status != std::future_status::ready && status != std::future_status::deferred) {
        throw std::runtime_error("wait action not ready in time");
    }
    return future.get();
}

// Waits (at most 10 s) until done() holds under the lock.
template <class Done>
[[nodiscard]] bool waitUntil(std::mutex& mutex, std::condition_variable& changed, Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
}

class FakeGame {
public:
    explicit FakeGame(ConnChan chan) : chan_(std::move(chan)), thread_([this] { run(); }) {}
    ~FakeGame() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        chan_->write(ConnItem{});
        thread_.join();
    }
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    void serve(const std::string& path, Reply reply) {
        const std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    void breakOn(const std::string& path) { serve(path, Reply{0, {}, ""}); }
    // "/api.php" redirects to the login page, as while nobody is logged in.
    void logOut() {
        serve("/api.php", Reply{302, {{"Location", "/login.php"}}, ""});
        serve("/login.php", okReply("the login page"));
    }

    // Path and query of every request, in the order they were answered.
    [[nodiscard]] std::vector<std::string> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] std::size_t countOf(const std::string& pathAndQuery) const {
        const std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), pathAndQuery));
    }
    [[nodiscard]] bool waitForRequests(std::size_t n) {
        return waitUntil(mutex_, changed_, [&] { return requests_.size() >= n; });
    }

    std::string status = heroStatus;

private:
    void run() {
        while (true) {
            ConnItem item = chan_->read();
            Reply reply;
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
                requests_.push_back(item.uri.path + item.uri.query);
                const auto found = replies_.find(item.uri.path);
                reply = found != replies_.end()  ? found->second
                        : item.uri.path == "/api.php" ? okReply(status)
                                                      : Reply{404, {}, "not found"};
            }
            changed_.notify_all();
            if (reply.code == 0) {
                deliverFailure(item, std::make_exception_ptr(std::runtime_error("connection reset")));
            } else {
                GameChannelSession::answer(item, reply);
            }
        }
    }

    ConnChan chan_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

// The arguments of one page-load row.
struct PageLoadRow {
    std::string statusBefore;
    ZonedTime time;
    std::optional<StateMaps> stateBefore;
    Uri requestedUri;
    std::optional<ParamList> params;
    Uri retrievedUri;
    std::string pageText;
    std::string statusAfter;
    std::optional<StateMaps> stateAfter;
};

// The clock of every session of the process, never destroyed: threads a test
// leaves running (the status prefetch of its last fetch) may still read it.
[[nodiscard]] inline ManualClock& sessionClock() {
    static ManualClock* const clock = new ManualClock();
    return *clock;
}

// What the part doubles record and read. Shared with them, so that a thread
// the pipeline left running never outlives it.
struct PartsRecord {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<PageLoadRow> rows;
    std::map<std::string, ParamList> scriptParams;
    bool stateLoads = true;
    StateMaps loadedMaps;
    std::optional<std::string> storedSettings;

    void record(std::string event) {
        {
            const std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
};

class PipelineSession {
public:
    PipelineSession() {
        const LogChan log = std::make_shared<Channel<LogAction>>();
        serverRef.logStuff = LogRefStuff{log, log, std::make_shared<Mailbox<std::vector<std::string>>>()};
        serverRef.otherStuff.connection =
            ConnectionType{"PHPSESSID=abc", "agent/1", uriOf("http://game.test/"), chan};
        SessionDataType& session = serverRef.otherStuff.sessionData;
        session.statusCache = std::make_shared<Cell<StatusMailbox>>(
            statusEpochWith(heroStatus));
        session.lastRequestTime = std::make_shared<Cell<UtcTime>>(clock.now());
        session.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataTables>>>();
        session.withLogDb = [](const RefType&, const DbAction&) {};
        session.withStateDb = [r = record_](const RefType&, const DbAction&) { r->record("state db action"); };
        session.loadedState = std::make_shared<Cell<LoadedState>>();
        session.luaInstances = std::make_shared<Cell<std::map<LuaInstanceKey, LockedLuaInstance>>>();
        serverRef.otherStuff.timingDepth = std::make_shared<Cell<std::int64_t>>(0);

        const std::shared_ptr<PartsRecord> r = record_;
        parts->updateDataFiles = [r] { r->record("update data files"); };
        parts->loadState = [r](const RefType& ref) {
            r->record("load state");
            const std::lock_guard lock(r->mutex);
            if (!r->stateLoads) {
                throw InternalError("no state in this test");
            }
            refSessionData(ref).loadedState->set(
                std::pair{StateKey{"Hero", 12, 3, "900150983cd24fb0d6963f7d28e17f72"}, r->loadedMaps});
        };
        parts->processPageScript = pageScript("process", "processed:");
        parts->automateScript = pageScript("automate", "automated:");
        parts->printerScript = pageScript("print", "printed:");
        parts->interceptScript = [r](const RefType&, const Uri& uri, const ParamList&, const std::string& type) {
            r->record("intercept " + uri.text() + " " + type);
            return OrScriptError<std::pair<std::string, Uri>>{
                std::pair{std::string("intercepted"), uriOf("/intercepted.php")}};
        };
        parts->logPageLoad = [r](const RefType&, const std::string& statusBefore, const ZonedTime& time,
                                 const std::optional<StateMaps>& stateBefore, const Uri& requestedUri,
                                 const std::optional<ParamList>& params, const Uri& retrievedUri,
                                 const std::string& pageText, const StatusReply& statusAfter,
                                 const std::optional<StateMaps>& stateAfter) {
            {
                const std::lock_guard lock(r->mutex);
                r->rows.push_back(PageLoadRow{statusBefore, time, stateBefore, requestedUri, params, retrievedUri,
                                              pageText, statusAfter.text(), stateAfter});
            }
            r->changed.notify_all();
        };
        parts->loadSettings = [r](const RefType&) {
            r->record("load settings");
            const std::lock_guard lock(r->mutex);
            return r->storedSettings;
        };
        parts->storeSettings = [r](const RefType&) {
            r->record("store settings");
            return std::string(R"({"other":1,"tarnwick state":{}})");
        };
        parts->customLogs = [r](const std::optional<std::string>& which) {
            r->record("custom logs " + printed(which));
            return std::string("the log page");
        };
        parts->login = [r](const Uri& uri, const ParamList&, const RefType&, const RefType&) {
            r->record("login");
            return make_html_response("logged in", uri, {});
        };
    }

    // A page script double: records "<name> <request URI> <page URI>" and its
    // parameters, and gives prefix + the page text.
    [[nodiscard]] PageScriptFn pageScript(std::string name, std::string prefix) const {
        return [r = record_, name = std::move(name), prefix = std::move(prefix)](
                   const RefType&, const Uri& requestUri, const Uri& pageUri, std::string_view text,
                   const ParamList& params) {
            r->record(name + " " + requestUri.text() + " " + pageUri.text());
            {
                const std::lock_guard lock(r->mutex);
                r->scriptParams[name] = params;
            }
            return OrScriptError<std::string>{prefix + std::string(text)};
        };
    }

    // The parameters the named page script was last given.
    [[nodiscard]] ParamList paramsOf(const std::string& name) const {
        const std::lock_guard lock(record_->mutex);
        return record_->scriptParams.at(name);
    }

    void record(std::string event) const { record_->record(std::move(event)); }
    [[nodiscard]] std::vector<std::string> events() const {
        const std::lock_guard lock(record_->mutex);
        return record_->events;
    }
    [[nodiscard]] bool waitForEvent(const std::string& event) const {
        return waitUntil(record_->mutex, record_->changed, [&] {
            return std::find(record_->events.begin(), record_->events.end(), event) != record_->events.end();
        });
    }
    [[nodiscard]] std::vector<PageLoadRow> rows() const {
        const std::lock_guard lock(record_->mutex);
        return record_->rows;
    }
    [[nodiscard]] bool waitForRows(std::size_t n) const {
        return waitUntil(record_->mutex, record_->changed, [&] { return record_->rows.size() >= n; });
    }

    void setStateLoads(bool loads) {
        const std::lock_guard lock(record_->mutex);
        record_->stateLoads = loads;
    }
    void setLoadedMaps(StateMaps maps) {
        const std::lock_guard lock(record_->mutex);
        record_->loadedMaps = std::move(maps);
    }
    void setStoredSettings(std::optional<std::string> settings) {
        const std::lock_guard lock(record_->mutex);
        record_->storedSettings = std::move(settings);
    }

    // The server context completed by makeRef with these parts.
    [[nodiscard]] RefType completedRef() const { return makeRef(parts, serverRef); }

    [[nodiscard]] LoadedState loadedState() const { return serverRef.otherStuff.sessionData.loadedState->get(); }

    ManualClock& clock = sessionClock();
    ScopedClock installed{clock};
    ScopedOutputCapture output;
    ConnChan chan = std::make_shared<ConnQueue>();
    RefType serverRef;
    std::shared_ptr<PipelineParts> parts = std::make_shared<PipelineParts>();

private:
    std::shared_ptr<PartsRecord> record_ = std::make_shared<PartsRecord>();

public:
    FakeGame game{chan};  // last: it stops answering before the rest goes
};

[[nodiscard]] inline ScriptError failure(std::string message, std::string traceback = "the traceback") {
    return ScriptError{std::move(message), std::move(traceback)};
}

}  // namespace tarnwick::testing
