// The state, the stack operations and the StackValue instances.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "Qel/UtilTypes.hpp"
#include "Scripting/LuaModded/Internal.hpp"

namespace tarnwick {

// The binding's index constants go to the library unconverted (getGlobal hands globalsIndex on to
// lua_pushvalue) and pcall compares nresults with multRet, so a value that differs from the
// library's must stop the build.
static_assert(registryIndex == LUA_REGISTRYINDEX && environIndex == LUA_ENVIRONINDEX &&
              globalsIndex == LUA_GLOBALSINDEX && upvalueIndex(3) == lua_upvalueindex(3) && multRet == LUA_MULTRET);
// valueKind casts lua_type's result straight to the enum and typeName casts it back, so each
// enumerator must carry the library's number.
static_assert(static_cast<int>(LuaValueKind::TNONE) == LUA_TNONE && static_cast<int>(LuaValueKind::TNIL) == LUA_TNIL &&
              static_cast<int>(LuaValueKind::TBOOLEAN) == LUA_TBOOLEAN &&
              static_cast<int>(LuaValueKind::TLIGHTUSERDATA) == LUA_TLIGHTUSERDATA &&
              static_cast<int>(LuaValueKind::TNUMBER) == LUA_TNUMBER &&
              static_cast<int>(LuaValueKind::TSTRING) == LUA_TSTRING &&
              static_cast<int>(LuaValueKind::TTABLE) == LUA_TTABLE &&
              static_cast<int>(LuaValueKind::TFUNCTION) == LUA_TFUNCTION &&
              static_cast<int>(LuaValueKind::TUSERDATA) == LUA_TUSERDATA &&
              static_cast<int>(LuaValueKind::TTHREAD) == LUA_TTHREAD);
static_assert(std::is_same_v<LuaCFunction, lua_CFunction>);

using luabinding::runProtected;

void showPrec(std::string& out, int /*prec*/, LuaValueKind kind) {
    switch (kind) {
        case LuaValueKind::TNONE: out += "TNONE"; return;
        case LuaValueKind::TNIL: out += "TNIL"; return;
        case LuaValueKind::TBOOLEAN: out += "TBOOLEAN"; return;
        case LuaValueKind::TLIGHTUSERDATA: out += "TLIGHTUSERDATA"; return;
        case LuaValueKind::TNUMBER: out += "TNUMBER"; return;
        case LuaValueKind::TSTRING: out += "TSTRING"; return;
        case LuaValueKind::TTABLE: out += "TTABLE"; return;
        case LuaValueKind::TFUNCTION: out += "TFUNCTION"; return;
        case LuaValueKind::TUSERDATA: out += "TUSERDATA"; return;
        case LuaValueKind::TTHREAD: out += "TTHREAD"; return;
    }
    // valueKind casts without a check, so a number that matches no enumerator can arrive here; it
    // prints like TNONE.
    out += "TNONE";
}

// ---------------------------------------------------------------- the state

lua_State* LuaStateAccess::raw(LuaState& state) {
    // A moved-from state holds null just as a closed one does, so its use ends here in an
    // exception and no null pointer reaches the library.
    if (state.state_ == nullptr) {
        throw InternalError("Lua state used after it was closed");
    }
    return state.state_;
}

// Nulling the source leaves exactly one object that will close the state; the source's owned_ may
// stay set because close also tests the pointer.
LuaState::LuaState(LuaState&& other) noexcept : state_(other.state_), owned_(other.owned_) { other.state_ = nullptr; }

LuaState& LuaState::operator=(LuaState&& other) noexcept {
    // Without this test a self-assignment would close the state and then keep a null pointer.
    if (this != &other) {
        close();
        state_ = other.state_;
        owned_ = other.owned_;
        other.state_ = nullptr;
    }
    return *this;
}

LuaState::~LuaState() { close(); }

// Can be called repeatedly, since the pointer is null after the first time. A borrowed state is
// only forgotten. Closing an owned one runs the pending "__gc" handlers, which is where remaining
// exported functions release their handles.
void LuaState::close() noexcept {
    if (owned_ && state_ != nullptr) {
        lua_close(state_);
    }
    state_ = nullptr;
}

namespace {

extern "C" int openAllLibraries(lua_State* state) {
    luaL_openlibs(state);
    return 0;
}

}  // namespace

LuaState newState() {
    lua_State* const raw = luaL_newstate();
    if (raw == nullptr) {
        throw LuaError("not enough memory");
    }
    // Owned from this line on, so each throw below closes the new state through the destructor.
    LuaState state = LuaStateAccess::own(raw);
    // runProtected fetches its runner from the registry, so this must come before any operation
    // that uses it; the installation itself needs only lua_cpcall.
    if (const auto failure = luabinding::installProtectedRunner(raw)) {
        throw LuaError(*failure);
    }
    // The base frame has no trampoline to reserve its slots, so it gets here the same room a host
    // function has: LUA_MINSTACK plus ownSlots.
    luabinding::reserveStack(raw, LUA_MINSTACK);
    luabinding::installCpuTimeHook(raw);
    // Every call leaves a page's text or two behind in a heap of a few hundred
    // KiB: at the default pause (200) nearly every other call ran a whole
    // collection. At 300 a cycle starts once the heap has grown to three times
    // what the last one kept; a script may still choose its own pause.
    lua_gc(raw, LUA_GCSETPAUSE, 300);
    return state;
}

void openLibs(LuaState& state) {
    lua_State* const raw = LuaStateAccess::raw(state);
    // Opening the libraries allocates and may raise. There are no results to bring back, so
    // lua_cpcall, which drops them, is enough.
    if (lua_cpcall(raw, openAllLibraries, nullptr) != 0) {
        luabinding::throwErrorOnTop(raw);
    }
}

void closeState(LuaState& state) {
    // Borrowed states are the ones lent to a host function during a call, and closing one would
    // free the stack that call is running on. A state already closed passes this test, and close
    // then does nothing.
    if (state.isOpen() && !state.owned_) {
        throw InternalError("a host function cannot close the Lua state that runs it");
    }
    state.close();
}

// The library catches load errors itself: 0 means the compiled chunk is on top, any other status
// that a message is. The length is taken from the C string, so the chunk ends at the first zero
// byte.
Int loadString(LuaState& state, const std::string& text) {
    return luaL_loadstring(LuaStateAccess::raw(state), text.c_str());
}

// Unlike the operations built on runProtected, a Lua error is not thrown here: the caller gets the
// status and finds the error value on the stack.
Int pcall(LuaState& state, Int nargs, Int nresults, Int messageHandler) {
    lua_State* const raw = LuaStateAccess::raw(state);
    const Int status = lua_pcall(raw, nargs, nresults, messageHandler);
    if (nresults == multRet) {
        // Results may fill the frame; the next operation needs its own slots
        // again. When they fill the whole stack there is no room to make: the
        // caller takes them with valueBytes and popValues first.
        try {
            luabinding::reserveStack(raw, 0);
        } catch (const LuaError&) {
        }
    }
    return status;
}

// ---------------------------------------------------------------- the stack

namespace {

// Turns an index relative to the top into one that survives pushes: with 5 values, -2 becomes 5 -
// 2 + 1 = 4. Positive indices and the pseudo-indices (LUA_REGISTRYINDEX and below) do not move and
// stay as they are.
int absoluteIndex(lua_State* state, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(state) + index + 1 : index;
}

// Only for values that are strings already: on a number lua_tolstring would convert the slot,
// which allocates and may raise outside protection. The explicit length keeps embedded zero bytes.
std::string stringBytes(lua_State* state, int index) {
    std::size_t length = 0;
    const char* bytes = lua_tolstring(state, index, &length);
    return std::string(bytes, length);
}

int numberToStringBody(lua_State* state, void*) {
    lua_tolstring(state, 1, nullptr);
    return 1;
}

// A string's bytes; a number is converted by the library and the string takes
// its slot; anything else is absent.
std::optional<std::string> convertedBytes(lua_State* state, int index) {
    // Fixed before the push below, after which -1 would mean the copy and no longer the caller's
    // value.
    const int at = absoluteIndex(state, index);
    switch (lua_type(state, at)) {
        case LUA_TSTRING:
            return stringBytes(state, at);
        case LUA_TNUMBER:
            // The body sees only its arguments, so a copy is converted and then moved over the
            // original. A number key read this way during a tableNext loop becomes a string (10
            // turns into "10"), and the traversal can no longer continue from it.
            lua_pushvalue(state, at);
            runProtected(state, numberToStringBody, nullptr, 1, 1);
            lua_replace(state, at);
            return stringBytes(state, at);
        default:
            return std::nullopt;
    }
}

// A plain view without a destructor, so an error may jump past it; the bytes need to live only
// until runProtected returns, as lua_pushlstring copies them.
struct Bytes {
    const char* data;
    std::size_t size;
};

int pushBytesBody(lua_State* state, void* data) {
    const auto* bytes = static_cast<const Bytes*>(data);
    lua_pushlstring(state, bytes->data, bytes->size);
    return 1;
}

void pushBytes(lua_State* state, std::string_view bytes) {
    Bytes argument{bytes.data(), bytes.size()};
    runProtected(state, pushBytesBody, &argument, 0, 1);
}

int newTableBody(lua_State* state, void*) {
    lua_createtable(state, 0, 0);
    return 1;
}

using StringEntries = std::vector<std::pair<std::string_view, std::string_view>>;

// Reads the vector by reference and makes no C++ object of its own, since an error may leave this
// frame by longjmp. When a key occurs twice, the later entry wins.
int newTableOfStringsBody(lua_State* state, void* data) {
    const auto& entries = *static_cast<const StringEntries*>(data);
    lua_createtable(state, 0, static_cast<int>(entries.size()));
    for (const auto& [key, value] : entries) {
        lua_pushlstring(state, key.data(), key.size());
        lua_pushlstring(state, value.data(), value.size());
        // Takes key and value off again, so the loop needs two slots above the table however many
        // entries there are.
        lua_settable(state, -3);
    }
    return 1;
}

// The key is at 2 and gives way to the value. An "__index" handler may run here, so script code
// can raise as well as the library.
int getTableBody(lua_State* state, void*) {
    lua_gettable(state, 1);
    return 1;
}

int setTableBody(lua_State* state, void*) {
    lua_settable(state, 1);
    return 0;
}

// lua_next takes the key and pushes the next pair, or nothing at the end, so the result count
// alone tells the two apart. It raises for a key that is not in the table.
int tableNextBody(lua_State* state, void*) { return lua_next(state, 1) != 0 ? 2 : 0; }

int getFieldBody(lua_State* state, void* name) {
    lua_getfield(state, 1, static_cast<const char*>(name));
    return 1;
}

int setFieldBody(lua_State* state, void* name) {
    lua_setfield(state, 1, static_cast<const char*>(name));
    return 0;
}

// Puts a copy of the table at index below the top n values, which the body then
// finds at 2.. with the table at 1.
void tableBelowTop(lua_State* state, int index, int n) {
    // For n = 2 the stack "key, value" becomes "key, value, table" and then, by the insertion at
    // -3, "table, key, value". For n = 0 the insertion at -1 moves nothing.
    lua_pushvalue(state, absoluteIndex(state, index));
    lua_insert(state, -(n + 1));
}

// The cast only fits the name through the void* parameter; the bodies read it as const. The string
// must outlive the protected call, and a zero byte in it ends the name.
void* nameArgument(const std::string& name) { return const_cast<char*>(name.c_str()); }

// Making the function value allocates, hence the protection. The argument is the address of a
// function pointer, not the function pointer itself.
int pushCFunctionBody(lua_State* state, void* function) {
    lua_pushcfunction(state, *static_cast<const LuaCFunction*>(function));
    return 1;
}

// The nearest integer, halves to even, when it is a 32-bit integer.
std::optional<Int> nearestInt(double number) {
    // NaN would pass both range comparisons below, as they are false for it, and reach a cast that
    // is undefined.
    if (!std::isfinite(number)) {
        return std::nullopt;
    }
    const double below = std::floor(number);
    const double fraction = number - below;
    // 2.5 has the even floor 2 and stays 2, while 3.5 goes up to 4. For -2.5 the floor is -3 and
    // fmod gives -1, not 0, so it goes up to -2.
    const bool up = fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0);
    const double nearest = up ? below + 1.0 : below;
    // Tested after rounding: 2147483647.4 becomes 2147483647 and is accepted, 2147483647.5 becomes
    // 2147483648 and is refused.
    if (nearest < std::numeric_limits<Int>::min() || nearest > std::numeric_limits<Int>::max()) {
        return std::nullopt;
    }
    return static_cast<Int>(nearest);
}

}  // namespace

