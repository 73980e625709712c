// Two page readers beside the JSON interface, both on the session's connection
// channel without a new status epoch: the player lookup by name (the chat's
// "/whois" command) and the character pane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The player's id when the "/whois" answer links exactly one profile; absent
// when it links none or several.
[[nodiscard]] std::optional<std::int64_t> lookupPlayerIdByName(const std::string& name, const RefType& ref);

// The text of "/charpane.php".
[[nodiscard]] std::string fetchCharpane(const RefType& ref);

}  // namespace tarnwick
