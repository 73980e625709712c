// Reading JSON texts from outside (the game's replies, stored settings, script
// values): nlohmann::ordered_json keeps the member order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused: the library's ordered objects copy their
// members when they grow, and a copy recurses once per level, so a text nested
// deeply enough would exhaust the stack while being parsed.
inline constexpr int maxJsonDepth = 512;

// The value, or absent when the text is not exactly one JSON value (or nests too deeply).
[[nodiscard]] std::optional<Json> parseJson(std::string_view text);

namespace json_detail {

// The fast reading of the plain JSON the game sends: objects, arrays, ASCII
// strings without escapes, whole numbers of up to 18 digits, true, false and
// null. It builds the document the library's parser builds (numbers without a
// sign unsigned, others signed; a repeated member keeps its first place and
// its last value) and gives up, absent, on anything else, which parseJson then
// leaves to the library.
[[nodiscard]] std::optional<Json> readPlainJson(std::string_view text);

// Whether the text is plain JSON (as readPlainJson reads it) and an object.
[[nodiscard]] bool isPlainJsonObject(std::string_view text);

// The members of a plain JSON object's text: (name, text of the value), each
// name once, in its first place, with the text of its last value, as the
// document keeps them. Absent when the text is no plain object.
using PlainMembers = std::vector<std::pair<std::string_view, std::string_view>>;
[[nodiscard]] std::optional<PlainMembers> plainMembers(std::string_view objectText);

// The text of the value of the member named `key` (of its last value when the
// key repeats); absent when there is no such member (or no plain object).
[[nodiscard]] std::optional<std::string_view> plainMemberText(const PlainMembers& members, std::string_view key);
[[nodiscard]] std::optional<std::string_view> plainMemberText(std::string_view objectText, std::string_view key);

}  // namespace json_detail

}  // namespace tarnwick
