// Readers of the game status stored with every page load: the "status" object
// of a stored status reply and its text and number members.
//
//   get_status_object(text)    the "status" member of the JSON object in text;
//                              throws InternalError unless both are objects
//   get_status_members(text, keys)
//                              the same object with only the given members,
//                              read without building the rest of the reply;
//                              fails as get_status_object does
//   get_json_string(key, obj)  the text of a string member; throws otherwise
//   get_json_number(key, obj)  absent for a missing, boolean, array or object
//                              member; a number rounded to the nearest integer
//                              (halves to even); null is 0; a string is read by
//                              the strict integer parse and throws when it is
//                              not one. A value outside 64 bits throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "Qel/Json.hpp"

namespace tarnwick {

[[nodiscard]] Json get_status_object(std::string_view columnText);
[[nodiscard]] Json get_status_members(std::string_view columnText, std::span<const std::string_view> keys);
[[nodiscard]] std::string get_json_string(std::string_view key, const Json& object);
[[nodiscard]] std::optional<std::int64_t> get_json_number(std::string_view key, const Json& object);

}  // namespace tarnwick
