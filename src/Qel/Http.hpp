// Fetching game pages as the logged-in player, with cookies and redirects.
//
//  - pipedRequest: one request on the session's connection channel; returns at
//    once a wait action. A waiter thread logs the answer's time in the HTTP log
//    and follows a redirect (a relative one on the channel again, an absolute
//    one by a direct exchange).
//  - getPage / postPage: the context's page fetch (with page processing).
//  - getPageRaw / getPageRawPiped / postPageRaw: fetches that fail when the
//    game answered with another page than the one asked for.
//  - singleRequest / httpsRequest: direct exchanges outside the channel (login).
//
// A redirect chain is followed for at most `maxRedirects` redirects; the next
// redirect fails the fetch.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

inline constexpr int maxRedirects = 20;

// What a direct exchange is sent with: the request URI is resolved against base.
struct ConnectionData {
    std::optional<std::string> cookie;
    std::string userAgent;
    Uri base;
};

// A page text and the URI the fetch ended at.
using PageText = std::pair<std::string, Uri>;

// The cookie of an answer: the value of its first "Set-Cookie" pair up to its
// first ';' (the attributes are not sent back), else the current cookie.
[[nodiscard]] std::optional<std::string> newCookie(const HeaderPairs& answerPairs,
                                                   const std::optional<std::string>& current);

// The fetchPiped function of every context. newEpoch begins a new status
// epoch: the status query is queued right behind the page, before the call
// returns, and its reply fills that epoch and no other; readers of the epoch
// wait for it. The result names the epoch its last request began.
[[nodiscard]] std::shared_future<FetchResult> pipedRequest(const RefType& ref, const Uri& uri,
                                                           const std::optional<ParamList>& params, bool newEpoch);
// pipedRequest, with whenDone run once the wait action holds its outcome, on
// the thread that filled it (the channel's, or a redirect's own), so that no
// thread waits for it.
[[nodiscard]] std::shared_future<FetchResult> pipedRequestThen(const RefType& ref, const Uri& uri,
                                                               const std::optional<ParamList>& params,
                                                               bool newEpoch, std::function<void()> whenDone);

[[nodiscard]] PageText getPage(std::string_view url, const RefType& ref);
[[nodiscard]] PageText postPage(std::string_view url, const ParamList& params, const RefType& ref);

// These throw NotLoggedInException when the fetch ended on the login or
// maintenance page (not postPageRaw), else UrlMismatchException when it ended
// on another path than the one requested.
[[nodiscard]] std::string getPageRaw(std::string_view url, const RefType& ref);
[[nodiscard]] std::string getPageRawPiped(std::string_view url, const RefType& ref);
// getPageRawPiped in two halves: the request is queued now, the action waits
// for the answer and checks its path.
// whenAnswered runs once the action no longer waits, on the thread that took the answer in.
[[nodiscard]] std::function<std::string()> startPageRawPiped(std::string_view url, const RefType& ref,
                                                             std::function<void()> whenAnswered = {});
[[nodiscard]] std::string postPageRaw(std::string_view url, const ParamList& params, const RefType& ref);

// One direct exchange and, unless noRedirect, the redirects it leads to (each
// a GET with the cookie the redirecting answer set). The result's header pairs
// are the "Set-Cookie" pairs of the redirecting answers, then those of the last.
[[nodiscard]] FetchResult singleRequest(const Uri& uri, const std::optional<ParamList>& params,
                                        const ConnectionData& connection, bool noRedirect);
[[nodiscard]] FetchResult doHttpRequest(const Uri& uri, const std::optional<ParamList>& params,
                                        const ConnectionData& connection, bool noRedirect);

// One TLS exchange, no redirect: (body, request URI, the "Set-Cookie" pairs).
[[nodiscard]] FetchResult httpsRequest(const Uri& uri, const std::optional<ParamList>& params,
                                       const ConnectionData& connection);

}  // namespace tarnwick
