// The general page path of every game page, and the printing of a page into
// the response.
//
//   generalPagePath  the settings stored before a logout, the page from the
//                    intercept script (automation on) or the request's page
//                    fetch, the context made anew when the state was
//                    unavailable or the page ended at the afterlife, the
//                    automate script, then handleRequest. Script failures
//                    become red boxes; an error page is answered as it is.
//   handleRequest    the printer script over the page (a failure puts the red
//                    box "printer.lua error: " on the unprinted page), then the
//                    HTML response: status 200, the extra headers, the HTML ones.
//   interceptedPage  the intercept script's page (request type "POST" with a
//                    form, else "GET"); a failure prints "intercept.lua error: "
//                    with the message and traceback, and gives an error page:
//                    the placeholder with that text in a red box, URI "/error"
//   automationOn     the state is valid and the character variable
//                    "run automation scripts" is not exactly "no"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"
#include "proxy/RequestContext.hpp"

namespace tarnwick {

[[nodiscard]] HttpResponse handleRequest(const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                                         Headers extraHeaders, const std::optional<ParamList>& params,
                                         const std::string& pageText);
[[nodiscard]] HttpResponse handleRequest(const PartsPtr& parts, const RefType& ref, const Uri& requestUri,
                                         const Uri& finalUri, Headers extraHeaders,
                                         const std::optional<ParamList>& params, const std::string& pageText);
// The same with a page text the caller gives up, which the printer script may
// take as its result.
[[nodiscard]] HttpResponse handleRequest(const PartsPtr& parts, const RefType& ref, const Uri& requestUri,
                                         const Uri& finalUri, Headers extraHeaders,
                                         const std::optional<ParamList>& params, std::string&& pageText);

[[nodiscard]] bool automationOn(const RefType& ref);

// What the page handler hands the general path for one request.
struct PageRequest {
    Uri uri;
    std::optional<ParamList> params;
    ParamList allparams;         // query parameters of uri, then params
    RefType ref;                 // the completed context
    RefType serverRef;           // the server's context
    std::function<PageResult()> fetchRequestPage;  // the completed context's page fetch of uri, waited for
};

[[nodiscard]] PageResult interceptedPage(const PartsPtr& parts, const PageRequest& request,
                                        std::string_view placeholder);

[[nodiscard]] HttpResponse generalPagePath(const PartsPtr& parts, const PageRequest& request);

}  // namespace tarnwick
