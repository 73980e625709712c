// Reading JSON texts from outside (the game's replies, stored settings, script
// values): nlohmann::ordered_json keeps the member order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tarnwick {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused: the library's ordered objects copy their
// members when they grow, and a copy recurses once per level, so a text nested
// deeply enough would exhaust the stack while being parsed.
inline constexpr int maxJsonDepth = 512;

// The value, or absent when the text is not exactly one JSON value (or nests too deeply).
[[nodiscard]] std::optional<Json> parseJson(std::string_view text);

}  // namespace tarnwick
