/*
 * Turns JSON text into documents in two stages: a small forward-only reader takes the plain
 * subset, and a text it gives up on goes to the library's parser. parseJson checks the nesting
 * before either stage runs. The same reader template also runs in a checking mode that builds
 * nothing, which is how an object is recognised and how the texts of its members are found. The
 * member functions share one cursor into the caller's text, so a reader serves for one pass, and
 * the views it hands out live only as long as that text.
 */
#include "Qel/Json.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {

// Counts open brackets outside strings, without checking that the kinds match. Brackets inside a
// string do not count: {"a":"[["} reaches depth 1.
bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so the inner quote of "\"" does not
            // end the string, while in "\\" the second backslash clears the flag and the next
            // quote ends it.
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
            // 512 open brackets pass; the 513th ends the scan.
            if (++depth > maxJsonDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket with nothing open is ignored here, so the depth stays at 0 or
            // above and the parser is left to refuse the text.
            --depth;
        }
    }
    // True says only that the text is not too deep; it may still be malformed.
    return true;
}

// What the reader builds when it only checks a text: nothing.
struct NoValue {
    template <class T>
    NoValue& operator=(T&& /*value*/) {
        return *this;
    }
};

// Adds a member as the library's object keeps it: a repeated name keeps its
// first place and takes the last value.
template <class Members, class Name, class Value>
void putMember(Members& members, Name&& name, Value&& value) {
    // A linear search, so filling an object costs time in the square of its member count.
    // {"a":1,"b":2,"a":3} ends as a:3, b:2.
    const auto same =
        std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == name; });
    if (same != members.end()) {
        same->second = std::forward<Value>(value);
    } else {
        members.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
    }
}

// See json_detail::readPlainJson. With Build it builds the document; without
// it, it only checks the text (and finds where values end). Each reader
// returns false when it gives up.
template <bool Build>
class PlainJsonReader {
public:
    using Value = std::conditional_t<Build, Json, NoValue>;

    // Keeps pointers into the text and no copy of it, so the text must outlive the reader.
    explicit PlainJsonReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Value> read() {
        skipBlanks();
        Value value;
        if (!readValue(value, 0)) {
            return std::nullopt;
        }
        skipBlanks();
        // Something other than blanks after the value, as in "1 2", makes the whole text absent
        // rather than yielding the first value.
        if (at_ != end_) {
            return std::nullopt;
        }
        return value;
    }

