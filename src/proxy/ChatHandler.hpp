// The handler of the chat-path requests ("/favicon.ico", "/newchatmessages.php",
// "/submitnewchat.php"), each run on a thread of its own beside the page
// requests. The request is fetched from the game server without page
// processing, without a new status epoch and without loading the state; new
// chat messages pass through the chat script (on its failure, printed as
// "chat error: ", the game's text is kept); the answer to a posted chat line
// gets its broken "</fon>" tags repaired. The answer carries no headers at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Lua/ScriptCall.hpp"
#include "Qel/HttpLowlevel/Messages.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The chat script (run_chat_lua by default): request URI, page URI, page text, parameters.
using ChatScriptFn = std::function<OrScriptError<std::string>(const RefType& ref, const Uri& requestUri,
                                                              const Uri& pageUri, std::string_view pageText,
                                                              const ParamList& params)>;

[[nodiscard]] HttpResponse chatHandler(const Uri& uri, const std::optional<ParamList>& params, const RefType& ref);
[[nodiscard]] HttpResponse chatHandler(const ChatScriptFn& runChat, const Uri& uri,
                                       const std::optional<ParamList>& params, const RefType& ref);

// Every "</fon>" replaced by "</font>".
[[nodiscard]] std::string fixFontTags(std::string_view text);

}  // namespace tarnwick