void checkStack(LuaState& state, Int n) { luabinding::reserveStack(LuaStateAccess::raw(state), n); }

Int getTop(LuaState& state) { return lua_gettop(LuaStateAccess::raw(state)); }

// lua_settop counts a negative index from the top: for n = 2 it gets -3, which drops two values,
// and for n = 0 it gets -1, which drops none.
void popValues(LuaState& state, Int n) { lua_settop(LuaStateAccess::raw(state), -n - 1); }

void removeValue(LuaState& state, Int index) { lua_remove(LuaStateAccess::raw(state), index); }

void insertValue(LuaState& state, Int index) { lua_insert(LuaStateAccess::raw(state), index); }

// The type is tested first because lua_tostring would convert a number in its slot. The pointer is
// good for comparison only while the string stays reachable in Lua.
const void* stringIdentity(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    return lua_type(raw, index) == LUA_TSTRING ? static_cast<const void*>(lua_tostring(raw, index)) : nullptr;
}

LuaValueKind valueKind(LuaState& state, Int index) {
    return static_cast<LuaValueKind>(lua_type(LuaStateAccess::raw(state), index));
}

bool isNil(LuaState& state, Int index) { return valueKind(state, index) == LuaValueKind::TNIL; }

bool isTable(LuaState& state, Int index) { return valueKind(state, index) == LuaValueKind::TTABLE; }

