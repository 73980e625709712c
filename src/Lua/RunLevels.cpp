#include "Lua/RunLevels.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "Logging.hpp"
#include "Scripting/LuaModded.hpp"

namespace tarnwick {

namespace {

constexpr std::array<std::string_view, 5> runLevels = {"automate", "intercept", "printer", "process", "whenever"};

void register_level_functions(const std::string& level) {
    if (std::ranges::find(runLevels, level) == runLevels.end()) {
        throw InternalError("Invalid Lua run level: " + level);
    }
}

}  // namespace

void register_script_functions(const RefType& ref, const std::string& level, LuaInstance& instance) {
    register_level_functions(level);
    registerImportedFunction(instance.state, "tarnwick_debug_print", [ref](const std::string& text) {
        lua_log_line(ref, "tarnwick_debug_print: " + text, [] {});
    });
}

}  // namespace tarnwick
