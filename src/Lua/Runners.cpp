/*
 * Runs a player's script on a Lua instance and turns what it returns into the value the request
 * needs, or into a ScriptError. Each page or intercept runner fixes a script file and a level,
 * hands its variables to run_lua_script, and has the outcome judged by checkedResults.
 * run_lua_script picks between an instance used once and one kept in the session's map. Two locks
 * guard the kept ones: the map's, for a lookup or an insert, and the instance's, for a whole
 * script run.
 */
#include "Lua/Runners.hpp"

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "Logging.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// The lock is held until run_lua_code returns, so requests for the same cached instance run one
// after the other; a Lua state must not be used by two threads at once.
OrScriptError<ScriptResults> callHeld(Mailbox<std::shared_ptr<LuaInstance>>& lock, const RefType& ref,
                                      const std::string& file, const ParamList& variables, std::string_view text,
                                      std::string* givenText) {
    return lock.with([&](const std::shared_ptr<LuaInstance>& instance) {
        return run_lua_code(ref, file, variables, text, *instance, givenText);
    });
}

OrScriptError<ScriptResults> runOnFreshInstance(const std::string& level, const std::string& file,
                                                const RefType& ref, const ParamList& variables,
                                                std::string_view text, std::string* givenText) {
    auto setup = setup_lua_instance(ref, file, level);
    if (auto* error = std::get_if<ScriptError>(&setup)) {
        return std::move(*error);
    }
    const auto& instance = std::get<std::shared_ptr<LuaInstance>>(setup);
    // Has to come before the close. The results are host strings, so they stay usable once the
    // state is gone.
    auto result = run_lua_code(ref, file, variables, text, *instance, givenText);
    log_time_interval(ref, "close lua", [&] { closeState(instance->state); });
    return result;
}

OrScriptError<ScriptResults> runOnCachedInstance(const std::string& level, const std::string& file,
                                                 const RefType& ref, const ParamList& variables,
                                                 std::string_view text, std::string* givenText) {
    const auto& cache = refSessionData(ref).luaInstances;
    // The level is part of the key because it decides which host functions an instance offers: one
    // file run as "printer" and as "process" gets two instances.
    const LuaInstanceKey key{file, level};
    // Copies the pointer out, so the map is free again before the script runs, and an instance
    // dropped from the map meanwhile stays alive until this call is done with it. An unknown key
    // gives an empty pointer.
    const LockedLuaInstance cached = cache->read([&](const std::map<LuaInstanceKey, LockedLuaInstance>& instances) {
        const auto found = instances.find(key);
        return found == instances.end() ? LockedLuaInstance{} : found->second;
    });
    if (cached) {
        return callHeld(*cached, ref, file, variables, text, givenText);
    }
    // Setup runs outside the map's lock, so two threads that both miss each build an instance.
    // Each then runs on its own, and the one inserted later stays in the map for further calls.
    auto setup = setup_lua_instance(ref, file, level);
    if (auto* error = std::get_if<ScriptError>(&setup)) {
        // Returning before the map is changed lets the next call try the setup again.
        return std::move(*error);
    }
    auto lock = std::make_shared<Mailbox<std::shared_ptr<LuaInstance>>>(
        std::move(std::get<std::shared_ptr<LuaInstance>>(setup)));
    // Added to the map as it is now, so that an emptying of the cache or an
    // instance added by another thread since the lookup is not undone.
    cache->modify([&](const std::map<LuaInstanceKey, LockedLuaInstance>& current) {
        auto next = current;
        next.insert_or_assign(key, lock);
        return next;
    });
    // Runs after the insert, so an instance whose first run fails is still found by the next call.
    // It uses the local pointer and not a second lookup, as the entry may be gone or replaced by
    // now.
    return callHeld(*lock, ref, file, variables, text, givenText);
}

// Builds the runner's value from the results it accepts, or the rejection
// naming the results.
template <class T, class Accept>
OrScriptError<T> checkedResults(OrScriptError<ScriptResults> outcome, std::string_view rejection, Accept accept) {
    // A failed script keeps its own error; the rejection text is for a run that ended well but
    // returned the wrong results.
    if (auto* error = std::get_if<ScriptError>(&outcome)) {
        return std::move(*error);
    }
    auto& results = std::get<ScriptResults>(outcome);
    // accept may move strings out only when it goes on to accept, because a rejection prints the
    // same results afterwards.
    if (std::optional<T> value = accept(results)) {
        return std::move(*value);
    }
    return ScriptError{std::string(rejection) + printed(results), ""};
}

