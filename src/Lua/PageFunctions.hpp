// The page functions scripts call, as raw host functions (Lua/ScriptCall):
//
//   submit_page(method, url [, params])        fetch a game page and wait: page text, final URL
//   async_submit_page(method, url [, params])  start the fetch: a callback that waits for
//                                              it, giving the same page text and final URL
//                                              at every call
//   make_href(url [, params])                  a URL text with the parameters as its query
//
// The method is "GET" or "POST"; the url is a path (a scheme and host are
// accepted and ignored for fetches) without a query; params is an array of
// tables, each with the string entries "key" and "value". Pages come through
// the ref's page fetch, processed like the request's own; the page text is the
// page's exact bytes. Every argument or URL problem raises UserError, which the
// raw-function rule hands to the script as a Lua error.
#pragma once

#include "Lua/ScriptCall.hpp"
#include "Qel/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

namespace tarnwick {

[[nodiscard]] Int submit_page(const RefType& ref, LuaState& state);
[[nodiscard]] Int async_submit_page(const RefType& ref, LuaState& state);
[[nodiscard]] Int make_href(LuaState& state);

// The (key, value) pairs of the parameter table at the index, read at 1, 2, ...
// up to the first nil element (left on the stack). An element that is not a
// table, an entry that is not a pair of strings, or an element without "key"
// or "value" raises UserError.
[[nodiscard]] ParamList read_params_table(LuaState& state, Int index);

}  // namespace tarnwick
