// The page handler: the server's handler of every request that is not a chat
// path. It starts the data-file check, completes the context (makeRef), and
// answers the program's own pages, a login form post, or takes the general page
// path. While the character's state is unavailable, an own path (a login post
// excepted) is fetched from the game server instead, after the line
// "Error: Can't read state! ...".
//
//   own path                        pwd   answer
//   /custom-clear-lua-script-cache  yes   "Cleared Lua script cache."
//   /custom-load-settings           yes   "Settings loaded: <list>." or the error
//   /custom-logs                    no    the log list or report
//   /custom-settings                yes   set or unset a state variable, then the printer
//   /custom-store-settings          yes   "Stored <n> bytes."
//   /tarnwick-automation-script     yes   the intercept script, then the printer
//   /login.php with a form          no    the login handling
//
// A wrong or missing "pwd" (the first one of the query, then of the form)
// answers "Invalid pwd field".
#pragma once

#include <optional>

#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"
#include "proxy/RequestContext.hpp"

namespace tarnwick {

[[nodiscard]] HttpResponse proxyHandler(const Uri& uri, const std::optional<ParamList>& params, const RefType& ref);
[[nodiscard]] HttpResponse proxyHandler(const PartsPtr& parts, const Uri& uri, const std::optional<ParamList>& params,
                                        const RefType& ref);

}  // namespace tarnwick
