/*
 * Stores a text map as one printed value per file and parses it back, so the write and read sides
 * must agree on that printed form.
 */
#include "State/MapFiles.hpp"

#include <optional>

#include "Qel/Concurrent.hpp"
#include "Qel/Files.hpp"
#include "Qel/Platform.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

TextMap readMapFromFile(std::string_view f) {
    const std::string name(f);
    const auto content = readFileIfExists(getFilePath("state", name));
    if (!content) {
        printLine("State file " + name + " does not already exist.");
        return {};
    }
    std::string_view text = *content;
    // One final newline belongs to the file format; anything else after the map does not.
    if (!text.empty() && text.back() == '\n') {
        // Content ending in two newlines still has one left for the parser.
        text.remove_suffix(1);
    }
    // An empty file gets here as empty text and is parsed, unlike an absent file.
    auto map = parsePrinted<TextMap>(text);
    if (!map) {
        throw InternalError("Error parsing file: " + name);
    }
    return std::move(*map);
}

void writeMapToFile(std::string_view f, const TextMap& m) {
    write_file_via_temp(getFilePath("state", f), getDirectory("state"), printed(m));
}

}  // namespace tarnwick
