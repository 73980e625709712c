#include "Lua/ScriptCall.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "Qel/Files.hpp"
#include "Logging.hpp"
#include "Lua/RunLevels.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"

namespace tarnwick {

namespace {

std::atomic<std::chrono::nanoseconds::rep> cpuTimeLimit{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Stores the traceback of an error in a protected call and passes the error on.
constexpr const char* errorHandlerChunk =
    "local dtb = debug.traceback; return function(e) tarnwick_debug_traceback = dtb(\"\", 2) return e end";
constexpr Int handlerIndex = 1;
// The text passed in the call's table, kept in a slot of its own during the call.
constexpr Int textIndex = handlerIndex + 1;

// A failure of this chunk would only show as a missing traceback later, so its
// statuses are not examined.
void pushErrorHandler(LuaState& state) {
    // The chunk returns the handler as its one result, which lands at index 1 if the stack was
    // empty. It reads debug.traceback while running, so openLibs must come first; the local keeps
    // that function even if a script later replaces debug.
    static_cast<void>(loadString(state, errorHandlerChunk));
    static_cast<void>(pcall(state, 0, 1, 0));
}

// Pushes the traceback the handler stored last; a value that is not text (the
// handler has not run in this state) reads as none.
std::string pushStoredTraceback(LuaState& state) {
    getGlobal(state, "tarnwick_debug_traceback");
    return isString(state, -1) ? toString(state, -1) : std::string();
}

std::optional<std::string> variable(const ParamList& variables, std::string_view name) {
    for (const auto& [key, value] : variables) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

void logCall(const RefType& ref, const std::string& file, const ParamList& variables) {
    try {
        // Intercept calls have no "path", so the optional itself is printed. Parameters are logged
        // by size: a printed list of 12 bytes shows as 12, a missing one as 0.
        const std::string label = "run_lua_code:" + file + " [" + printed(variable(variables, "path")) +
                                  ", param length " +
                                  std::to_string(variable(variables, "raw_input_params").value_or("").size()) +
                                  ", no text]";
        lua_log_line(ref, label, [] {});
    } catch (...) {
        printLine("run_lua_code error: " + printedException(std::current_exception()));
    }
}

// Leaves the handler, the script's function and the table of variables. With
// the handler in its place, the text also gets a slot of its own above the
// handler, which keeps it alive through the call whatever the script does with
// the table, so that a result at its address is the text itself; its identity
// is then given.
const void* prepareCall(LuaState& state, const ParamList& variables, std::string_view text) {
    const Int top = getTop(state);
    if (top > 1) {
        printLine("Warning: Lua top is " + std::to_string(top));
        popValues(state, top - 1);
    }
    getGlobal(state, "tarnwick_stored_wrapped_function");
    std::vector<std::pair<std::string_view, std::string_view>> entries(variables.begin(), variables.end());
    entries.emplace_back("text", text);
    newTableOfStrings(state, entries);
    if (top != handlerIndex) {
        return nullptr;  // a chunk that stored its handler as the function: no slot of its own
    }
    getField(state, -1, "text");
    const void* identity = stringIdentity(state, -1);
    insertValue(state, textIndex);
    return identity;
}

OrScriptError<ScriptResults> retrieveResults(LuaState& state, const std::string& file, Int status,
                                             const void* textIdentity, std::string* givenText) {
    if (status != 0) {
        // The text's slot goes first, so that the message is where it always was.
        if (textIdentity != nullptr) {
            removeValue(state, textIndex);
        }
        printLine("lua-call error!");
        const Int top = getTop(state);
        printLine("lua-call error, top = " + std::to_string(top));
        std::string message = toString(state, -1);
        printLine("lua-call error: " + message);
        std::string traceback = pushStoredTraceback(state);
        printLine("call-traceback: " + traceback);
        // The message stays above the handler until the next call's height check.
        popValues(state, getTop(state) - top);
        return ScriptError{"error running code (" + file + "):\n" + message, std::move(traceback)};
    }
    const Int top = getTop(state);
    const Int first = textIdentity != nullptr ? textIndex + 1 : handlerIndex + 1;
    ScriptResults results;
    // They may fill the stack: read without pushing.
    results.reserve(static_cast<std::size_t>(std::max(top - first + 1, 0)));
    if (givenText != nullptr && textIdentity != nullptr && top == first && stringIdentity(state, top) == textIdentity) {
        results.emplace_back(std::move(*givenText));
    } else {
        for (Int index = first; index <= top; ++index) {
            results.push_back(valueBytes(state, index));
        }
    }
    popValues(state, top - 1);
    return results;
}

}  // namespace

std::chrono::nanoseconds scriptCpuTimeLimit() { return std::chrono::nanoseconds(cpuTimeLimit.load()); }

ScopedScriptCpuTimeLimit::ScopedScriptCpuTimeLimit(std::chrono::nanoseconds limit)
    : previous_(cpuTimeLimit.exchange(limit.count())) {}

ScopedScriptCpuTimeLimit::~ScopedScriptCpuTimeLimit() { cpuTimeLimit.store(previous_.count()); }

OrScriptError<std::shared_ptr<LuaInstance>> setup_lua_instance(const RefType& ref, const std::string& file,
                                                              const std::string& level) {
    return log_time_interval(
        ref, "setup lua instance: " + file + "|" + level, [&]() -> OrScriptError<std::shared_ptr<LuaInstance>> {
            auto [instance, status] = log_time_interval(ref, "setup lua: " + file, [&] {
                // Read before newState, so an unreadable file raises before a Lua state exists.
                const std::string script = readWholeFile(file);
                auto made = std::make_shared<LuaInstance>(LuaInstance{newState()});
                openLibs(made->state);
                register_script_functions(ref, level, *made);
                // The handler has to go on the stack before the compiled chunk: load_lua_script
                // and run_lua_code both expect it at index 1, with the function to call above it.
                pushErrorHandler(made->state);
                const Int compiled = loadString(made->state, script);
                return std::pair(std::move(made), compiled);
            });
            if (auto error = load_lua_script(ref, file, *instance, status)) {
                return std::move(*error);
            }
            return std::move(instance);
        });
}

std::optional<ScriptError> load_lua_script(const RefType& ref, const std::string& file, LuaInstance& instance,
                                           Int status) {
    LuaState& state = instance.state;
    if (status != 0) {
        printLine("luaload error!");
        printLine("luaload error, top = " + std::to_string(getTop(state)));
        std::string message = toString(state, -1);
        printLine("luaload error: " + message);
        return ScriptError{"error " + std::to_string(status) + " loading code (" + file + "):\n" + message, ""};
    }
    const Int run = log_time_interval(ref, "do lua loading code: " + file, [&] {
        const CpuTimeLimit limit(state, scriptCpuTimeLimit());
        return pcall(state, 0, multRet, handlerIndex);
    });
    if (run != 0) {
        printLine("lua error!");
        printLine("lua error, top = " + std::to_string(getTop(state)));
        std::string message = toString(state, -1);
        printLine("lua error: " + message);
        std::string traceback = pushStoredTraceback(state);
        printLine("traceback: " + traceback);
        return ScriptError{"error running loading code (" + file + "):\n" + message, std::move(traceback)};
    }
    // The chunk's values may fill the stack. Those below the last one are only
    // counted by the next call's height check, so some make room as nils.
    Int lent = 0;
    while (!hasRoom(state, 0)) {
        removeValue(state, -2);
        ++lent;
    }
    setGlobal(state, "tarnwick_stored_wrapped_function");
    for (; lent > 0; --lent) {
        pushNil(state);
    }
    return std::nullopt;
}

OrScriptError<ScriptResults> run_lua_code(const RefType& ref, const std::string& file, const ParamList& variables,
                                          std::string_view text, LuaInstance& instance, std::string* givenText) {
    LuaState& state = instance.state;
    logCall(ref, file, variables);
    const void* textIdentity =
        log_time_interval(ref, "prepare for lua code", [&] { return prepareCall(state, variables, text); });
    const Int status =
        log_time_interval(ref, "run lua code: " + file, [&] {
        const CpuTimeLimit limit(state, scriptCpuTimeLimit());
        return pcall(state, 1, multRet, handlerIndex);
    });
    return log_time_interval(ref, "retrieving results",
                             [&] { return retrieveResults(state, file, status, textIdentity, givenText); });
}

void push_raw_function(LuaState& state, RawFunction function, std::string name) {
    pushImportedFunction(state, [function = std::move(function), name = std::move(name)](LuaState& called) -> Int {
        // C++ exceptions must not unwind through Lua's own frames, so each one is caught here. A
        // normal return is the number of results pushed; -1 instead marks the pushed text as an
        // error to raise in the script.
        try {
            return function(called);
        } catch (...) {
            const std::string text = printedException(std::current_exception());
            printLine("lua error in " + name + ": " + text);
            pushString(called, text);
            return -1;
        }
    });
}

void register_raw_function(LuaInstance& instance, const std::string& name, RawFunction function) {
    push_raw_function(instance.state, std::move(function), name);
    setGlobal(instance.state, name);
}

}  // namespace tarnwick
