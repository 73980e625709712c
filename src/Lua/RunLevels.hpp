// The run levels ("automate", "intercept", "printer", "process", "whenever")
// and the host functions a Lua instance offers its script at each.
//
// register_script_functions is the one registration step of an instance's
// setup: the common functions, then the level's own, then
// `tarnwick_debug_print`. Any other level raises InternalError
// "Invalid Lua run level: " + level.
//
//   every level  make_href, get_semirare_encounters, get_inventory_counts,
//                get_status_info, get_item_data_by_id, get_item_data_by_name,
//                get_fallback_choicespoilers, get_pulverize_groups,
//                get_faxbot_monsterlist, get_current_tarnwick_version,
//                get_latest_tarnwick_version, tarnwick_log_time_interval,
//                can_read_state, parse_table_string, get_recipes, get_raw_charpane_text
//   "automate", "intercept"  set_state, get_state, submit_page, async_submit_page, get_api_itemid_info
//   "printer"    get_state, reset_fight_state, get_api_itemid_info
//   "process"    set_state, get_state, reset_fight_state, get_api_itemid_info
//   "whenever"   get_character_name, get_player_id, set_chat_state, get_chat_state
//
// get_player_id(name) gives the player's id, or "-1" when the lookup finds
// none; get_api_itemid_info(id) the game's item description as Lua values,
// nothing for an id that is not a number; tarnwick_debug_print(text) writes
// "tarnwick_debug_print: " + text to the Lua log.
#pragma once

#include <string>

#include "Lua/ScriptCall.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// Registers the level's functions as globals of the instance; they keep the
// ref of the request that set the instance up, also for later requests.
void register_script_functions(const RefType& ref, const std::string& level, LuaInstance& instance);

}  // namespace tarnwick
