/*
 * Takes one request from the server to its HTML response. proxyHandler completes the context,
 * binds the page fetch to it, and passes both in a PageRequest to runHandler. That tries a login
 * post, then the table of own paths, and leaves the rest to generalPagePath. The handlers in the
 * table share one signature and answer either with a short text or with a page run through
 * handleRequest.
 */
#include "proxy/PageHandler.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LogParser/LogList.hpp"
#include "Logging.hpp"
#include "Qel/Api.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "State/StateStore.hpp"
#include "TarnwickServer.hpp"
#include "proxy/PagePath.hpp"
#include "proxy/PipelineParts.hpp"

namespace tarnwick {

namespace {

// The first match wins, so with the query ahead of the form in allparams, ?action=a posted with
// action=b gives "a". A parameter present with an empty value gives an empty string, not nullopt;
// applySettingsAction relies on that difference.
std::optional<std::string> firstParam(const ParamList& params, std::string_view name) {
    const auto found = std::find_if(params.begin(), params.end(), [&](const auto& pair) { return pair.first == name; });
    if (found == params.end()) {
        return std::nullopt;
    }
    return found->second;
}

HttpResponse answer(std::string text, const Uri& uri) { return make_html_response(std::move(text), uri, {}); }

HttpResponse clearLuaScriptCache(const PartsPtr& /*parts*/, const PageRequest& request) {
    refSessionData(request.ref).luaInstances->set({});
    return answer("Cleared Lua script cache.", request.uri);
}

HttpResponse loadSettings(const PartsPtr& parts, const PageRequest& request) {
    const std::optional<std::string> loaded = parts->loadSettings(request.ref);
    if (!loaded) {
        return answer("Error: No tarnwick settings stored on server.", request.uri);
    }
    return answer("Settings loaded: " + *loaded + ".", request.uri);
}

HttpResponse customLogs(const PartsPtr& parts, const PageRequest& request) {
    return answer(parts->customLogs(custom_logs_which(request.uri.query)), request.uri);
}

// A request without an action changes nothing, nor does one lacking stateset, name or value. An
// action other than "set state" throws InternalError before any state is touched, and no function
// here catches it.
void applySettingsAction(const PageRequest& request) {
    const std::optional<std::string> action = firstParam(request.allparams, "action");
    if (!action) {
        return;
    }
    if (*action != "set state") {
        throw InternalError("Custom settings action not recognized: " + *action);
    }
    const std::optional<std::string> stateset = firstParam(request.allparams, "stateset");
    const std::optional<std::string> name = firstParam(request.allparams, "name");
    const std::optional<std::string> value = firstParam(request.allparams, "value");
    if (!stateset || !name || !value) {
        return;
    }
    // A value that is present but empty removes the variable, so this page can't set one to the
    // empty string.
    if (value->empty()) {
        unsetState(request.ref, *stateset, *name);
    } else {
        setState(request.ref, *stateset, *name, *value);
    }
}

HttpResponse customSettings(const PartsPtr& parts, const PageRequest& request) {
    // The change comes first so that the printer runs on the state it left. The request URI serves
    // as page URI too, so the printer gets the query twice: ?a=1 arrives as a=1, a=1.
    applySettingsAction(request);
    return handleRequest(parts, request.ref, request.uri, request.uri, {}, request.params, "Empty page.");
}

HttpResponse storeSettings(const PartsPtr& parts, const PageRequest& request) {
    const std::string stored = parts->storeSettings(request.ref);
    return answer("Stored " + std::to_string(stored.size()) + " bytes.", request.uri);
}

HttpResponse automationScript(const PartsPtr& parts, const PageRequest& request) {
    if (getState(request.ref, "character", "run automation scripts") == "no") {
        return answer("Automation is currently disabled (scripts are not allowed to download pages). Go to the "
                      "tarnwick settings to change it.",
                      request.uri);
    }
    PageResult page = interceptedPage(parts, request, "{ Tarnwick automation script. }");
    return handleRequest(parts, request.ref, request.uri, page.uri, {}, request.params, std::move(page.page));
}

// The answer of an own path while the character's state cannot be read: the
// path is fetched from the game server like any page.
HttpResponse withoutState(const PartsPtr& parts, const PageRequest& request) {
    printLine("Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
              "noncombat, and don't log in while in valhalla!");
    PageResult page = request.fetchRequestPage();
    if (page.isErrorPage) {
        return answer(std::move(page.page), request.uri);
    }
    // Tested on the URI where the fetch ended, not the one asked for. These two pages skip the
    // printer.
    if (page.uri.path == "/fight.php" || page.uri.path == "/choice.php") {
        return answer(add_error_message_to_page("Error: tarnwick can't read state!", page.page), request.uri);
    }
    return handleRequest(parts, request.ref, request.uri, page.uri, {}, request.params, std::move(page.page));
}

// path is a view, so an entry must name text that lives as long as the table, such as a literal. A
// handler runs only once the state was found valid and, with pwdChecked, the pwd matched.
struct OwnPath {
    std::string_view path;
    bool pwdChecked;
    std::function<HttpResponse(const PartsPtr& parts, const PageRequest& request)> handler;
};

const std::vector<OwnPath>& ownPaths() {
    static const std::vector<OwnPath> paths{
        {"/custom-clear-lua-script-cache", true, clearLuaScriptCache},
        {"/custom-load-settings", true, loadSettings},
        {"/custom-logs", false, customLogs},
        {"/custom-settings", true, customSettings},
        {"/custom-store-settings", true, storeSettings},
        {"/tarnwick-automation-script", true, automationScript},
    };
    return paths;
}

bool pwdMatches(const PageRequest& request) {
    const std::optional<std::string> given = firstParam(request.allparams, "pwd");
    return given && *given == getApiInfo(request.ref).pwd();
}

HttpResponse runHandler(const PartsPtr& parts, const PageRequest& request) {
    // Tested ahead of the state check, so a login post is handled even when makeRef could not load
    // the state. Without a form the same path falls through to generalPagePath.
    if (request.uri.path == "/login.php" && request.params) {
        return parts->login(request.uri, *request.params, request.ref, request.serverRef);
    }
    const auto& paths = ownPaths();
    const auto own =
        std::find_if(paths.begin(), paths.end(), [&](const OwnPath& entry) { return entry.path == request.uri.path; });
    if (own == paths.end()) {
        return generalPagePath(parts, request);
    }
    // Comes before the pwd check, so without state an own path goes to the game server whatever
    // its pwd.
    if (!request.ref.stateValid) {
        return withoutState(parts, request);
    }
    if (own->pwdChecked && !pwdMatches(request)) {
        return answer("Invalid pwd field", request.uri);
    }
    return own->handler(parts, request);
}

}  // namespace

HttpResponse proxyHandler(const Uri& uri, const std::optional<ParamList>& params, const RefType& ref) {
    return proxyHandler(programParts(), uri, params, ref);
}

HttpResponse proxyHandler(const PartsPtr& parts, const Uri& uri, const std::optional<ParamList>& params,
                          const RefType& ref) {
    spawn("data file check", [parts] { parts->updateDataFiles(); });
    PageRequest request{uri, params, joinParams({getUriParams(uri), params}), {}, ref, {}};
    // Must precede the fetch below, which copies request.ref and would otherwise hold the empty
    // one. A failed state load doesn't throw here but leaves stateValid false.
    request.ref = log_time_interval(ref, "make ref for: " + loggedUri(uri), [&] { return makeRef(parts, ref); });
    // Nothing is fetched until this is called, and each call starts a fetch of its own.
    request.fetchRequestPage = [completed = request.ref, uri, params] {
        return refFetchPage(completed)(completed, uri, params).get();
    };
    return log_time_interval(request.ref, "run handler for: " + loggedUri(uri),
                             [&] { return runHandler(parts, request); });
}

}  // namespace tarnwick