// True for numbers too, since lua_isstring accepts whatever converts to a string; valueKind tells
// them apart.
bool isString(LuaState& state, Int index) { return lua_isstring(LuaStateAccess::raw(state), index) != 0; }

std::string typeName(LuaState& state, LuaValueKind kind) {
    return lua_typename(LuaStateAccess::raw(state), static_cast<int>(kind));
}

std::string toString(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    if (auto bytes = convertedBytes(raw, index)) {
        // Cuts the text at its first zero byte, so "ab", a zero byte and "cd" give "ab";
        // toByteString keeps all of it.
        bytes->resize(std::strlen(bytes->c_str()));
        return std::move(*bytes);
    }
    return luabinding::plainText(raw, index);
}

// Takes no stack slot and leaves a number a number, in contrast to toString and toByteString, so
// it works even on a full stack.
std::optional<std::string> valueBytes(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    if (lua_isstring(raw, index) == 0) {
        return std::nullopt;
    }
    return luabinding::plainText(raw, index);
}

// On true the room has really been reserved. Only LuaError counts as no room: a negative n or a
// closed state still throws InternalError.
bool hasRoom(LuaState& state, Int n) {
    try {
        luabinding::reserveStack(LuaStateAccess::raw(state), n);
        return true;
    } catch (const LuaError&) {
        return false;
    }
}

