// The program's binding to the Lua 5.1 library; no other code calls its C API.
//
//   LuaState, newState, openLibs, closeState   a Lua state, owned (RAII)
//   the stack operations (pushString, getField, pcall, ...)   thin, typed calls
//   StackValue<T>        pushes and reads host values of type T on a Lua stack
//   pushImportedFunction, registerImportedFunction   host functions callable from Lua
//
// Texts are bytes: a script reads back exactly the bytes it was given, and the
// host reads exactly the bytes a script holds; no locale conversion is made.
//
// No Lua error ever unwinds through host code and no host exception ever crosses
// the library: operations whose library calls can raise (allocation, metamethods,
// finalizers run by the collector) run under a protected call and report a
// failure by throwing LuaError, having taken the values it would pop and pushed
// nothing; host functions report failure to Lua by a status.
//
// Stack space follows the library's rule: host code may push 20 values
// (LUA_MINSTACK) at top level and inside a host function; before pushing more it
// calls checkStack. The binding's own temporary slots come on top of that, except
// after a pcall whose results fill the stack to the library's limit (see pcall).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Qel/Printed.hpp"

struct lua_State;

extern "C" {
// The library's lua_CFunction.
typedef int (*LuaCFunction)(lua_State*);
}

namespace tarnwick {

using Int = std::int32_t;

inline constexpr Int registryIndex = -10000;
inline constexpr Int environIndex = -10001;
inline constexpr Int globalsIndex = -10002;
[[nodiscard]] constexpr Int upvalueIndex(Int n) { return globalsIndex - n; }
inline constexpr Int multRet = -1;

// The kind of a Lua value; the numbers are the library's type codes.
enum class LuaValueKind : int {
    TNONE = -1,  // an index above the top
    TNIL = 0,
    TBOOLEAN = 1,
    TLIGHTUSERDATA = 2,
    TNUMBER = 3,
    TSTRING = 4,
    TTABLE = 5,
    TFUNCTION = 6,
    TUSERDATA = 7,
    TTHREAD = 8,
};
// Prints the kind's name: "TNUMBER".
void showPrec(std::string& out, int prec, LuaValueKind kind);

// A failure inside the library during a stack operation (out of memory, an error
// raised by a metamethod or by a finalizer); what() is the library's message.
class LuaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One Lua state. newState makes an owning one, closed by closeState or at the
// latest by the destructor. A host function receives a borrowed one for the
// stack of the Lua thread that called it; it cannot be closed.
class LuaState {
public:
    LuaState(LuaState&& other) noexcept;
    LuaState& operator=(LuaState&& other) noexcept;
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;
    ~LuaState();

    [[nodiscard]] bool isOpen() const { return state_ != nullptr; }

private:
    LuaState(lua_State* state, bool owned) : state_(state), owned_(owned) {}
    void close() noexcept;

    lua_State* state_;
    bool owned_;

    friend struct LuaStateAccess;
    friend void closeState(LuaState& state);
};

// ---------------------------------------------------------------- the state
[[nodiscard]] LuaState newState();
// base, package, table, io, os, string, math and debug.
void openLibs(LuaState& state);
// Runs the finalizers of the remaining userdata; closing twice does nothing.
void closeState(LuaState& state);

// 0 leaves the compiled chunk on top, any other status the message. The chunk
// ends at the text's first NUL and is named by its own text.
[[nodiscard]] Int loadString(LuaState& state, const std::string& text);
// Protected call of the function below the nargs arguments; 0 is success.
// With multRet the results may fill the stack up to the library's limit of
// 8000 values: then, until values are popped, only getTop, valueKind, isString,
// valueBytes, removeValue, popValues and hasRoom may be used.
[[nodiscard]] Int pcall(LuaState& state, Int nargs, Int nresults, Int messageHandler);

// While alive, Lua code that runs on this thread (in the state or any other)
// ends with a Lua error once the thread has used more than `limit` of CPU time
// since the limit began, and again at every instruction after that, so that
// pcall cannot keep it going. Time spent waiting costs no CPU time. A limit
// made inside another replaces it until it ends. Not enforced: code run by
// finalizers (the library runs them without hooks) and a script that replaces
// the hook with debug.sethook.
class CpuTimeLimit {
public:
    CpuTimeLimit(LuaState& state, std::chrono::nanoseconds limit);
    ~CpuTimeLimit();
    CpuTimeLimit(const CpuTimeLimit&) = delete;
    CpuTimeLimit& operator=(const CpuTimeLimit&) = delete;

