// Pieces shared by the binding's own files; nothing outside the binding includes
// this header (it brings in the Lua library's).
//
// Code that may raise a Lua error (a longjmp) runs only in the C functions the
// library calls and in the bodies below, whose frames hold no object with a
// destructor; every other function of the binding is ordinary C++ and reaches
// the library's raising calls only through runProtected or lua_cpcall.
#pragma once

#include <lua.hpp>

#include <optional>
#include <string>

#include "Scripting/LuaModded.hpp"

namespace tarnwick {

struct LuaStateAccess {
    // The library's state; throws InternalError for a closed state.
    [[nodiscard]] static lua_State* raw(LuaState& state);
    [[nodiscard]] static LuaState own(lua_State* state) { return LuaState(state, true); }
    [[nodiscard]] static LuaState borrow(lua_State* state) { return LuaState(state, false); }
};

namespace luabinding {

// Slots the binding's operations take above the caller's own values; every
// frame the host code runs in has them in reserve beyond LUA_MINSTACK.
inline constexpr int ownSlots = 4;

// Work run under protection. It may raise Lua errors, so it holds no object
// with a destructor. It gets the arguments at 1.. and returns its result count.
using ProtectedBody = int (*)(lua_State* state, void* data);

// Runs body under a protected call with the nargs values on top as its
// arguments (consumed) and nresults results (or LUA_MULTRET); returns the number
// of results pushed. A Lua error is thrown as LuaError, nothing pushed.
int runProtected(lua_State* state, ProtectedBody body, void* data, int nargs, int nresults);

// Stores what runProtected needs in a new state; the library's message on failure.
[[nodiscard]] std::optional<std::string> installProtectedRunner(lua_State* state);

// Makes room for n values plus ownSlots in the running frame; throws LuaError.
void reserveStack(lua_State* state, int n);

// Installs the hook that enforces CpuTimeLimit; done once in every new state.
void installCpuTimeHook(lua_State* state);

// Throws LuaError with the text of the error value on top, which it pops.
[[noreturn]] void throwErrorOnTop(lua_State* state);

// The text of a value without any library call that could raise: a string's
// bytes, a number as "%.14g", "nil", "true", "false", or kind and address.
[[nodiscard]] std::string plainText(lua_State* state, int index);

}  // namespace luabinding
}  // namespace tarnwick
