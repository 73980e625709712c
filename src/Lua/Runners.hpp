// The five script runners through which the request pipeline reaches the
// player's scripts, and the generic runner that picks the Lua instance.
//
//   runner                 script file                 run level
//   run_process_page_lua   "scripts/process-page.lua"  "process"
//   run_printer_lua        "scripts/printer.lua"       "printer"
//   run_chat_lua           "scripts/chat.lua"          "whenever"
//   run_automate_lua       "scripts/automate.lua"      "automate"
//   run_intercept_lua      "scripts/intercept.lua"     "intercept"
//
// Instances: while the request's state is available, every level but
// "whenever" runs on the instance cached in the session for (file, level),
// made on first use and called under its lock; otherwise each call gets a
// fresh instance, closed right after it. A failed setup caches nothing.
//
// A script problem comes back as a ScriptError; an unreadable script file and
// an intercept URI that is not a URI reference raise.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Lua/ScriptCall.hpp"
#include "Qel/Uri.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// givenText as for run_lua_code.
[[nodiscard]] OrScriptError<ScriptResults> run_lua_script(const std::string& level, const std::string& file,
                                                          const RefType& ref, const ParamList& variables,
                                                          std::string_view text, std::string* givenText = nullptr);

// Variables "path", "query" (of the page URI), "raw_input_params" (the printed
// parameter list), "requestpath", "requestquery" (of the request URI), and the
// page text. The script returns exactly one string: the runner's value.
[[nodiscard]] OrScriptError<std::string> run_process_page_lua(const RefType& ref, const Uri& requestUri,
                                                              const Uri& pageUri, std::string_view pageText,
                                                              const ParamList& params);
// The printer and automate runners may take a given text that holds the page
// text's bytes, as run_lua_code does.
[[nodiscard]] OrScriptError<std::string> run_printer_lua(const RefType& ref, const Uri& requestUri,
                                                         const Uri& pageUri, std::string_view pageText,
                                                         const ParamList& params, std::string* givenText = nullptr);
[[nodiscard]] OrScriptError<std::string> run_chat_lua(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                                      std::string_view pageText, const ParamList& params);
[[nodiscard]] OrScriptError<std::string> run_automate_lua(const RefType& ref, const Uri& requestUri,
                                                          const Uri& pageUri, std::string_view pageText,
                                                          const ParamList& params, std::string* givenText = nullptr);

// Variables "requestpath", "requestquery", "raw_input_params", "request_type",
// and an empty text. The script returns exactly two strings: the page text and
// the text of its URI (a URI reference; anything else raises UserError).
[[nodiscard]] OrScriptError<std::pair<std::string, Uri>> run_intercept_lua(const RefType& ref, const Uri& requestUri,
                                                                          const ParamList& params,
                                                                          const std::string& requestType);

}  // namespace tarnwick
