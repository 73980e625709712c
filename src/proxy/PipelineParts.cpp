/*
 * Wires each step of the request pipeline to the function that does it. The overloads without a
 * parts argument pass this one set on, and the scripts, settings and login are then reached
 * through its members.
 */
#include "proxy/PipelineParts.hpp"

#include "HardcodedGameStuff/DataFiles.hpp"
#include "LogParser/LogList.hpp"
#include "Logging/PageLoadLog.hpp"
#include "Lua/Runners.hpp"
#include "Qel/Command.hpp"
#include "proxy/Login.hpp"
#include "proxy/Settings.hpp"

namespace tarnwick {

const PartsPtr& programParts() {
    // Built once, on the first call, even when several threads arrive together, and constant from
    // then on; a caller that copies the pointer shares the set.
    static const PartsPtr parts = std::make_shared<const PipelineParts>(PipelineParts{
        .updateDataFiles = [] { update_data_files(); },
        .loadState = loadStateFromDb,
        .processPageScript = run_process_page_lua,
        .automateScript = [](const RefType& ref, const Uri& requestUri, const Uri& pageUri, std::string& pageText,
                             const ParamList& params) {
            // The text goes in twice: to be read, and as the string the runner may take for its
            // result.
            return run_automate_lua(ref, requestUri, pageUri, pageText, params, &pageText);
        },
        .printerScript = [](const RefType& ref, const Uri& requestUri, const Uri& pageUri, std::string& pageText,
                            const ParamList& params) {
            return run_printer_lua(ref, requestUri, pageUri, pageText, params, &pageText);
        },
        .interceptScript = run_intercept_lua,
        .logPageLoad = log_page_load,
        .loadSettings = loadSettingsFromServer,
        .storeSettings = storeSettingsOnServer,
        .customLogs = handle_custom_logs,
        .login = [](const Uri& uri, const ParamList& params, const RefType& ref, const RefType& serverRef) {
            return handleLogin(uri, params, ref, serverRef);
        },
    });
    return parts;
}

}  // namespace tarnwick
