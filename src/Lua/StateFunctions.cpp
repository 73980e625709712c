/*
 * Reads and writes the variables scripts keep, in two separate stores: the loaded state, divided
 * into sets, and a map file per character. A read or write of a state variable first checks that a
 * state is available, then that the set allows it, and only then translates set and name to where
 * the variable lives. The chat functions derive a file name from the character's name instead, and
 * a write holds that file's lock from reading the map to writing it back. Turning a printed pair
 * list into Lua source touches neither store.
 */
#include "Lua/StateFunctions.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Qel/Api.hpp"
#include "Qel/Concurrent.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "State/MapFiles.hpp"
#include "State/StateStore.hpp"

namespace tarnwick {

namespace {

// "character" is read-only because it is missing from the second list. "fight" is in neither,
// being no state type of its own, so the getter and setter admit it separately.
constexpr std::array<std::string_view, 4> readableSets = {"character", "ascension", "day", "session"};
constexpr std::array<std::string_view, 3> writableSets = {"session", "day", "ascension"};

bool isOneOf(const auto& sets, const std::string& set) { return std::ranges::find(sets, set) != sets.end(); }

// (state type, variable name) of a script's state set and name.
std::pair<std::string, std::string> stateTarget(const std::string& set, const std::string& name) {
    // Fight variable "round" becomes day variable "fight.round", so a script that asks set "day"
    // for "fight.round" reaches the same value.
    if (set == "fight") {
        return {"day", "fight." + name};
    }
    return {set, name};
}

void requireState(const RefType& ref, std::string_view verb, const std::string& name) {
    if (!stateAvailable(ref)) {
        throw UserError("Error: Trying to " + std::string(verb) + " state \"" + name + "\" before state is available.");
    }
}

std::string chatStateFile(const RefType& ref) {
    return "chat-" + characterFileNamePart(get_character_name(ref), "chat state file name") + ".state";
}

// One lock per chat state file for the life of the process.
std::mutex& chatFileLock(const std::string& file) {
    static std::mutex registry;
    static std::map<std::string, std::mutex> locks;
    const std::lock_guard lock(registry);
    // The registry lock covers only this lookup, which creates the mutex on first use. Map nodes
    // never move, so the reference stays valid after the registry is released and other files are
    // added.
    return locks[file];
}

// A Lua string literal that loads back to exactly these bytes. Lua 5.1 knows
// none of the printed form's named escapes nor its empty escape, so every byte
// other than printable ASCII, the backslash and the double quote is written as
// a decimal escape of three digits, which no following digit can extend.
std::string luaStringLiteral(std::string_view bytes) {
    std::string literal = "\"";
    for (const char c : bytes) {
        // Plain char may be signed; without the cast, bytes from 128 up would be negative and give
        // wrong digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte <= 126 && byte != '\\' && byte != '"') {
            literal += c;
        } else {
            literal += '\\';
            // Byte 10 gives 0, 1, 0, so a newline followed by "1" is written \0101 and reads back
            // as those two bytes.
            literal += static_cast<char>('0' + byte / 100);
            literal += static_cast<char>('0' + byte / 10 % 10);
            literal += static_cast<char>('0' + byte % 10);
        }
    }
    literal += '"';
    return literal;
}

}  // namespace

std::string get_state(const RefType& ref, const std::string& set, const std::string& name) {
    requireState(ref, "get", name);
    if (set != "fight" && !isOneOf(readableSets, set)) {
        throw UserError("cannot read stateset " + printed(set));
    }
    const auto [type, variable] = stateTarget(set, name);
    return getState(ref, type, variable).value_or("");
}

void set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    requireState(ref, "set", name);
    if (set != "fight" && !isOneOf(writableSets, set)) {
        throw UserError("cannot write to stateset " + printed(set));
    }
    const auto [type, variable] = stateTarget(set, name);
    if (value.empty()) {
        unsetState(ref, type, variable);
    } else {
        setState(ref, type, variable, value);
    }
}

void reset_fight_state(const RefType& ref) { uglyhack_resetFightState(ref); }

std::string get_character_name(const RefType& ref) { return getApiInfo(ref).characterName(); }

std::string get_chat_state(const RefType& ref, const std::string& key) {
    const TextMap map = readMapFromFile(chatStateFile(ref));
    const auto entry = map.find(key);
    return entry == map.end() ? std::string() : entry->second;
}

void set_chat_state(const RefType& ref, const std::string& key, const std::string& value) {
    // The name may need a status query, so it is settled before the lock is taken.
    const std::string file = chatStateFile(ref);
    const std::lock_guard lock(chatFileLock(file));
    TextMap map = readMapFromFile(file);
    map.insert_or_assign(key, value);
    writeMapToFile(file, map);
}

std::string parse_table_string(const std::string& text) {
    const auto pairs = parsePrinted<std::vector<std::pair<std::string, std::string>>>(text);
    if (!pairs) {
        printLine("parse_table_string error: " + printed(text));
        return "";
    }
    std::string entries;
    std::size_t i = 0;
    for (const auto& [key, value] : *pairs) {
        if (i > 0) {
            entries += ", ";
        }
        // Numbering starts at 1 and follows list order, so repeated keys stay separate entries.
        entries += "[" + std::to_string(++i) + "] = { key = " + luaStringLiteral(key) +
                   ", value = " + luaStringLiteral(value) + " }";
    }
    return "return { " + entries + " }";
}

}  // namespace tarnwick
