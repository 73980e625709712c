#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

std::vector<std::string> parse_semirares(std::string_view text) {
    std::vector<std::string> names;
    for (const std::string& line : data_lines(text)) {
        // The brace is escaped: a leading "{" is no valid POSIX extended expression.
        const auto matches = matchGroups("\\{ *\"(.*)\", *SEMIRARE *}", line);
        if (matches.size() > 1) {
            throw InternalError("Error parsing semirare data");
        }
        if (matches.size() == 1) {
            names.push_back(matches.front().front());
        }
    }
    return names;
}

}  // namespace tarnwick