// The common body of the four page runners, which differ in file, level, rejection text and
// whether they pass on a given text.
OrScriptError<std::string> runPageScript(const std::string& file, const std::string& level,
                                         std::string_view rejection, const RefType& ref, const Uri& requestUri,
                                         const Uri& pageUri, std::string_view pageText, const ParamList& params,
                                         std::string* givenText) {
    const ParamList variables{{"path", pageUri.path},
                              {"query", pageUri.query},
                              {"raw_input_params", printed(params)},
                              {"requestpath", requestUri.path},
                              {"requestquery", requestUri.query}};
    return checkedResults<std::string>(run_lua_script(level, file, ref, variables, pageText, givenText), rejection,
                                       [](ScriptResults& results) -> std::optional<std::string> {
                                           // A single nil is an empty optional, so returning it
                                           // already means a rejection, and moving it leaves it as
                                           // it was for the message. With no result or several,
                                           // nothing is moved.
                                           if (results.size() == 1) {
                                               return std::move(results[0]);
                                           }
                                           return std::nullopt;
                                       });
}

}  // namespace

// Setup and run both lie inside the try, so a LuaError from either becomes a ScriptError. Other
// exceptions, such as the one for an unreadable script file, pass through to the caller.
OrScriptError<ScriptResults> run_lua_script(const std::string& level, const std::string& file, const RefType& ref,
                                            const ParamList& variables, std::string_view text,
                                            std::string* givenText) {
    try {
        // A "printer" run uses the cache when the state is available and a fresh instance when it
        // is not; a "whenever" run takes a fresh one in both cases.
        if (level == "whenever" || !stateAvailable(ref)) {
            return runOnFreshInstance(level, file, ref, variables, text, givenText);
        }
        return runOnCachedInstance(level, file, ref, variables, text, givenText);
    } catch (const LuaError& e) {
        // A script can make the host's own Lua calls fail (say, a raising __index on _G);
        // that is the script's problem, not a failure of the request.
        return ScriptError{"lua error in " + file + ": " + e.what(), ""};
    }
}

OrScriptError<std::string> run_process_page_lua(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                                std::string_view pageText, const ParamList& params) {
    return runPageScript("scripts/process-page.lua", "process", "Lua process call error, return values = ", ref,
                         requestUri, pageUri, pageText, params, nullptr);
}

OrScriptError<std::string> run_printer_lua(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                           std::string_view pageText, const ParamList& params,
                                           std::string* givenText) {
    return runPageScript("scripts/printer.lua", "printer", "Lua printer call error, return values = ", ref,
                         requestUri, pageUri, pageText, params, givenText);
}

// The "whenever" level keeps chat off the cached instances, so a chat call does not wait for
// another run's instance lock, and Lua globals it sets are gone by the next call.
OrScriptError<std::string> run_chat_lua(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                        std::string_view pageText, const ParamList& params) {
    return runPageScript("scripts/chat.lua", "whenever", "Lua chat call error, return values = ", ref, requestUri,
                         pageUri, pageText, params, nullptr);
}

OrScriptError<std::string> run_automate_lua(const RefType& ref, const Uri& requestUri, const Uri& pageUri,
                                            std::string_view pageText, const ParamList& params,
                                            std::string* givenText) {
    return runPageScript("scripts/automate.lua", "automate", "Lua automate call error, return values = ", ref,
                         requestUri, pageUri, pageText, params, givenText);
}

// Calls run_lua_script directly and not through runPageScript: there is no page to describe, so
// the text is empty and no page URI is among the variables, and two results are expected in place
// of one.
OrScriptError<std::pair<std::string, Uri>> run_intercept_lua(const RefType& ref, const Uri& requestUri,
                                                            const ParamList& params,
                                                            const std::string& requestType) {
    const ParamList variables{{"requestpath", requestUri.path},
                              {"requestquery", requestUri.query},
                              {"raw_input_params", printed(params)},
                              {"request_type", requestType}};
    return checkedResults<std::pair<std::string, Uri>>(
        run_lua_script("intercept", "scripts/intercept.lua", ref, variables, ""),
        "Lua intercept call error, return values = ",
        [](ScriptResults& results) -> std::optional<std::pair<std::string, Uri>> {
            // Every condition is tested before a string is moved, so a return of a text and nil is
            // rejected with both results still there to print.
            if (results.size() == 2 && results[0] && results[1]) {
                // This runs after run_lua_script has returned, so the error mkuri raises for a
                // text that is no URI reference is outside that function's catch and leaves the
                // runner as an exception.
                return std::pair(std::move(*results[0]), mkuri(*results[1]));
            }
            return std::nullopt;
        });
}

}  // namespace tarnwick
