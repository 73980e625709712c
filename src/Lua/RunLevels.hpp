// The run levels ("automate", "intercept", "printer", "process", "whenever")
// and the host functions a Lua instance offers its script at each.
//
// register_script_functions is the one registration step of an instance's
// setup. So far it holds the level check (any other level raises InternalError
// "Invalid Lua run level: " + level) and `tarnwick_debug_print`, registered
// last at every level. The common functions (registered first) and each
// level's own functions (registered at the level check) are added here as the
// page, data and state functions for scripts are built.
#pragma once

#include <string>

#include "Lua/ScriptCall.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// Registers the level's functions as globals of the instance; they keep the
// ref of the request that set the instance up, also for later requests.
void register_script_functions(const RefType& ref, const std::string& level, LuaInstance& instance);

}  // namespace tarnwick
