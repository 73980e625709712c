// Loading the character's state from the state database. Before a page request
// is handled, the session's loaded state is made to belong to the request's key
// (character name, ascension number, day of the ascension, session key): when
// it already does nothing happens; otherwise the key's state tables are read
// on the state database's worker and replace it, and the session's cached Lua
// instances are dropped. A new session table without a "character" variable
// gives the session map built from the status (character, pwd, ascension
// number, day) instead.
#pragma once

#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The request's key, from the character's status and the Cookie header.
[[nodiscard]] StateKey getStateKey(const RefType& ref);

// Any failure is raised to the caller and leaves the loaded state and the Lua
// instance cache as they were.
void loadStateFromDb(const RefType& ref);

}  // namespace tarnwick
