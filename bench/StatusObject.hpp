// The status reply the benchmarks' game serves: a 2 KB object, the status
// fields as the game sends them (numbers as strings) and an inventory.
#pragma once

#include <string>

namespace tarnwick::bench {

inline std::string statusObject() {
    std::string inventory;
    for (int item = 1; inventory.size() < 1'500; ++item) {
        inventory += (inventory.empty() ? "\"" : ",\"") + std::to_string(item) + "\":\"" + std::to_string(item % 7 + 1) +
                     "\"";
    }
    return "{\"status\":{\"name\":\"Wanderer\",\"playerid\":\"1001\",\"pwd\":\"0123456789abcdef0123456789abcdef\","
           "\"ascensions\":\"12\",\"daysthisrun\":\"3\",\"turnsplayed\":\"1234\",\"turnsthisrun\":\"100\","
           "\"adventures\":\"137\",\"rawmuscle\":\"500\",\"rawmysticality\":\"400\",\"rawmoxie\":\"300\"},"
           "\"inventory\":{" +
           inventory + "}}";
}

}  // namespace tarnwick::bench
