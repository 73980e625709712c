// The state functions scripts call (typed host functions; a failure reaches
// the script as a Lua error with its printed text):
//
//   get_state(set, name), set_state(set, name, value)   the loaded state's variables;
//       sets "character" (read only), "ascension", "day", "session", and "fight",
//       whose variable n is the "day" variable "fight." + n; an empty value unsets
//   reset_fight_state()                                 unsets every fight variable
//   get_character_name()                                from the character's status
//   get_chat_state(key), set_chat_state(key, value)     the character's chat store,
//       the map file "chat-" + name + ".state"; "" for an absent key
//   parse_table_string(text)                            Lua source of the printed pair list
//
// Updates of one chat state file are serialized in the process, so concurrent
// chat scripts do not lose each other's values.
#pragma once

#include <string>

#include "Qel/UtilTypes.hpp"

namespace tarnwick {

[[nodiscard]] std::string get_state(const RefType& ref, const std::string& set, const std::string& name);
void set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
void reset_fight_state(const RefType& ref);

[[nodiscard]] std::string get_character_name(const RefType& ref);
[[nodiscard]] std::string get_chat_state(const RefType& ref, const std::string& key);
void set_chat_state(const RefType& ref, const std::string& key, const std::string& value);

// "return { [1] = { key = "a", value = "1" }, ... }" with keys and values as
// Lua literals that load back to their exact bytes: printable ASCII but the
// backslash and the double quote as itself, every other byte as a three-digit
// decimal escape (\233, \034). A text that is not exactly one printed list
// of text pairs prints "parse_table_string error: " + the printed text and
// gives "".
[[nodiscard]] std::string parse_table_string(const std::string& text);

}  // namespace tarnwick