    // The thread's bound; the one a limit replaced comes back when it ends.
    struct Bound {
        bool armed = false;
        bool started = false;
        std::int64_t deadline = 0;  // thread CPU nanoseconds, once started
        std::int64_t limit = 0;
    };

private:
    lua_State* state_;
    Bound previous_;
};

// While alive, what the thread does is not counted against the limit it is
// under: work done on a waiting caller's thread for another caller (a page
// processed on the thread of the script that waits for it) costs that
// caller's script no CPU time, as on a thread of its own. Limits made inside
// count as usual.
class CpuTimeLimitPause {
public:
    CpuTimeLimitPause();
    ~CpuTimeLimitPause();
    CpuTimeLimitPause(const CpuTimeLimitPause&) = delete;
    CpuTimeLimitPause& operator=(const CpuTimeLimitPause&) = delete;

private:
    CpuTimeLimit::Bound paused_;
    std::int64_t pausedAt_ = 0;
};

// ---------------------------------------------------------------- the stack
// Makes room for n more values; throws LuaError when the stack cannot grow.
void checkStack(LuaState& state, Int n);
// checkStack's answer as a truth value.
[[nodiscard]] bool hasRoom(LuaState& state, Int n);
[[nodiscard]] Int getTop(LuaState& state);
void popValues(LuaState& state, Int n);
void removeValue(LuaState& state, Int index);
// Moves the top value into the slot at index, shifting the values above it up.
void insertValue(LuaState& state, Int index);
[[nodiscard]] LuaValueKind valueKind(LuaState& state, Int index);
[[nodiscard]] bool isNil(LuaState& state, Int index);
[[nodiscard]] bool isTable(LuaState& state, Int index);
// True for strings and numbers.
[[nodiscard]] bool isString(LuaState& state, Int index);
// "nil", "number", ..., "no value" for TNONE.
[[nodiscard]] std::string typeName(LuaState& state, LuaValueKind kind);

// The bytes up to the first NUL. A number becomes its text ("%.14g") and the
// string takes its place in the slot; other values give "nil", "true", "false"
// or the kind and address ("table: 0x...").
[[nodiscard]] std::string toString(LuaState& state, Int index);
// The bytes of a string or the text of a number ("%.14g"), absent for other
// values; pushes nothing and leaves the value as it is.
[[nodiscard]] std::optional<std::string> valueBytes(LuaState& state, Int index);
// Where a string value keeps its bytes, the same for as long as the string
// lives, so that two values with one address are one string; null for any
// other value. Pushes nothing and converts nothing.
[[nodiscard]] const void* stringIdentity(LuaState& state, Int index);
// All bytes of a string. A number as for toString; any other value gives "".
[[nodiscard]] std::string toByteString(LuaState& state, Int index);

void pushNil(LuaState& state);
void pushBoolean(LuaState& state, bool value);
void pushInteger(LuaState& state, Int value);
void pushNumber(LuaState& state, double value);
void pushString(LuaState& state, std::string_view text);
void pushByteString(LuaState& state, std::string_view bytes);

// Pushes a new empty table.
void newTable(LuaState& state);
// Pushes a new table with t[key] = value for each entry in order (a later key
// replaces an earlier one); the same as newTable, pushString and setTable per
// entry, in one protected call.
void newTableOfStrings(LuaState& state, const std::vector<std::pair<std::string_view, std::string_view>>& entries);
// Replaces the key on top by t[key], t at index.
void getTable(LuaState& state, Int index);
// t[key] = value; both popped, the key below the value.
void setTable(LuaState& state, Int index);
// Pops a key and pushes the next key and value; false at the end, with nothing pushed.
[[nodiscard]] bool tableNext(LuaState& state, Int index);
// Pushes t[name].
void getField(LuaState& state, Int index, const std::string& name);
void getGlobal(LuaState& state, const std::string& name);
// t[name] = the popped top value.
void setField(LuaState& state, Int index, const std::string& name);
void setGlobal(LuaState& state, const std::string& name);

// ---------------------------------------------------------------- host values
// StackValue<T>: stackPush(state, value) pushes; stackRead(state, index) reads
// without popping, absent when the value has no fitting kind; stackKind() is
// the kind the type expects. Nothing is std::monostate (nil), Int reads numbers
// and numeric strings rounded to the nearest integer, halves to even (absent
// when that is not a 32-bit integer), Bool reads booleans only, a raw pointer
// is pushed as a light userdata and read from either kind of userdata.
template <class T>
struct StackValue;

template <class T>
concept StackValueType = requires(LuaState& state, const T& value) {
    StackValue<T>::stackPush(state, value);
    { StackValue<T>::stackRead(state, Int{1}) } -> std::same_as<std::optional<T>>;
    { StackValue<T>::stackKind() } -> std::same_as<LuaValueKind>;
};

#define TARNWICK_STACK_VALUE(T)                                                 \
    template <>                                                                 \
    struct StackValue<T> {                                                      \
        static void stackPush(LuaState& state, T const& value);                 \
        [[nodiscard]] static std::optional<T> stackRead(LuaState& state, Int index); \
        [[nodiscard]] static LuaValueKind stackKind();                          \
    }
TARNWICK_STACK_VALUE(std::monostate);
TARNWICK_STACK_VALUE(std::string);
TARNWICK_STACK_VALUE(Int);
TARNWICK_STACK_VALUE(double);
TARNWICK_STACK_VALUE(bool);
TARNWICK_STACK_VALUE(void*);
TARNWICK_STACK_VALUE(LuaCFunction);
#undef TARNWICK_STACK_VALUE

// ---------------------------------------------------------------- host functions
// n >= 0: the n values on top are the results; -1: failure, one error value on top.
using HostFunction = std::function<Int(LuaState&)>;

// Pushes a callable value (a userdata with the state's ImportedFunction
// metatable) that runs the host function; the function is released when Lua
// collects the value or the state is closed.
void pushImportedFunction(LuaState& state, HostFunction function);

// Leaves the library's message "bad argument #n to '?' (message)" on top; returns -1.
[[nodiscard]] Int raiseArgError(LuaState& state, Int n, const std::string& message);

namespace luaimport {
template <class... Ts>
struct Types {};

template <class R, class... Args, class... Read>
Int importCall(const std::function<R(Args...)>& function, LuaState& state, Int, Types<>, Read&&... read) {
    if constexpr (std::is_void_v<R>) {
        function(std::forward<Read>(read)...);
        pushNil(state);
    } else {
        StackValue<R>::stackPush(state, function(std::forward<Read>(read)...));
    }
    return 1;
}

template <class R, class... Args, class Next, class... Rest, class... Read>
Int importCall(const std::function<R(Args...)>& function, LuaState& state, Int n, Types<Next, Rest...>,
               Read&&... read) {
    std::optional<Next> value = StackValue<Next>::stackRead(state, n);
    if (!value) {
        return raiseArgError(state, n,
                             typeName(state, StackValue<Next>::stackKind()) + " expected, got " +
                                 typeName(state, valueKind(state, n)));
    }
    return importCall(function, state, n + 1, Types<Rest...>{}, std::forward<Read>(read)..., std::move(*value));
}
}  // namespace luaimport

// Pushes the printed form of the exception in flight as the error value; returns -1.
[[nodiscard]] Int pushCurrentException(LuaState& state) noexcept;

// Runs a typed function for a Lua call: reads arguments 1, 2, ... with their
// StackValue types (the first that does not fit is an argument error, and the
// function does not run; further arguments are ignored), then pushes the result
// (void and std::monostate push one nil) and returns 1. Any exception becomes
// its printed text as the error value, and -1.
template <class R, class... Args>
    requires((StackValueType<std::decay_t<Args>> && ...) && (std::is_void_v<R> || StackValueType<R>))
[[nodiscard]] Int importedFunctionBody(const std::function<R(Args...)>& function, LuaState& state) noexcept {
    try {
        return luaimport::importCall(function, state, 1, luaimport::Types<std::decay_t<Args>...>{});
    } catch (...) {
        return pushCurrentException(state);
    }
}

// Exports a typed function (a lambda, function pointer or std::function) as the global `name`.
template <class F>
void registerImportedFunction(LuaState& state, const std::string& name, F&& function) {
    std::function typed(std::forward<F>(function));
    pushImportedFunction(state, [typed = std::move(typed)](LuaState& called) {
        return importedFunctionBody(typed, called);
    });
    setGlobal(state, name);
}

}  // namespace tarnwick
