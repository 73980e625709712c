// What the request pipeline runs besides the functions of the context: the
// data-file check, the state load, the four page scripts, the page-load row,
// the settings on the game server, the log page and the login. The program's
// parts are programParts(); tests hand the pipeline doubles instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Lua/Runners.hpp"
#include "Qel/Clock.hpp"
#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"
#include "proxy/RequestContext.hpp"

namespace tarnwick {

// The process-page script: (request URI, page URI, page text, parameters).
using PageScriptFn = std::function<OrScriptError<std::string>(const RefType& ref, const Uri& requestUri,
                                                              const Uri& pageUri, std::string_view pageText,
                                                              const ParamList& params)>;
// The automate and printer scripts, whose callers give the page text up: a
// script that returns it unchanged may have it moved out of pageText into its
// result. After a failure pageText is as it was.
using GivenPageScriptFn = std::function<OrScriptError<std::string>(const RefType& ref, const Uri& requestUri,
                                                                   const Uri& pageUri, std::string& pageText,
                                                                   const ParamList& params)>;
// The intercept script: (request URI, parameters, request type) -> (page text, page URI).
using InterceptScriptFn = std::function<OrScriptError<std::pair<std::string, Uri>>(
    const RefType& ref, const Uri& requestUri, const ParamList& params, const std::string& requestType)>;
// The page-load row (log_page_load's arguments).
using PageLoadLogFn = std::function<void(
    const RefType& ref, const std::string& statusBefore, const ZonedTime& time,
    const std::optional<StateMaps>& stateBefore, const Uri& requestedUri, const std::optional<ParamList>& params,
    const Uri& retrievedUri, std::string pageText, const StatusReply& statusAfter,
    const std::optional<StateMaps>& stateAfter)>;
// The login handling of a login form post: (URI, form parameters, completed context, server context).
using LoginFn = std::function<HttpResponse(const Uri& uri, const ParamList& params, const RefType& ref,
                                           const RefType& serverRef)>;

struct PipelineParts {
    std::function<void()> updateDataFiles;
    std::function<void(const RefType&)> loadState;
    PageScriptFn processPageScript;
    GivenPageScriptFn automateScript;
    GivenPageScriptFn printerScript;
    InterceptScriptFn interceptScript;
    PageLoadLogFn logPageLoad;
    std::function<std::optional<std::string>(const RefType&)> loadSettings;
    std::function<std::string(const RefType&)> storeSettings;
    std::function<std::string(const std::optional<std::string>& which)> customLogs;
    LoginFn login;
};

// update_data_files, loadStateFromDb, run_process_page_lua, run_automate_lua,
// run_printer_lua, run_intercept_lua, log_page_load, loadSettingsFromServer,
// storeSettingsOnServer, handle_custom_logs and the login handling.
[[nodiscard]] const PartsPtr& programParts();

// A script's failure as it is printed and shown in a red box, after its label.
[[nodiscard]] inline std::string scriptErrorText(std::string_view label, const ScriptError& error) {
    return std::string(label) + error.message + "\n" + error.traceback;
}

}  // namespace tarnwick
