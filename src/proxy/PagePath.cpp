/*
 * Carries one page from its source through the scripts to the response. generalPagePath gets the
 * page, may renew the context, and moves the text from stage to stage: automatedPage rewrites it
 * and handleRequest prints it. An error page from either of the steps before printing ends the
 * path at once. interceptedPage and handleRequest also serve the program's own pages.
 */
#include "proxy/PagePath.hpp"

#include <utility>
#include <variant>

#include "Logging.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "State/StateStore.hpp"
#include "TarnwickServer.hpp"
#include "proxy/PipelineParts.hpp"

namespace tarnwick {

namespace {

PageResult automatedPage(const PartsPtr& parts, const PageRequest& request, const RefType& ref,
                         PageResult page) {
    return log_time_interval(ref, "automating: " + loggedUri(request.uri), [&] {
        // The script may move the text out of page.page when it succeeds, but a failure leaves it
        // in place, so the red box below goes on the page as it was. The page URI is kept either
        // way.
        auto outcome = parts->automateScript(ref, request.uri, page.uri, page.page, request.allparams);
        if (const ScriptError* error = std::get_if<ScriptError>(&outcome)) {
            const std::string text = scriptErrorText("automate.lua error: ", *error);
            printLine(text);
            return PageResult{true, add_error_message_to_page(text, page.page), page.uri};
        }
        return PageResult{false, std::move(std::get<std::string>(outcome)), page.uri};
    });
}

}  // namespace

PageResult interceptedPage(const PartsPtr& parts, const PageRequest& request, std::string_view placeholder) {
    // A form that is present but empty still counts as "POST".
    auto outcome =
        parts->interceptScript(request.ref, request.uri, request.allparams, request.params ? "POST" : "GET");
    if (const ScriptError* error = std::get_if<ScriptError>(&outcome)) {
        const std::string text = scriptErrorText("intercept.lua error: ", *error);
        printLine(text);
        return PageResult{true, add_error_message_to_page(text, placeholder), mkuri("/error")};
    }
    auto& [page, pageUri] = std::get<std::pair<std::string, Uri>>(outcome);
    return PageResult{false, std::move(page), std::move(pageUri)};
}

bool automationOn(const RefType& ref) {
    // The state is tested first, so getState isn't asked when there is none.
    return ref.stateValid && getState(ref, "character", "run automation scripts") != "no";
}

HttpResponse handleRequest(const RefType& ref, const Uri& requestUri, const Uri& finalUri, Headers extraHeaders,
                           const std::optional<ParamList>& params, const std::string& pageText) {
    return handleRequest(programParts(), ref, requestUri, finalUri, std::move(extraHeaders), params, pageText);
}

HttpResponse handleRequest(const PartsPtr& parts, const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                           Headers extraHeaders, const std::optional<ParamList>& params,
                           const std::string& pageText) {
    // The copy is what the printer may take, and being a temporary it picks the rvalue overload;
    // passing pageText itself would call this same overload without end.
    return handleRequest(parts, ref, requestUri, finalUri, std::move(extraHeaders), params, std::string(pageText));
}

HttpResponse handleRequest(const PartsPtr& parts, const RefType& ref, const Uri& requestUri, const Uri& finalUri,
                           Headers extraHeaders, const std::optional<ParamList>& params, std::string&& pageText) {
    // For /a?x=1 ending at /b?y=2 with the form z=3, the script gets x=1, y=2, z=3 in that order.
    const ParamList printerParams = scriptParams(requestUri, finalUri, params);
    auto outcome = log_time_interval(ref, "printing: " + loggedUri(requestUri), [&] {
        return parts->printerScript(ref, requestUri, finalUri, pageText, printerParams);
    });
    // pageText is read again only after a failure, which leaves it unchanged; after a success it
    // may have been moved away.
    std::string body = [&] {
        if (const ScriptError* error = std::get_if<ScriptError>(&outcome)) {
            return add_error_message_to_page(scriptErrorText("printer.lua error: ", *error), pageText);
        }
        return std::move(std::get<std::string>(outcome));
    }();
    return log_time_interval(ref, "making response", [&] {
        return make_html_response(std::move(body), requestUri, std::move(extraHeaders));
    });
}

HttpResponse generalPagePath(const PartsPtr& parts, const PageRequest& request) {
    const bool stateWasValid = request.ref.stateValid;
    // The settings are stored while the logout has not been sent yet: the page is got only below.
    if (request.uri.path == "/logout.php" && stateWasValid) {
        const std::string stored = parts->storeSettings(request.ref);
        printLine("stored settings on server (" + std::to_string(stored.size()) + " bytes.)");
    }
    PageResult page = automationOn(request.ref)
                          ? log_time_interval(request.ref, "intercepting: " + loggedUri(request.uri),
                                              [&] { return interceptedPage(parts, request, "{ No page loaded. }"); })
                          : log_time_interval(request.ref, "run getpage for: " + loggedUri(request.uri),
                                              request.fetchRequestPage);
    if (page.isErrorPage) {
        return make_html_response(std::move(page.page), request.uri, {});
    }
    // The request's own context, unless a new one is made for the page.
    std::optional<RefType> remade;
    // The request's context was loaded before the page was got. One built again from serverRef
    // loads the state as it is after the page; that can fail too, which leaves automation off. For
    // instance, a request that began without state fetches its page unintercepted, yet is still
    // automated if the second load succeeds and the variable isn't "no".
    if (!stateWasValid || page.uri.path == "/afterlife.php") {
        remade = log_time_interval(request.serverRef, "make ref-2 for: " + loggedUri(request.uri),
                                   [&] { return makeRef(parts, request.serverRef); });
    }
    const RefType& ref = remade ? *remade : request.ref;
    if (automationOn(ref)) {
        page = automatedPage(parts, request, ref, std::move(page));
        if (page.isErrorPage) {
            return make_html_response(std::move(page.page), request.uri, {});
        }
    }
    return log_time_interval(ref, "run handle request for: " + loggedUri(request.uri), [&] {
        return handleRequest(parts, ref, request.uri, page.uri, {}, request.params, std::move(page.page));
    });
}

}  // namespace tarnwick
