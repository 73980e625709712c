// Host functions as Lua values: a full userdata holding one handle, with the
// state's ImportedFunction metatable, whose "__call" and "__gc" are the C
// functions below. The C functions raise Lua errors only after the host code
// they called has returned; the host code reports failure by a status.
//
// A script can reach both handlers and give any userdata that metatable (the
// debug library is open), and it can replace the registry's entry, so neither
// the metatable nor the size of a pointer tells an exported function value.
// The block does: its size and a tag that only this file writes, in memory a
// script cannot write at all.
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "Qel/UtilTypes.hpp"
#include "Scripting/LuaModded/Internal.hpp"

namespace tarnwick {

namespace {

// Shared so that a call in progress keeps its function alive when a script
// releases the handle meanwhile (by calling "__gc" itself).
using Handle = std::shared_ptr<const HostFunction>;

constexpr const char* metatableKey = "ImportedFunction";

// Its address is the tag.
constexpr char exportTag = 0;

struct ExportBlock {
    // Always null. The io library takes the first word of a userdata with its
    // file metatable as the FILE*: given that metatable by a script, an
    // exported function value is a closed file to it, never a stray pointer.
    void* fileSlot;
    const void* tag;
    Handle* handle;  // null once released
};

ExportBlock blockAt(void* block) {
    ExportBlock read{};
    std::memcpy(&read, block, sizeof read);
    return read;
}

// The block of the exported function value at the index, or null for any other value.
void* exportBlock(lua_State* state, int index) {
    if (lua_type(state, index) != LUA_TUSERDATA || lua_objlen(state, index) != sizeof(ExportBlock)) {
        return nullptr;
    }
    void* const block = lua_touserdata(state, index);
    return blockAt(block).tag == &exportTag ? block : nullptr;
}

void releaseHandle(void* block) noexcept {
    ExportBlock held = blockAt(block);
    Handle* const handle = held.handle;
    held.handle = nullptr;
    std::memcpy(block, &held, sizeof held);
    delete handle;
}

// Checks the host function's status against what it left on the stack.
Int checkedResults(LuaState& state, Int results) {
    const Int top = getTop(state);
    if (results < 0 ? top == 0 : results > top) {
        throw std::logic_error("host function returned " + std::to_string(results) + " with " +
                               std::to_string(top) + " values on the stack");
    }
    return results < 0 ? -1 : results;
}

// The host part of a call; the trampoline has found the block of the value at index 1.
Int importedFunctionCall(lua_State* raw, void* block) noexcept {
    LuaState state = LuaStateAccess::borrow(raw);
    try {
        const Handle* const held = blockAt(block).handle;
        const Handle function = held != nullptr ? *held : nullptr;
        removeValue(state, 1);
        if (!function) {
            throw std::runtime_error("exported function called after its release");
        }
        return checkedResults(state, (*function)(state));
    } catch (...) {
        return pushCurrentException(state);
    }
}

extern "C" int importedCallTrampoline(lua_State* state) {
    if (lua_checkstack(state, LUA_MINSTACK + luabinding::ownSlots) == 0) {
        return luaL_error(state, "stack overflow");
    }
    void* const block = exportBlock(state, 1);
    if (block == nullptr) {
        return luaL_error(state, "ImportedFunction __call: exported function expected, got %s",
                          luaL_typename(state, 1));
    }
    const int results = importedFunctionCall(state, block);
    if (results < 0) {
        return lua_error(state);
    }
    return results;
}

// A forged value that the collector or the state's close hands here gets the
// same error, which releases nothing; the collector passes it to the code
// whose allocation ran the collection, and the close goes on with the rest.
extern "C" int importedFunctionGc(lua_State* state) {
    const int top = lua_gettop(state);
    void* const block = top == 0 ? nullptr : exportBlock(state, top);
    if (block == nullptr) {
        return luaL_error(state, "ImportedFunction __gc: exported function expected on top, got %s",
                          top == 0 ? "no value" : luaL_typename(state, top));
    }
    releaseHandle(block);
    return 0;
}

int pushExportBody(lua_State* state, void* handle) {
    if (luaL_newmetatable(state, metatableKey) != 0) {
        lua_pushcfunction(state, importedFunctionGc);
        lua_setfield(state, -2, "__gc");
        lua_pushcfunction(state, importedCallTrampoline);
        lua_setfield(state, -2, "__call");
    } else if (!lua_istable(state, -1)) {
        return luaL_error(state, "the registry's ImportedFunction entry is not a table");
    }
    void* const block = lua_newuserdata(state, sizeof(ExportBlock));
    // From here nothing raises, so the handle is never lost nor freed twice.
    const ExportBlock made{nullptr, &exportTag, static_cast<Handle*>(handle)};
    std::memcpy(block, &made, sizeof made);
    lua_insert(state, -2);
    lua_setmetatable(state, -2);
    return 1;
}

struct ArgError {
    int n;
    const char* message;
};

extern "C" int throwArgError(lua_State* state) {
    const auto* error = static_cast<const ArgError*>(lua_touserdata(state, 1));
    return luaL_argerror(state, error->n, error->message);
}

}  // namespace

void pushImportedFunction(LuaState& state, HostFunction function) {
    auto handle = std::make_unique<Handle>(std::make_shared<const HostFunction>(std::move(function)));
    luabinding::runProtected(LuaStateAccess::raw(state), pushExportBody, handle.get(), 0, 1);
    static_cast<void>(handle.release());  // now the userdata's, released by "__gc"
}

Int raiseArgError(LuaState& state, Int n, const std::string& message) {
    ArgError error{n, message.c_str()};
    // The error is caught by the protected call and leaves its message on top.
    static_cast<void>(lua_cpcall(LuaStateAccess::raw(state), throwArgError, &error));
    return -1;
}

Int pushCurrentException(LuaState& state) noexcept {
    try {
        pushString(state, printedException(std::current_exception()));
    } catch (...) {
        // Not even the text could be pushed (out of memory): nil is the error value.
        if (state.isOpen()) {
            pushNil(state);
        }
    }
    return -1;
}

}  // namespace tarnwick
