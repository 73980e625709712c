// The character's state variables: named texts in five state types. Every
// variable lives in the session's loaded state; all types but "request" are
// also kept in a table of the character's state database.
//
//   type         table
//   "request"    none (memory only, emptied by each load from the database)
//   "session"    "session_<a>_<d>_<session key>"
//   "character"  "character"
//   "ascension"  "ascension_<a>"
//   "day"        "day_<a>_<d>"
//
// a and d are the ascension number and its day from the character's status.
// setState / unsetState change memory at once and queue their statement
// without waiting; getState reads memory only. The state_sql functions are
// every statement issued on a state table (run on the database's worker).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Qel/UtilTypes.hpp"

struct sqlite3;

namespace tarnwick {

// The table of a type; reads the character's status first for every type.
// "request" and unknown types throw InternalError "Invalid state table type: " + type.
[[nodiscard]] std::string stateTableName(const RefType& ref, std::string_view type);

void setState(const RefType& ref, std::string_view type, const std::string& name, const std::string& value);
void unsetState(const RefType& ref, std::string_view type, const std::string& name);
[[nodiscard]] std::optional<std::string> getState(const RefType& ref, std::string_view type,
                                                  const std::string& name);
// Unsets every "day" variable whose name begins with "fight.".
void uglyhack_resetFightState(const RefType& ref);

// The map of a type in StateMaps; an unknown type throws InternalError
// "Invalid state table type: " + type.
[[nodiscard]] StateMap& stateMapOf(StateMaps& maps, std::string_view type);
[[nodiscard]] const StateMap& stateMapOf(const StateMaps& maps, std::string_view type);
// Whether the loaded session map holds the variable (looked up in place);
// throws as loadedStateOf does when no state is loaded.
[[nodiscard]] bool sessionStateHas(const RefType& ref, const std::string& name);

// The request's session key; throws InternalError when its Cookie header holds
// no single session id.
[[nodiscard]] std::string requestSessionKey(const RefType& ref);

// The loaded state of the ref (through stateRef); throws InternalError when
// the ref's state is not valid or no state is loaded.
[[nodiscard]] std::pair<StateKey, StateMaps> loadedStateOf(const RefType& ref);
// Applies change to the loaded maps as one atomic update of the cell (the key
// stays); a failure, also inside change, leaves the cell as it was.
void modifyLoadedMaps(const RefType& ref, const std::function<void(StateMaps&)>& change);

namespace state_sql {

// "CREATE TABLE IF NOT EXISTS <t>(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
void create(sqlite3* db, const std::string& table);
void upsert(sqlite3* db, const std::string& table, const std::string& name, const std::string& value);
void deleteOne(sqlite3* db, const std::string& table, const std::string& name);
void deleteAll(sqlite3* db, const std::string& table);
// The rows of "SELECT name, value FROM <t>;" as a map; a row that is not two
// present texts throws InternalError "Error loading state from database".
[[nodiscard]] StateMap read(sqlite3* db, const std::string& table);

}  // namespace state_sql

}  // namespace tarnwick