    // In the text of one object: each member's name and the text of its value,
    // a repeated name once, in its first place, with its last value (as the
    // document keeps them).
    std::optional<json_detail::PlainMembers> memberTexts() {
        json_detail::PlainMembers members;
        skipBlanks();
        // The members are read at depth 1 because the object itself is the first level; the
        // nesting limit is then the same as in read().
        const bool read = at_ != end_ && *at_ == '{' && readList('}', [&] {
            std::string_view name;
            Value value;
            const char* valueAt = nullptr;
            if (!readMember(name, value, 1, valueAt)) {
                return false;
            }
            // The value has just been read, so the cursor stands right behind its last character:
            // {"a": [1, 2] } gives the text "[1, 2]" with no blanks around it.
            putMember(members, name, std::string_view(valueAt, static_cast<std::size_t>(at_ - valueAt)));
            return true;
        });
        return read ? std::optional(std::move(members)) : std::nullopt;
    }

private:
    void skipBlanks() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
            ++at_;
        }
    }

    // Moves the cursor only on a match, so callers can test one character after another at the
    // same place.
    [[nodiscard]] bool take(char c) {
        if (at_ != end_ && *at_ == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // `depth`: the arrays and objects around the value. One more than
    // maxJsonDepth is refused, as parseJson's nesting check refuses it.
    bool readValue(Value& out, int depth) {
        if (at_ == end_) {
            return false;
        }
        // The first character alone decides the kind of value; the reader chosen then checks the
        // rest.
        switch (*at_) {
            case '{':
                // With 511 levels around it an object may still open as the 512th; with 512 around
                // it, it is refused.
                return depth < maxJsonDepth && readObject(out, depth + 1);
            case '[':
                return depth < maxJsonDepth && readArray(out, depth + 1);
            case '"': {
                std::string_view text;
                if (!readString(text)) {
                    return false;
                }
                if constexpr (Build) {
                    out = std::string(text);
                }
                return true;
            }
            case 't':
                return readLiteral("true", out, true);
            case 'f':
                return readLiteral("false", out, false);
            case 'n':
                return readLiteral("null", out, nullptr);
            default:
                // Anything else lands here, a stray letter included, and the number reader refuses
                // it for having no digits.
                return readNumber(out);
        }
    }

    template <class Literal>
    bool readLiteral(std::string_view word, Value& out, Literal value) {
        // The length is compared first so that the view stays inside the text when it ends early,
        // as in "tr".
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        if constexpr (Build) {
            out = Json(value);
        }
        return true;
    }

    // Expects the cursor on the opening quote, which it skips unchecked. The view covers the
    // characters between the quotes and points into the input.
    bool readString(std::string_view& out) {
        ++at_;  // the opening quote
        const char* const start = at_;
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(at_ - start));
                ++at_;
                return true;
            }
            // Escapes, control characters and bytes beyond ASCII end the plain reading, so the
            // bytes in the view are already the string's value and need no decoding.
            if (c < 0x20 || c == '\\' || c >= 0x80) {
                return false;
            }
            ++at_;
        }
        return false;
    }

    bool readNumber(Value& out) {
        const bool negative = take('-');
        const char* const digits = at_;
        std::uint64_t value = 0;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
            // A very long run of digits may wrap around here; the count test below then discards
            // the value.
            value = value * 10 + static_cast<std::uint64_t>(*at_ - '0');
            ++at_;
        }
        const auto count = at_ - digits;
        // Eighteen digits are at most 999999999999999999, which fits a signed 64-bit integer, so
        // the negation below cannot overflow. "-", "007" and "-0" are given up, while "0" passes.
        if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) {
            return false;
        }
        // Without this test "1.5" would be read as 1 with the cursor left on the point.
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) {
            return false;
        }
        if constexpr (Build) {
            if (negative) {
                out = -static_cast<std::int64_t>(value);
            } else {
                out = value;
            }
        }
        return true;
    }

    // The items of an array or the members of an object, up to `close`, each
    // read by readItem after its blanks.
    template <class ReadItem>
    bool readList(char close, ReadItem readItem) {
        // Expects the cursor on the opening bracket, which the caller has already seen.
        ++at_;  // the opening bracket
        skipBlanks();
        // The empty list is settled before the loop. Inside the loop a comma must be followed by
        // another item, so "[1,]" is refused.
        if (take(close)) {
            return true;
        }
        for (;;) {
            skipBlanks();
            if (!readItem()) {
                return false;
            }
            skipBlanks();
            if (take(close)) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    bool readArray(Value& out, int depth) {
        std::conditional_t<Build, Json::array_t, NoValue> items;
        const bool read = readList(']', [&] {
            Value item;
            if (!readValue(item, depth)) {
                return false;
            }
            if constexpr (Build) {
                items.push_back(std::move(item));
            }
            return true;
        });
        if (!read) {
            return false;
        }
        if constexpr (Build) {
            out = Json::array();
            out.template get_ref<Json::array_t&>() = std::move(items);
        }
        return true;
    }

    // One member, name, colon and value, its value's text starting at `valueAt`.
    bool readMember(std::string_view& name, Value& value, int depth, const char*& valueAt) {
        // The quote is tested here because readString skips its first character without looking.
        if (at_ == end_ || *at_ != '"' || !readString(name)) {
            return false;
        }
        skipBlanks();
        if (!take(':')) {
            return false;
        }
        skipBlanks();
        // Set after the blanks, so that the value's text begins with its first character.
        valueAt = at_;
        return readValue(value, depth);
    }

    bool readObject(Value& out, int depth) {
        std::conditional_t<Build, std::vector<std::pair<std::string, Json>>, NoValue> members;
        const bool read = readList('}', [&] {
            std::string_view name;
            Value value;
            const char* valueAt = nullptr;
            if (!readMember(name, value, depth, valueAt)) {
                return false;
            }
            if constexpr (Build) {
                // Members are gathered in the order of the text, repeated names included, and
                // merged once their number is known.
                members.emplace_back(std::string(name), std::move(value));
            }
            return true;
        });
        if (!read) {
            return false;
        }
        if constexpr (Build) {
            out = Json::object();
            auto& object = out.template get_ref<Json::object_t&>();
            // Room for every member at once: the library's object copies its members whenever it grows.
            object.reserve(members.size());
            for (auto& [key, value] : members) {
                putMember(object, std::move(key), std::move(value));
            }
        }
        return true;
    }

    // The next character to read. It is compared with end_ before it is read, as the text need not
    // end in a zero byte.
    const char* at_;
    const char* const end_;
};

}  // namespace

namespace json_detail {

std::optional<Json> readPlainJson(std::string_view text) { return PlainJsonReader<true>(text).read(); }

bool isPlainJsonObject(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    // An array or a bare value is refused at its first character, without reading the rest.
    return first != std::string_view::npos && text[first] == '{' && PlainJsonReader<false>(text).read().has_value();
}

std::optional<PlainMembers> plainMembers(std::string_view objectText) {
    return PlainJsonReader<false>(objectText).memberTexts();
}

std::optional<std::string_view> plainMemberText(const PlainMembers& members, std::string_view key) {
    // Names in the list are unique, so the first match is the only one.
    const auto member =
        std::find_if(members.begin(), members.end(), [&](const auto& each) { return each.first == key; });
    return member == members.end() ? std::nullopt : std::optional(member->second);
}

std::optional<std::string_view> plainMemberText(std::string_view objectText, std::string_view key) {
    // Reads the whole object at each call; for several keys of one text, call plainMembers once
    // and use the other overload.
    const std::optional<PlainMembers> members = plainMembers(objectText);
    return members ? plainMemberText(*members, key) : std::nullopt;
}

}  // namespace json_detail

std::optional<Json> parseJson(std::string_view text) {
    // Must come before the library's parser, which has no such limit of its own. The plain reader
    // also counts depth itself.
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    // Absent here means malformed or merely not plain; the library decides which.
    if (std::optional<Json> plain = json_detail::readPlainJson(text)) {
        return plain;
    }
    // The last argument turns exceptions off, so a malformed text comes back as a discarded value,
    // tested next.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return std::optional<Json>(std::move(value));
}

}  // namespace tarnwick