// A value that is neither string nor number gives the same result as an empty string; the
// std::string stackRead keeps the two apart.
std::string toByteString(LuaState& state, Int index) {
    return convertedBytes(LuaStateAccess::raw(state), index).value_or(std::string());
}

// Nil, booleans and numbers live in the stack slot itself, so these pushes allocate nothing and
// need no protection, only a free slot.
void pushNil(LuaState& state) { lua_pushnil(LuaStateAccess::raw(state)); }

void pushBoolean(LuaState& state, bool value) { lua_pushboolean(LuaStateAccess::raw(state), value ? 1 : 0); }

void pushInteger(LuaState& state, Int value) { lua_pushinteger(LuaStateAccess::raw(state), value); }

void pushNumber(LuaState& state, double value) { lua_pushnumber(LuaStateAccess::raw(state), value); }

void pushString(LuaState& state, std::string_view text) { pushBytes(LuaStateAccess::raw(state), text); }

void pushByteString(LuaState& state, std::string_view bytes) { pushBytes(LuaStateAccess::raw(state), bytes); }

void newTable(LuaState& state) { runProtected(LuaStateAccess::raw(state), newTableBody, nullptr, 0, 1); }

void newTableOfStrings(LuaState& state, const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    runProtected(LuaStateAccess::raw(state), newTableOfStringsBody, const_cast<StringEntries*>(&entries), 0, 1);
}

// Replaces the key on top by its value. The table copy, the runner and its argument take three
// slots, within ownSlots. If the lookup raises, the key is gone as well.
void getTable(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    tableBelowTop(raw, index, 1);
    runProtected(raw, getTableBody, nullptr, 2, 1);
}

void setTable(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    tableBelowTop(raw, index, 2);
    runProtected(raw, setTableBody, nullptr, 3, 0);
}

// Expects the previous key on top, nil to begin. On true that key is replaced by the next key and
// its value; the caller pops the value and keeps the key for the next step. On false nothing is
// left of either.
bool tableNext(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    tableBelowTop(raw, index, 1);
    return runProtected(raw, tableNextBody, nullptr, 2, LUA_MULTRET) == 2;
}

