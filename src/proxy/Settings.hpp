// The character's state kept in the player's storage on the game server
// ("/actionbar.php"), a JSON object of which the proxy owns the member
// "tarnwick state" and keeps every other member as the game wrote it.
//
//   loadSettingsFromServer(ref)  the first stored member taken over into the
//                                state (as far as it is not older than the
//                                character's turns) and mirrored into the state
//                                database; the printed list of what was taken
//                                over, absent when the storage holds no such member
//   storeSettingsOnServer(ref)   the value of the first such member replaced by
//                                the one made from the loaded state (a new last
//                                member when there is none), every other byte of
//                                the game's text kept; the JSON text stored
//
// A storage reply that is not a JSON object fails either operation before it
// changes anything; fetch failures (not logged in, another page) propagate.
#pragma once

#include <optional>
#include <string>

#include "Qel/UtilTypes.hpp"

namespace tarnwick {

[[nodiscard]] std::optional<std::string> loadSettingsFromServer(const RefType& ref);
[[nodiscard]] std::string storeSettingsOnServer(const RefType& ref);

}  // namespace tarnwick
