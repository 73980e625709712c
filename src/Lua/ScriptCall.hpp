// Lua instances for one script file and run level, and the calls into them.
//
//   setup_lua_instance   a new state with the level's functions and the error
//                        handler at stack index 1, the script's chunk run once
//                        and the function it returns kept for the calls
//   run_lua_code         one call of that function with a table of variables
//                        and the page text under "text"
//   push_raw_function,   host functions that read the Lua stack themselves; an
//   register_raw_function  exception becomes a Lua error with its printed text
//
// A failing script never raises: its compile and run errors come back as a
// ScriptError (message, traceback) after their diagnostic lines are printed.
// What raises: an unreadable script file, an invalid run level, and a failure
// of one of the host's own operations on the Lua stack (LuaError).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Qel/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

namespace tarnwick {

// The message and traceback of a failed script; the traceback is empty when
// the error handler did not run (compile errors, rejected results).
struct ScriptError {
    std::string message;
    std::string traceback;
    bool operator==(const ScriptError&) const = default;
};

template <class T>
using OrScriptError = std::variant<ScriptError, T>;

// The values a script function returned, in order: the exact bytes of each
// string or number, absent for any other value.
using ScriptResults = std::vector<std::optional<std::string>>;

// One Lua state set up for one script file and run level. Between calls its
// stack holds only the error handler; it is used by one call at a time.
struct LuaInstance {
    LuaState state;
};

// The CPU time that the Lua code of one run of a script (its chunk at setup,
// or one call) may use on its thread before it ends with a Lua error, which
// comes back as the ScriptError of that run: 30 s unless a test set another.
[[nodiscard]] std::chrono::nanoseconds scriptCpuTimeLimit();

// Sets the limit for the lifetime of the object (tests only).
class ScopedScriptCpuTimeLimit {
public:
    explicit ScopedScriptCpuTimeLimit(std::chrono::nanoseconds limit);
    ~ScopedScriptCpuTimeLimit();
    ScopedScriptCpuTimeLimit(const ScopedScriptCpuTimeLimit&) = delete;
    ScopedScriptCpuTimeLimit& operator=(const ScopedScriptCpuTimeLimit&) = delete;

private:
    std::chrono::nanoseconds previous_;
};

// Reads the file (relative to the working directory; a read error raises),
// builds the state and loads the script in it.
[[nodiscard]] OrScriptError<std::shared_ptr<LuaInstance>> setup_lua_instance(const RefType& ref,
                                                                            const std::string& file,
                                                                            const std::string& level);

// The second half of the setup, given the script's compile status: runs the
// compiled chunk and keeps the last value it returned for the calls.
[[nodiscard]] std::optional<ScriptError> load_lua_script(const RefType& ref, const std::string& file,
                                                         LuaInstance& instance, Int status);

// Calls the script's function with one table: the variables in list order,
// then "text" (the page text, exact bytes), which replaces a variable of that name.
// givenText, when there is one, holds the text's bytes and is the caller's to
// give up: when the script returns one value and it is the text itself, that
// value is moved out of givenText rather than copied out of Lua. In every other
// case givenText is left as it was.
[[nodiscard]] OrScriptError<ScriptResults> run_lua_code(const RefType& ref, const std::string& file,
                                                        const ParamList& variables, std::string_view text,
                                                        LuaInstance& instance, std::string* givenText = nullptr);

// A host function that reads its arguments from the stack of the Lua thread
// that called it (index 1 is the first argument), pushes its results and
// returns their count. A coroutine's call gets the coroutine's stack, so the
// function works on the state it is given, not on its instance's.
using RawFunction = std::function<Int(LuaState&)>;

// Pushes a callable value that runs the function. When the function raises,
// "lua error in " + name + ": " + the printed exception is printed and the
// script gets a Lua error with the printed exception as its message.
void push_raw_function(LuaState& state, RawFunction function, std::string name);
// The same value, set as the global `name`.
void register_raw_function(LuaInstance& instance, const std::string& name, RawFunction function);

}  // namespace tarnwick
