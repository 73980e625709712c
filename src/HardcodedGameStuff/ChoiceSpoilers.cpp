/*
 * Cuts the advOptions section out of a user script and turns each line holding one choice with a
 * readable, non-empty option list into a record.
 */
#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

std::vector<DataFields> parse_choice_spoilers(std::string_view text) {
    std::vector<DataFields> choices;
    for (const std::string& line : lines_between(data_lines(text), "var advOptions", "};")) {
        // A line with 12:["a","b"], gives the captures 12 and ["a","b"]. Lines without this shape
        // are skipped, but two matches on one line end the parse.
        const auto matches = matchGroups("([0-9]+):(\\[.*\\]),", line);
        if (matches.size() > 1) {
            throw InternalError("Error parsing choice spoiler data");
        }
        if (matches.empty()) {
            continue;
        }
        const auto options = read_as<std::vector<std::string>>(matches.front()[1]);
        if (!options || options->empty()) {
            continue;
        }
        choices.push_back({{"choice number", matches.front()[0]}, {"spoilers", printed(*options)}});
    }
    return choices;
}

}  // namespace tarnwick
