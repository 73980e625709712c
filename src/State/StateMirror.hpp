// The copy of the character's "character", "ascension" and "day" state kept in
// the game server's storage, as one JSON value (members in this order):
//
//   {"character": {"name": <name>, "state": <printed map>},
//    "ascension": {"ascension": "<a>", "state": <printed map>},
//    "day":       {"ascension-day": "<a>-<d>", "state": <printed map>},
//    "timestamp": {"turnsplayed": "<turns>"}}
//
// The name, a and d come from the "session" variables "character",
// "ascension number" and "day". A stored copy is taken over only when its turn
// count is not older than the current one, and then group by group as far as
// it belongs to the same character, ascension and day; a group taken over
// replaces its map whole. "request" and "session" variables are never mirrored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// Prints "new server settings timestamp: " + (turns, timestamp object).
[[nodiscard]] nlohmann::ordered_json makeStateJSON(const RefType& ref, std::int64_t turnsPlayed);

// Takes over what the stored copy allows into the loaded state and names it:
// ["Nothing"], ["account","skills"], [..., "ascension flags"] or
// [..., "ascension flags", "day flags"]. A failure changes nothing.
[[nodiscard]] std::vector<std::string> loadStateJSON(const RefType& ref, const nlohmann::ordered_json& stored,
                                                     std::int64_t currentTurnsPlayed);

// Rewrites the tables of "character", "ascension" and "day" (named from the
// current status) with the loaded maps in one transaction; returns once done.
void mirrorStateIntoDatabase(const RefType& ref);

}  // namespace tarnwick
