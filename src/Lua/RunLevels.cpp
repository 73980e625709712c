/*
 * Fills a new Lua instance with the host functions of its run level, before any script code is
 * loaded into it. One short-lived Registrar does the work and knows two kinds of function: raw
 * ones, which read arguments from the Lua stack and push results themselves, and typed ones, which
 * are plain C++ callables handed to registerImportedFunction. Closures that need the ref hold
 * their own copy of it, since scripts call them after the Registrar is gone. The level string
 * picks groups of functions, and an unknown level raises once the common group is already in
 * place.
 */
#include "Lua/RunLevels.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Logging.hpp"
#include "Lua/DataFunctions.hpp"
#include "Lua/PageFunctions.hpp"
#include "Lua/StateFunctions.hpp"
#include "Qel/Api.hpp"
#include "Qel/Info.hpp"
#include "Scripting/LuaModded.hpp"

namespace tarnwick {

namespace {

std::string get_player_id(const RefType& ref, const std::string& name) {
    // The id is given as text: a script sees 1234 as "1234" and must compare the failure case with
    // the string "-1", not with nil.
    const std::optional<std::int64_t> id = lookupPlayerIdByName(name, ref);
    return id ? std::to_string(*id) : "-1";
}

// A non-numeric id gives no results rather than an error.
Int get_api_itemid_info(const RefType& ref, LuaState& state) {
    // The Int from the callback passes out through lua_log_line and is the number of results
    // pushed: 0 leaves the script without a value, 1 gives it the converted item description.
    return lua_log_line(ref, "get_api_itemid_info", [&]() -> Int {
        const std::optional<Int> id = StackValue<Int>::stackRead(state, 1);
        if (!id) {
            return 0;
        }
        push_json_value(state, getItemInfoObj(*id, ref));
        return 1;
    });
}

// Registers functions bound to the ref as globals of the instance.
class Registrar {
public:
    // Both arguments are kept as references, so they must outlive the object;
    // register_script_functions uses it as a local, within the life of its own parameters.
    Registrar(const RefType& ref, LuaInstance& instance) : ref_(ref), instance_(instance) {}

    void raw(const std::string& name, Int (*function)(const RefType&, LuaState&)) const {
        // The captures copy the ref and the function pointer into the closure; capturing this
        // instead would leave it dangling once registration ends.
        register_raw_function(instance_, name,
                              [ref = ref_, function](LuaState& state) { return function(ref, state); });
    }

    template <class F>
    void typed(const std::string& name, F&& function) const {
        registerImportedFunction(instance_.state, name, std::forward<F>(function));
    }

    void commonFunctions() const {
        // make_href takes no ref, so it does not fit the signature raw() expects and is registered
        // directly.
        register_raw_function(instance_, "make_href", [](LuaState& state) { return make_href(state); });
        raw("get_semirare_encounters", get_semirare_encounters);
        raw("get_inventory_counts", get_inventory_counts);
        raw("get_status_info", get_status_info);
        raw("get_item_data_by_id", get_item_data_by_id);
        raw("get_item_data_by_name", get_item_data_by_name);
        raw("get_fallback_choicespoilers", get_fallback_choicespoilers);
        raw("get_pulverize_groups", get_pulverize_groups);
        raw("get_faxbot_monsterlist", get_faxbot_monsterlist);
        typed("get_current_tarnwick_version", [] { return get_current_tarnwick_version(); });
        typed("get_latest_tarnwick_version", [] { return get_latest_tarnwick_version(); });
        raw("tarnwick_log_time_interval", tarnwick_log_time_interval);
        typed("can_read_state", [ref = ref_] { return can_read_state(ref); });
        typed("parse_table_string", [](const std::string& text) { return parse_table_string(text); });
        typed("get_recipes", [ref = ref_] { return get_recipes(ref); });
        typed("get_raw_charpane_text", [ref = ref_] { return get_raw_charpane_text(ref); });
    }

    void setState() const {
        typed("set_state", [ref = ref_](const std::string& set, const std::string& name, const std::string& value) {
            set_state(ref, set, name, value);
        });
    }
    void getState() const {
        typed("get_state",
              [ref = ref_](const std::string& set, const std::string& name) { return get_state(ref, set, name); });
    }
    void resetFightState() const {
        typed("reset_fight_state", [ref = ref_] { reset_fight_state(ref); });
    }
    void pageFunctions() const {
        raw("submit_page", submit_page);
        raw("async_submit_page", async_submit_page);
    }
    void apiItemInfo() const { raw("get_api_itemid_info", get_api_itemid_info); }

    void chatFunctions() const {
        typed("get_character_name", [ref = ref_] { return get_character_name(ref); });
        typed("get_player_id", [ref = ref_](const std::string& name) { return get_player_id(ref, name); });
        typed("set_chat_state", [ref = ref_](const std::string& key, const std::string& value) {
            set_chat_state(ref, key, value);
        });
        typed("get_chat_state", [ref = ref_](const std::string& key) { return get_chat_state(ref, key); });
    }

    void debugPrint() const {
        typed("tarnwick_debug_print", [ref = ref_](const std::string& text) {
            // The message travels in the label of the log line; the callback is empty because
            // there is no work to run under it.
            lua_log_line(ref, "tarnwick_debug_print: " + text, [] {});
        });
    }

private:
    const RefType& ref_;
    LuaInstance& instance_;
};

void register_level_functions(const Registrar& functions, const std::string& level) {
    // Fetching pages is offered at these two levels alone, and unlike "printer" and "process" they
    // get no reset_fight_state.
    if (level == "automate" || level == "intercept") {
        functions.setState();
        functions.getState();
        functions.pageFunctions();
        functions.apiItemInfo();
    } else if (level == "printer") {
        functions.getState();
        functions.resetFightState();
        functions.apiItemInfo();
    } else if (level == "process") {
        functions.setState();
        functions.getState();
        functions.resetFightState();
        functions.apiItemInfo();
    } else if (level == "whenever") {
        functions.chatFunctions();
    } else {
        throw InternalError("Invalid Lua run level: " + level);
    }
}

}  // namespace

void register_script_functions(const RefType& ref, const std::string& level, LuaInstance& instance) {
    const Registrar functions(ref, instance);
    functions.commonFunctions();
    register_level_functions(functions, level);
    functions.debugPrint();
}

}  // namespace tarnwick
