// The game data and status functions scripts call, and the conversions of host
// values to Lua values.
//
//   raw (Lua/ScriptCall; each but tarnwick_log_time_interval writes one Lua-log
//   line with its name when it completes):
//     get_item_data_by_id(id), get_item_data_by_name(name)  the item's fields, or nothing
//     get_status_info(), get_inventory_counts()             from the session's status reply
//     get_semirare_encounters(), get_fallback_choicespoilers(),
//     get_pulverize_groups(), get_faxbot_monsterlist()      from the cache files under cache/data/
//     tarnwick_log_time_interval(name, f)                   f's results, f run as a timed section
//   typed, () -> text:
//     get_recipes (the recipes cache file as it is), get_raw_charpane_text,
//     can_read_state ("yes"/"no"), get_current_tarnwick_version, get_latest_tarnwick_version
//
// A missing cache file raises its file error; one that is not exactly the
// printed value it should hold raises InternalError "Error parsing file: " + path.
// The item tables are read once per session and kept in its itemDataCache,
// a failure to parse included.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Json.hpp"
#include "Qel/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

namespace tarnwick {

// The items of "cache/data/items" by id and by exact name; a later item wins a
// shared key. `failure` is set instead when the file did not parse.
struct ItemDataTables {
    std::map<Int, DataFields> byId;
    std::map<std::string, DataFields> byName;
    std::exception_ptr failure;
};

// Each pushes one value: null as nil, arrays as tables from index 1, objects as
// tables by member name (a null member leaves no entry), numbers as doubles.
void push_json_value(LuaState& state, const Json& value);
// A table 1..n of the texts.
void push_string_list(LuaState& state, const std::vector<std::string>& texts);
// A table from each first text to its second; a repeated key keeps the later value.
void push_string_pairs(LuaState& state, const std::vector<std::pair<std::string, std::string>>& pairs);

// The session's item tables, read on the first call; throws the kept failure.
[[nodiscard]] std::shared_ptr<const ItemDataTables> get_item_tables(const RefType& ref);

[[nodiscard]] Int get_item_data_by_id(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_item_data_by_name(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_status_info(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_inventory_counts(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_semirare_encounters(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_fallback_choicespoilers(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_pulverize_groups(const RefType& ref, LuaState& state);
[[nodiscard]] Int get_faxbot_monsterlist(const RefType& ref, LuaState& state);
// A script error inside f raises UserError with its message.
[[nodiscard]] Int tarnwick_log_time_interval(const RefType& ref, LuaState& state);

[[nodiscard]] std::string get_recipes(const RefType& ref);
[[nodiscard]] std::string get_raw_charpane_text(const RefType& ref);
[[nodiscard]] std::string can_read_state(const RefType& ref);
[[nodiscard]] std::string get_current_tarnwick_version();
[[nodiscard]] std::string get_latest_tarnwick_version();

}  // namespace tarnwick
