// Protected execution of the library calls that may raise.
//
// lua_cpcall discards its function's results and its function cannot reach the
// caller's stack values, so value-moving operations instead lua_pcall a C
// function made once per state and kept in the registry: fetching it (a raw
// lookup by a light-userdata key) and pushing its light-userdata argument
// allocate nothing and cannot raise.
#include "Scripting/LuaModded/Internal.hpp"

#include <cstdio>

#include "Qel/UtilTypes.hpp"

namespace tarnwick::luabinding {

namespace {

struct ProtectedCall {
    ProtectedBody body;
    void* data;
};

int refuseCall(lua_State* state, void*) { return luaL_error(state, "internal function of the Lua binding called directly"); }

// Also the registry key of the runner: a script that finds the key and calls
// the runner with it gets an error, not a call through a stray pointer.
const ProtectedCall runnerKey{&refuseCall, nullptr};

void* runnerKeyAddress() { return const_cast<ProtectedCall*>(&runnerKey); }

extern "C" int protectedRunner(lua_State* state) {
    if (lua_type(state, 1) != LUA_TLIGHTUSERDATA) {
        return refuseCall(state, nullptr);
    }
    const auto* call = static_cast<const ProtectedCall*>(lua_touserdata(state, 1));
    lua_remove(state, 1);
    return call->body(state, call->data);
}

extern "C" int installRunner(lua_State* state) {
    lua_pushlightuserdata(state, runnerKeyAddress());
    lua_pushcfunction(state, protectedRunner);
    lua_rawset(state, LUA_REGISTRYINDEX);
    return 0;
}

extern "C" int growStack(lua_State* state) {
    // This frame starts two slots above the caller's top, so room here is room there.
    if (!lua_checkstack(state, *static_cast<const int*>(lua_touserdata(state, 1)))) {
        return luaL_error(state, "stack overflow");
    }
    return 0;
}

}  // namespace

int runProtected(lua_State* state, ProtectedBody body, void* data, int nargs, int nresults) {
    const int base = lua_gettop(state) - nargs;
    ProtectedCall call{body, data};
    lua_pushlightuserdata(state, runnerKeyAddress());
    lua_rawget(state, LUA_REGISTRYINDEX);
    lua_insert(state, base + 1);
    lua_pushlightuserdata(state, &call);
    lua_insert(state, base + 2);
    if (lua_pcall(state, nargs + 1, nresults, 0) != 0) {
        throwErrorOnTop(state);
    }
    return lua_gettop(state) - base;
}

std::optional<std::string> installProtectedRunner(lua_State* state) {
    if (lua_cpcall(state, installRunner, nullptr) != 0) {
        std::string message = plainText(state, -1);
        lua_pop(state, 1);
        return message;
    }
    return std::nullopt;
}

void reserveStack(lua_State* state, int n) {
    if (n < 0) {
        throw InternalError("checkStack: negative slot count");
    }
    // Growing the stack raises when memory runs out, so it grows under
    // protection first; the check in the caller's frame then finds the room.
    int needed = n + ownSlots;
    // Past the library's limit lua_checkstack refuses without growing; the
    // protected call would push above a frame that may already be full.
    if (lua_gettop(state) + needed > LUAI_MAXCSTACK) {
        throw LuaError("stack overflow");
    }
    if (lua_cpcall(state, growStack, &needed) != 0) {
        throwErrorOnTop(state);
    }
    if (!lua_checkstack(state, needed)) {
        throw LuaError("stack overflow");
    }
}

void throwErrorOnTop(lua_State* state) {
    std::string message = plainText(state, -1);
    lua_pop(state, 1);
    throw LuaError(message);
}

std::string plainText(lua_State* state, int index) {
    switch (lua_type(state, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* bytes = lua_tolstring(state, index, &length);
            return std::string(bytes, length);
        }
        case LUA_TNUMBER: {
            char text[64];
            std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(state, index));
            return text;
        }
        case LUA_TNIL:
            return "nil";
        case LUA_TBOOLEAN:
            return lua_toboolean(state, index) ? "true" : "false";
        default: {
            char text[96];
            std::snprintf(text, sizeof text, "%s: %p", luaL_typename(state, index), lua_topointer(state, index));
            return text;
        }
    }
}

}  // namespace tarnwick::luabinding