void getField(LuaState& state, Int index, const std::string& name) {
    lua_State* const raw = LuaStateAccess::raw(state);
    tableBelowTop(raw, index, 0);
    runProtected(raw, getFieldBody, nameArgument(name), 1, 1);
}

void getGlobal(LuaState& state, const std::string& name) { getField(state, globalsIndex, name); }

// Consumes the value on top, also when the assignment throws.
void setField(LuaState& state, Int index, const std::string& name) {
    lua_State* const raw = LuaStateAccess::raw(state);
    tableBelowTop(raw, index, 1);
    runProtected(raw, setFieldBody, nameArgument(name), 2, 0);
}

void setGlobal(LuaState& state, const std::string& name) { setField(state, globalsIndex, name); }

// ---------------------------------------------------------------- host values

void StackValue<std::monostate>::stackPush(LuaState& state, const std::monostate&) { pushNil(state); }
std::optional<std::monostate> StackValue<std::monostate>::stackRead(LuaState& state, Int index) {
    // An index above the top is TNONE, not nil, and so reads as absent.
    return isNil(state, index) ? std::optional(std::monostate{}) : std::nullopt;
}
LuaValueKind StackValue<std::monostate>::stackKind() { return LuaValueKind::TNIL; }

void StackValue<std::string>::stackPush(LuaState& state, const std::string& value) { pushString(state, value); }
std::optional<std::string> StackValue<std::string>::stackRead(LuaState& state, Int index) {
    return convertedBytes(LuaStateAccess::raw(state), index);
}
LuaValueKind StackValue<std::string>::stackKind() { return LuaValueKind::TSTRING; }

void StackValue<Int>::stackPush(LuaState& state, const Int& value) { pushInteger(state, value); }
std::optional<Int> StackValue<Int>::stackRead(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    // lua_isnumber also accepts strings that read as numbers, and lua_tonumber leaves them
    // unchanged in their slot. Fractions are rounded, and a number outside the range of Int reads
    // as absent.
    return lua_isnumber(raw, index) != 0 ? nearestInt(lua_tonumber(raw, index)) : std::nullopt;
}
LuaValueKind StackValue<Int>::stackKind() { return LuaValueKind::TNUMBER; }

void StackValue<double>::stackPush(LuaState& state, const double& value) { pushNumber(state, value); }
std::optional<double> StackValue<double>::stackRead(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    return lua_isnumber(raw, index) != 0 ? std::optional(lua_tonumber(raw, index)) : std::nullopt;
}
LuaValueKind StackValue<double>::stackKind() { return LuaValueKind::TNUMBER; }

void StackValue<bool>::stackPush(LuaState& state, const bool& value) { pushBoolean(state, value); }
std::optional<bool> StackValue<bool>::stackRead(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    // Only real booleans are read; Lua's rule that other values count as true or false is not
    // applied.
    return lua_type(raw, index) == LUA_TBOOLEAN ? std::optional(lua_toboolean(raw, index) != 0) : std::nullopt;
}
LuaValueKind StackValue<bool>::stackKind() { return LuaValueKind::TBOOLEAN; }

void StackValue<void*>::stackPush(LuaState& state, void* const& value) {
    lua_pushlightuserdata(LuaStateAccess::raw(state), value);
}
std::optional<void*> StackValue<void*>::stackRead(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    // Accepts both kinds of userdata: a light one gives the pointer it holds, a full one the
    // address of its block.
    return lua_isuserdata(raw, index) != 0 ? std::optional(lua_touserdata(raw, index)) : std::nullopt;
}
LuaValueKind StackValue<void*>::stackKind() { return LuaValueKind::TUSERDATA; }

void StackValue<LuaCFunction>::stackPush(LuaState& state, const LuaCFunction& value) {
    // A local copy, because runProtected takes a pointer to non-const data.
    LuaCFunction function = value;
    runProtected(LuaStateAccess::raw(state), pushCFunctionBody, &function, 0, 1);
}
std::optional<LuaCFunction> StackValue<LuaCFunction>::stackRead(LuaState& state, Int index) {
    lua_State* const raw = LuaStateAccess::raw(state);
    // Reads the bare function pointer; pushing it again makes a function without the upvalues the
    // first one may have had.
    return lua_iscfunction(raw, index) != 0 ? std::optional(lua_tocfunction(raw, index)) : std::nullopt;
}
LuaValueKind StackValue<LuaCFunction>::stackKind() { return LuaValueKind::TFUNCTION; }

}  // namespace tarnwick
