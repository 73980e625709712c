// Small text-to-text maps kept one per file in the "state" directory of the
// data directory, as the printed form of the map and a newline. A file is only
// ever replaced whole (through a temporary file and a rename).
//
//   readMapFromFile(f)      the map in file f; the empty map (and the line
//                           "State file " + f + " does not already exist.") when
//                           there is none; InternalError "Error parsing file: " + f
//                           when the content is not exactly one printed map
//   writeMapToFile(f, m)    replaces file f by the printed form of m
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarnwick {

using TextMap = std::map<std::string, std::string>;

[[nodiscard]] TextMap readMapFromFile(std::string_view f);
void writeMapToFile(std::string_view f, const TextMap& m);

}  // namespace tarnwick
