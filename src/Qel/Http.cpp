#include "Qel/Http.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "Logging.hpp"
#include "Qel/Api.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/HttpLowlevel/ConnChan.hpp"
#include "Qel/HttpLowlevel/Upstream.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

Uri resolveAgainst(const Uri& uri, const Uri& base) {
    if (auto resolved = uri.resolvedAgainst(base)) {
        return std::move(*resolved);
    }
    throw UserError("cannot resolve " + printed(uri) + " against " + printed(base));
}

// Names are compared exactly, case included, and the first match wins when a name occurs more than
// once.
std::optional<std::string> firstValue(const HeaderPairs& pairs, std::string_view name) {
    const auto found = std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == name; });
    if (found == pairs.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Keeps the order of the pairs and any duplicates, so several Set-Cookie pairs all survive.
HeaderPairs pairsNamed(const HeaderPairs& pairs, std::initializer_list<std::string_view> names) {
    HeaderPairs kept;
    std::copy_if(pairs.begin(), pairs.end(), std::back_inserter(kept),
                 [&](const auto& pair) { return std::find(names.begin(), names.end(), pair.first) != names.end(); });
    return kept;
}

// Servers send Location values with blanks; those are read with '+' in place of each blank.
Uri parseLocationReference(const std::string& value) {
    if (auto reference = Uri::parseReference(value)) {
        return std::move(*reference);
    }
    printLine("parseuriref fail: " + printed(value));
    std::string replaced = value;
    std::replace(replaced.begin(), replaced.end(), ' ', '+');
    if (auto reference = Uri::parseReference(replaced)) {
        return std::move(*reference);
    }
    throw UserError("Error parsing redirect: invalid location " + printed(value));
}

// The Location value of a redirect answer, once the chain is known to be short enough.
std::string redirectLocation(const HeaderPairs& answerPairs, int redirectsSoFar, const Uri& answerUri) {
    // The value is looked up before the limit is tested, so an answer without a Location gets its
    // own error even at the end of a long chain.
    auto location = firstValue(answerPairs, "Location");
    if (!location) {
        throw InternalError("Error parsing redirect: No location header");
    }
    // An endless chain would otherwise never be answered.
    if (redirectsSoFar >= maxRedirects) {
        // The count starts at 0 and grows by one per redirect, so with a limit of 20 the counts 0
        // to 19 pass and the 21st redirect fails here.
        throw InternalError("Error following redirect: more than " + std::to_string(maxRedirects) +
                            " redirects, the last from " + printed(answerUri));
    }
    return std::move(*location);
}

// Looks at the first digit alone, so 301, 302 and 303 are all followed in the same way.
bool isRedirect(const StatusCode& code) { return code[0] == 3; }

// Whether a filled reply is an answer that redirects (a failure is not).
bool answeredWithRedirect(const std::shared_future<ConnAnswer>& reply) {
    try {
        return isRedirect(reply.get().code);
    } catch (...) {
        return false;
    }
}

FetchResult singleRequestFrom(const Uri& uri, const std::optional<ParamList>& params, const ConnectionData& connection,
                              bool noRedirect, int redirectsSoFar) {
    const Uri absolute = resolveAgainst(uri, connection.base);
    ExchangeResult answer =
        doHTTPreq(buildGameRequest(connection.userAgent, connection.cookie, absolute, params, true));
    if (noRedirect || !isRedirect(answer.code)) {
        return FetchResult{std::move(answer.body), std::move(answer.uri), std::move(answer.headers)};
    }
    const Uri target = parseLocationReference(redirectLocation(answer.headers, redirectsSoFar, answer.uri));
    // The next hop carries no parameters, so a form is not sent a second time. It uses the cookie
    // this answer set, or the current one if it set none.
    FetchResult next = singleRequestFrom(
        target, std::nullopt,
        ConnectionData{newCookie(answer.headers, connection.cookie), connection.userAgent, connection.base}, false,
        redirectsSoFar + 1);
    // Pairs are joined while the recursion unwinds: this answer's cookies go in front of whatever
    // the later hops returned.
    HeaderPairs pairs = pairsNamed(answer.headers, {"Set-Cookie"});
    pairs.insert(pairs.end(), next.headers.begin(), next.headers.end());
    return FetchResult{std::move(next.body), std::move(next.uri), std::move(pairs)};
}

struct PipedRequest {
    RefType ref;
    Uri uri;  // as the caller gave it
    std::optional<ParamList> params;
    bool newEpoch;
    int redirectsSoFar;
    // Run once the fetch's wait action holds its outcome, on the thread that filled it.
    std::function<void()> whenDone{};
};

std::shared_future<FetchResult> pipedRequestFrom(PipedRequest piped);

FetchResult awaitPipedAnswer(const PipedRequest& piped, const Uri& absoluteUri, UtcTime queueTime,
                             const std::shared_future<ConnAnswer>& reply, const StatusMailbox& epoch) {
    ConnAnswer answer = [&] {
        try {
            return takeSoleValue(reply);
        } catch (...) {
            throw HttpRequestException(absoluteUri, std::current_exception());
        }
    }();
    const SessionDataType& session = refSessionData(piped.ref);
    const UtcTime answerTime = nowUtc();
    const UtcTime previous = session.lastRequestTime->exchange(answerTime);
    write_http_log(piped.ref, piped.uri, piped.params, std::max(queueTime, previous), answerTime);

    if (!isRedirect(answer.code)) {
        return FetchResult{std::move(answer.response.body), std::move(answer.uri), std::move(answer.headers), epoch};
    }
    const std::string location = redirectLocation(answer.headers, piped.redirectsSoFar, answer.uri);
    const ConnectionType& connection = refConnection(piped.ref);
    if (auto absolute = Uri::parseAbsolute(location)) {
        FetchResult direct = singleRequestFrom(*absolute, std::nullopt,
                                               ConnectionData{newCookie(answer.headers, connection.cookieHeader),
                                                              connection.userAgent, connection.serverUri},
                                               false, piped.redirectsSoFar + 1);
        direct.epoch = epoch;
        return direct;
    }
    const Uri reference = parseLocationReference(location);
    FetchResult next =
        pipedRequestFrom(PipedRequest{piped.ref, reference, std::nullopt, piped.newEpoch, piped.redirectsSoFar + 1})
            .get();
    HeaderPairs pairs = pairsNamed(answer.headers, {"Location", "Set-Cookie"});
    pairs.insert(pairs.end(), next.headers.begin(), next.headers.end());
    return FetchResult{std::move(next.body), std::move(next.uri), std::move(pairs), std::move(next.epoch)};
}

// A new status epoch, installed as the session's current one. It starts empty,
// held by its prefetch: readers wait until the prefetch has put the status (or,
// when the query failed, no status, so that the next reader queries again).
StatusMailbox beginStatusEpoch(const RefType& ref) {
    auto epoch = std::make_shared<StatusEpoch>();
    refSessionData(ref).statusCache->set(epoch);
    return epoch;
}

// Queues the status query now, so that it goes onto the channel right behind
// the page just queued, and fills the epoch from its reply as soon as that is
// in, on the thread that took it in: no thread waits for it. A failure leaves
// the epoch without a status and is reported on standard error; the fetch goes on.
void prefetchStatusInto(const RefType& ref, const StatusMailbox& epoch) {
    constexpr const char* job = "status prefetch";
    const auto fill = [epoch](const std::function<StatusReply()>& reply) {
        std::optional<StatusReply> status;
        try {
            status = reply();
        } catch (...) {
            epoch->put(std::nullopt);
            reportEndedBy(job, std::current_exception());
            return;
        }
        epoch->put(std::move(status));
    };
    // The reply may be in before the action that reads it is known here.
    struct Pending {
        std::mutex mutex;
        std::function<StatusReply()> reply;
        bool answered = false;
    };
    const auto pending = std::make_shared<Pending>();
    std::function<StatusReply()> reply;
    try {
        reply = startStatusQuery(ref, [pending, fill] {
            std::function<StatusReply()> known;
            {
                const std::lock_guard lock(pending->mutex);
                pending->answered = true;
                known = pending->reply;
            }
            if (known) {
                fill(known);
            }
        });
    } catch (...) {
        (void)epoch->tryPut(std::nullopt);
        reportEndedBy(job, std::current_exception());
        return;
    }
    {
        const std::lock_guard lock(pending->mutex);
        pending->reply = reply;
        if (!pending->answered) {
            return;
        }
    }
    fill(reply);
}

// The request is shared by the steps that take its answer in, rather than copied into each.
std::shared_future<FetchResult> startPipedRequest(const std::shared_ptr<const PipedRequest>& shared) {
    const PipedRequest& piped = *shared;
    const RefType& ref = piped.ref;
    const UtcTime queueTime = nowUtc();
    const ConnectionType& connection = refConnection(ref);
    GameRequest request = buildGameRequest(connection.userAgent, connection.cookieHeader,
                                           resolveAgainst(piped.uri, connection.serverUri), piped.params, true);
    const Uri absoluteUri = request.uri;
    // The epoch begins only once the request can be sent, so that it is always filled.
    const StatusMailbox epoch = piped.newEpoch ? beginStatusEpoch(ref) : nullptr;
    OneShot<ConnAnswer> reply;
    OneShot<FetchResult> result;
    // The answer is taken in on the channel's thread as it arrives; a redirect,
    // whose next hop waits for the network, is followed on a thread of its own.
    auto takeAnswer = [shared, absoluteUri, queueTime, reply = reply.future, promise = result.promise, epoch] {
        try {
            promise->set_value(awaitPipedAnswer(*shared, absoluteUri, queueTime, reply, epoch));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    ConnItem item{absoluteUri, std::move(request.request), reply};
    item.delivered = [takeAnswer = std::move(takeAnswer), reply = reply.future, promise = result.promise,
                      whenDone = piped.whenDone] {
        if (!answeredWithRedirect(reply)) {
            takeAnswer();
            runStepIfAny(whenDone);
            return;
        }
        try {
            spawn("piped request redirect", [takeAnswer, whenDone] {
                takeAnswer();
                runStepIfAny(whenDone);
            });
        } catch (...) {
            promise->set_exception(std::current_exception());
            runStepIfAny(whenDone);
        }
    };
    connection.connChan->write(std::move(item));
    if (epoch) {
        prefetchStatusInto(ref, epoch);
    }
    return result.future;
}

std::shared_future<FetchResult> pipedRequestFrom(PipedRequest piped) {
    std::shared_ptr<const PipedRequest> shared;
    try {
        // Moved only once the allocation has succeeded: a failure here leaves `piped` whole.
        shared = std::make_shared<const PipedRequest>(std::move(piped));
        return startPipedRequest(shared);
    } catch (...) {
        OneShot<FetchResult> failed;
        failed.promise->set_exception(std::current_exception());
        runStepIfAny(shared ? shared->whenDone : piped.whenDone);
        return failed.future;
    }
}

// The raw getters' check that the game answered with the page asked for.
void checkRawPath(std::string_view url, const Uri& requested, const Uri& finalUri) {
    // Only the paths are compared, not the queries. As this test comes first, a caller that asks
    // for /login.php itself gets the page and no NotLoggedInException.
    if (finalUri.path == requested.path) {
        return;
    }
    if (finalUri.path == "/maint.php" || finalUri.path == "/login.php") {
        throw NotLoggedInException();
    }
    printLine("got uri: " + printed(finalUri) + " when raw-getting " + std::string(url));
    throw UrlMismatchException(std::string(url), finalUri);
}

PageText fetchPageText(const RefType& ref, const Uri& uri, const std::optional<ParamList>& params) {
    std::shared_future<PageResult> page;
    {
        const AwaitedAtOnce waitedForHere;
        page = refFetchPage(ref)(ref, uri, params);
    }
    PageResult result = takeSoleValue(page);
    return PageText{std::move(result.page), std::move(result.uri)};
}

}  // namespace

std::optional<std::string> newCookie(const HeaderPairs& answerPairs, const std::optional<std::string>& current) {
    if (auto value = firstValue(answerPairs, "Set-Cookie")) {
        // "id=7; path=/" gives "id=7". Without a ';' find returns npos and substr keeps the whole
        // value.
        return value->substr(0, value->find(';'));
    }
    return current;
}

std::shared_future<FetchResult> pipedRequest(const RefType& ref, const Uri& uri, const std::optional<ParamList>& params,
                                             bool newEpoch) {
    return pipedRequestThen(ref, uri, params, newEpoch, {});
}

std::shared_future<FetchResult> pipedRequestThen(const RefType& ref, const Uri& uri,
                                                 const std::optional<ParamList>& params, bool newEpoch,
                                                 std::function<void()> whenDone) {
    return pipedRequestFrom(PipedRequest{ref, uri, params, newEpoch, 0, std::move(whenDone)});
}

PageText getPage(std::string_view url, const RefType& ref) { return fetchPageText(ref, mkuri(url), std::nullopt); }

PageText postPage(std::string_view url, const ParamList& params, const RefType& ref) {
    return fetchPageText(ref, mkuri(url), params);
}

std::string getPageRaw(std::string_view url, const RefType& ref) {
    const Uri requested = mkuri(url);
    FetchResult result = refFetchRaw(ref)(ref, requested, std::nullopt).get();
    checkRawPath(url, requested, result.uri);
    return std::move(result.body);
}

std::string getPageRawPiped(std::string_view url, const RefType& ref) { return startPageRawPiped(url, ref)(); }

std::function<std::string()> startPageRawPiped(std::string_view url, const RefType& ref,
                                               std::function<void()> whenAnswered) {
    Uri requested = mkuri(url);
    std::shared_future<FetchResult> fetch =
        pipedRequestThen(ref, requested, std::nullopt, false, std::move(whenAnswered));
    return [url = std::string(url), requested = std::move(requested), fetch = std::move(fetch)] {
        FetchResult result = fetch.get();
        checkRawPath(url, requested, result.uri);
        return std::move(result.body);
    };
}

std::string postPageRaw(std::string_view url, const ParamList& params, const RefType& ref) {
    const Uri requested = mkuri(url);
    auto [page, finalUri] = fetchPageText(ref, requested, params);
    // There is no separate case for the login page here: ending up there is reported as a mismatch
    // like any other path.
    if (finalUri.path != requested.path) {
        printLine("got uri: " + finalUri.path + " when posting " + requested.path);
        throw UrlMismatchException(std::string(url), finalUri);
    }
    // A structured binding is not moved implicitly on return, so without std::move the page text
    // would be copied.
    return std::move(page);
}

FetchResult singleRequest(const Uri& uri, const std::optional<ParamList>& params, const ConnectionData& connection,
                          bool noRedirect) {
    return singleRequestFrom(uri, params, connection, noRedirect, 0);
}

FetchResult doHttpRequest(const Uri& uri, const std::optional<ParamList>& params, const ConnectionData& connection,
                          bool noRedirect) {
    return singleRequest(uri, params, connection, noRedirect);
}

FetchResult httpsRequest(const Uri& uri, const std::optional<ParamList>& params, const ConnectionData& connection) {
    const Uri absolute = resolveAgainst(uri, connection.base);
    ExchangeResult answer =
        doHTTPSreq(buildGameRequest(connection.userAgent, connection.cookie, absolute, params, true));
    // A 3xx answer is returned like any other, and its Location is dropped because just the
    // cookies are kept.
    return FetchResult{std::move(answer.body), std::move(answer.uri), pairsNamed(answer.headers, {"Set-Cookie"})};
}

}  // namespace tarnwick
