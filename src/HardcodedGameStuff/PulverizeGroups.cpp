/*
 * Builds the named item groups from three sections of a user script: item-to-group numbers, the
 * group names, and a separate list of worthless items. A group's number is its position in the
 * list of names, counted from 0, and this links the first two sections. The third is added to the
 * group named Worthless.
 */
#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// Joins without line feeds, so that a pattern can match an entry broken over two lines.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    return text;
}

// Throws instead of skipping, so a number that cannot be read ends the parse and no item is
// silently lost.
std::int64_t wholeNumber(const std::string& digits) {
    if (const auto number = read_as<std::int64_t>(digits)) {
        return *number;
    }
    throw InternalError("Error parsing pulverize data: " + digits + " is not a whole number");
}

struct Membership {
    std::int64_t item;
    std::int64_t group;
};

std::vector<Membership> groupMemberships(const std::vector<std::string>& lines) {
    std::vector<Membership> memberships;
    for (const auto& entry : matchGroups("([0-9]+:\\[[0-9,]+\\])", joined(lines_between(lines, "var groupList", "}\\);")))) {
        // Only the first group of an item counts: 12:[3,4] gives item 12 and group 3. An entry
        // such as 12:[,3] passes the outer pattern but not this one, and throws.
        const auto parts = matchGroups("([0-9]+):\\[([0-9]+)", entry.front());
        if (parts.size() != 1) {
            throw InternalError("Error parsing pulverize data");
        }
        memberships.push_back({wholeNumber(parts.front()[0]), wholeNumber(parts.front()[1])});
    }
    return memberships;
}

std::vector<std::string> groupNames(const std::vector<std::string>& lines) {
    // Points into lines, which outlives this vector.
    std::vector<const std::string*> found;
    for (const auto& line : lines) {
        if (regexMatches("var groupNames", line)) {
            found.push_back(&line);
        }
    }
    if (found.size() != 1) {
        throw InternalError("Error parsing pulverize group names: " + std::to_string(found.size()) +
                            " lines with var groupNames, expected one");
    }
    std::vector<std::string> names;
    for (const auto& match : matchGroups("\"([^\"]+)\"", *found.front())) {
        names.push_back(match.front());
    }
    return names;
}

}  // namespace

std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view text) {
    const std::vector<std::string> lines = data_lines(text);
    const auto worthless = matchGroups("([0-9]+):1", joined(lines_between(lines, "var worthless", "}\\);")));
    const std::vector<Membership> memberships = groupMemberships(lines);
    const std::vector<std::string> names = groupNames(lines);
    std::vector<PulverizeGroup> groups;
    for (std::size_t number = 0; number < names.size(); ++number) {
        PulverizeGroup group{names[number], {}};
        for (const auto& membership : memberships) {
            // Items keep their order in the script. A membership whose number has no name ends up
            // in no group.
            if (membership.group == static_cast<std::int64_t>(number)) {
                group.second.push_back(membership.item);
            }
        }
        if (group.first == "Worthless") {
            for (const auto& match : worthless) {
                // These follow the group's regular members, with no check for duplicates.
                group.second.push_back(wholeNumber(match.front()));
            }
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace tarnwick
