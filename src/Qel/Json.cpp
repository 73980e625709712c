/*
 * Screens a text's bracket depth in one pass without recursion, and only then hands it to the JSON
 * library, whose parse errors come back as an absent value instead of an exception.
 */
#include "Qel/Json.hpp"

namespace tarnwick {

namespace {

bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside a string do not count, and an escaped quote does not end it: "[\"[" adds
        // no depth.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxJsonDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return std::optional<Json>(std::move(value));
}

}  // namespace tarnwick
