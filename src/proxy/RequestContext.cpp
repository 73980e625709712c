#include "proxy/RequestContext.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "Logging.hpp"
#include "Qel/Api.hpp"
#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Http.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "Scripting/LuaModded.hpp"
#include "TarnwickServer.hpp"
#include "proxy/PipelineParts.hpp"

namespace tarnwick {

namespace {

// The five maps of the loaded state, when the request has it.
std::optional<StateMaps> stateSnapshot(const RefType& ref) {
    if (!ref.stateValid) {
        return std::nullopt;
    }
    // The flag alone is not enough: the cell can still be empty, and the log row then goes without
    // a state.
    LoadedState loaded = stateRef(ref).cell().get();
    if (!loaded) {
        return std::nullopt;
    }
    return std::move(loaded->second);
}

// What the processing thread of one page needs after processPage has returned.
struct PageLoad {
    PartsPtr parts;
    // Shared with the page's two status actions.
    std::shared_ptr<const RefType> ref;
    Uri uri;
    std::optional<ParamList> params;
    std::function<StatusReply()> statusBefore;
    ZonedTime time;
    std::optional<StateMaps> stateBefore;
    std::shared_future<FetchResult> fetch;
};

// Runs on a thread of its own: the game-connection failures of the row are
// printed; any other failure ends the thread and is reported by spawn.
void writePageLoad(const PageLoad& load, FetchResult& fetched, const std::function<StatusReply()>& statusAfter,
                   const std::optional<StateMaps>& stateAfter) {
    try {
        const StatusReply before = load.statusBefore();
        const StatusReply after = statusAfter();
        // The row takes the page text: nothing reads the fetch after it.
        load.parts->logPageLoad(*load.ref, before.text(), load.time, load.stateBefore, load.uri, load.params, fetched.uri,
                                std::move(fetched.body), after, stateAfter);
    } catch (const ConnectionException& e) {
        printLine("processpage logging error: " + printedException(e));
    }
}

PageResult processFetchedPage(const std::shared_ptr<const PageLoad>& shared) {
    const PageLoad& load = *shared;
    const RefType& ref = *load.ref;
    // The fetch is this page's own: its text is moved on, not copied.
    FetchResult fetched =
        log_time_interval(ref, "fetchpage: " + loggedUri(load.uri), [&] { return takeSoleValue(load.fetch); });
    // The epoch that this page's fetch began, whatever fetches began since; a
    // raw fetch that began none leaves the current one.
    std::function<StatusReply()> statusAfter = cachedStatusActionOn(
        load.ref, fetched.epoch ? fetched.epoch : refSessionData(ref).statusCache->get());
    OrScriptError<std::string> outcome = log_time_interval(ref, "processing: " + loggedUri(load.uri), [&] {
        return load.parts->processPageScript(ref, load.uri, fetched.uri, fetched.body,
                                             scriptParams(load.uri, fetched.uri, load.params));
    });
    std::optional<StateMaps> stateAfter = stateSnapshot(ref);
    const ScriptError* error = std::get_if<ScriptError>(&outcome);
    // The error page shows the fetched text too; otherwise the row takes it.
    const std::string errorPageText = error ? fetched.body : std::string();
    const Uri fetchedUri = fetched.uri;
    spawn("page-load log", [held = pageLoadLogsInFlight().hold(), shared, fetched = std::move(fetched),
                            statusAfter = std::move(statusAfter), stateAfter = std::move(stateAfter)]() mutable {
        writePageLoad(*shared, fetched, statusAfter, stateAfter);
    });
    if (error) {
        printLine(scriptErrorText("Error processing page[" + printed(load.uri) + "]: ", *error));
        return PageResult{true, add_error_message_to_page(scriptErrorText("process-page.lua error: ", *error),
                                                          errorPageText),
                          fetchedUri};
    }
    return PageResult{false, std::move(std::get<std::string>(outcome)), fetchedUri};
}

PageResult processPageOrErrorPage(const std::shared_ptr<const PageLoad>& load) {
    try {
        return processFetchedPage(load);
    } catch (...) {
        const std::string failure = printedException(std::current_exception());
        printLine("Exception while processing page[" + printed(load->uri) + "]: " + failure);
        return PageResult{true,
                          add_error_message_to_page("process-page.lua exception: " + failure,
                                                    "{ Tarnwick page processing. }"),
                          mkuri("/error")};
    }
}

}  // namespace

// An absent list adds nothing: a=1, no list, then a=2 gives a=1, a=2.
ParamList joinParams(std::initializer_list<std::optional<ParamList>> lists) {
    ParamList all;
    for (const std::optional<ParamList>& list : lists) {
        if (list) {
            all.insert(all.end(), list->begin(), list->end());
        }
    }
    return all;
}

// A request for /a.php?x=1 that ends at /b.php?y=2 with the form z=3 gives x=1, y=2, z=3. If the
// page stays at /a.php?x=1, x=1 is listed twice.
ParamList scriptParams(const Uri& requestUri, const Uri& pageUri, const std::optional<ParamList>& params) {
    return joinParams({getUriParams(requestUri), getUriParams(pageUri), params});
}

RefType makeRef(const RefType& serverRef) { return makeRef(programParts(), serverRef); }

RefType makeRef(const PartsPtr& parts, const RefType& serverRef) {
    // Only this copy is completed; the server's context keeps its values and can serve further
    // requests.
    RefType ref = serverRef;
    ref.processingStuff = ProcessingRefStuff{
        [parts](const RefType& r, const Uri& uri, const std::optional<ParamList>& params) {
            return processPage(parts, r, uri, params);
        },
        loggedRawFetch, pipedRequest, cachedStatus};
    // Cleared first and set only after loadState has returned, so a throw on the way leaves it
    // false whatever the copied context held. The fetch functions are installed above because both
    // calls are handed this ref.
    ref.stateValid = false;
    try {
        prefetchStatus(ref);
        parts->loadState(ref);
        ref.stateValid = true;
    } catch (...) {
        printLine("loadstate exception: " + printedException(std::current_exception()));
    }
    return ref;
}

std::function<StatusReply()> cachedStatusAction(const RefType& ref) {
    return cachedStatusActionOn(ref, refSessionData(ref).statusCache->get());
}

namespace {

StatusReply statusOfEpoch(const RefType& ref, const StatusMailbox& epoch) {
    return epoch->with([&](std::optional<StatusReply>& status) {
        if (!status) {
            status = getStatus(ref);
        }
        return *status;
    });
}

}  // namespace

std::function<StatusReply()> cachedStatusActionOn(const RefType& ref, StatusMailbox epoch) {
    return cachedStatusActionOn(std::make_shared<const RefType>(ref), std::move(epoch));
}

std::function<StatusReply()> cachedStatusActionOn(std::shared_ptr<const RefType> ref, StatusMailbox epoch) {
    // The action is copied with the page it belongs to: one shared copy of the ref serves them all.
    return [ref = std::move(ref), epoch = std::move(epoch)] { return statusOfEpoch(*ref, epoch); };
}

// What cachedStatusAction(ref)() does, without a closure holding a copy of the ref.
StatusReply cachedStatus(const RefType& ref) { return statusOfEpoch(ref, refSessionData(ref).statusCache->get()); }

std::shared_future<FetchResult> loggedRawFetch(const RefType& ref, const Uri& uri,
                                               const std::optional<ParamList>& params) {
    log_file_retrieval(ref, uri, params);
    return refFetchPiped(ref)(ref, uri, params, true);
}

std::shared_future<PageResult> processPage(const RefType& ref, const Uri& uri, const std::optional<ParamList>& params) {
    return processPage(programParts(), ref, uri, params);
}

std::shared_future<PageResult> processPage(const PartsPtr& parts, const RefType& ref, const Uri& uri,
                                           const std::optional<ParamList>& params) {
    auto shared = std::make_shared<const RefType>(ref);
    PageLoad load{parts, shared, uri, params, cachedStatusActionOn(shared, refSessionData(ref).statusCache->get()),
                  nowLocal(), stateSnapshot(ref), {}};
    load.fetch = refFetchRaw(ref)(ref, uri, params);
    // Shared with the page's log row, which outlives the processing.
    return spawnUnlessAwaited<PageResult>("page processing", [load = std::make_shared<const PageLoad>(std::move(load))] {
        // The script waiting for this page, when it runs on that script's thread,
        // is not charged for the processing.
        const CpuTimeLimitPause notTheWaitersTime;
        return processPageOrErrorPage(load);
    });
}

std::shared_future<PageResult> fetchPageNoProcessing(const RefType& ref, const Uri& uri,
                                                     const std::optional<ParamList>& params) {
    std::shared_future<FetchResult> fetch = refFetchRaw(ref)(ref, uri, params);
    return spawnUnlessAwaited<PageResult>("raw page", [fetch = std::move(fetch)] {
        const FetchResult& fetched = fetch.get();
        return PageResult{false, fetched.body, fetched.uri};
    });
}

}  // namespace tarnwick
