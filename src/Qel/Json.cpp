#include "Qel/Json.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {

bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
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

// See json_detail::readPlainJson. Each reader returns false when it gives up.
class PlainJsonReader {
public:
    explicit PlainJsonReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Json> read() {
        skipBlanks();
        Json value;
        if (!readValue(value, 0)) {
            return std::nullopt;
        }
        skipBlanks();
        if (at_ != end_) {
            return std::nullopt;
        }
        return value;
    }

private:
    void skipBlanks() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
            ++at_;
        }
    }

    [[nodiscard]] bool take(char c) {
        if (at_ != end_ && *at_ == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool readValue(Json& out, int depth) {
        if (at_ == end_ || depth > maxJsonDepth) {
            return false;
        }
        switch (*at_) {
            case '{':
                return readObject(out, depth + 1);
            case '[':
                return readArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!readString(text)) {
                    return false;
                }
                out = std::move(text);
                return true;
            }
            case 't':
                return readLiteral("true", out, Json(true));
            case 'f':
                return readLiteral("false", out, Json(false));
            case 'n':
                return readLiteral("null", out, Json(nullptr));
            default:
                return readNumber(out);
        }
    }

    bool readLiteral(std::string_view word, Json& out, Json value) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        out = std::move(value);
        return true;
    }

    bool readString(std::string& out) {
        ++at_;  // the opening quote
        const char* const start = at_;
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out.assign(start, at_);
                ++at_;
                return true;
            }
            if (c < 0x20 || c == '\\' || c >= 0x80) {
                return false;
            }
            ++at_;
        }
        return false;
    }

    bool readNumber(Json& out) {
        const bool negative = take('-');
        const char* const digits = at_;
        std::uint64_t value = 0;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(*at_ - '0');
            ++at_;
        }
        const auto count = at_ - digits;
        if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) {
            return false;
        }
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) {
            return false;
        }
        if (negative) {
            out = -static_cast<std::int64_t>(value);
        } else {
            out = value;
        }
        return true;
    }

    // The items of an array or the members of an object, up to `close`, each
    // read by readItem after its blanks.
    template <class ReadItem>
    bool readList(char close, ReadItem readItem) {
        ++at_;  // the opening bracket
        skipBlanks();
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

    bool readArray(Json& out, int depth) {
        Json::array_t items;
        const bool read = readList(']', [&] {
            Json item;
            if (!readValue(item, depth)) {
                return false;
            }
            items.push_back(std::move(item));
            return true;
        });
        if (!read) {
            return false;
        }
        out = Json::array();
        out.get_ref<Json::array_t&>() = std::move(items);
        return true;
    }

    bool readObject(Json& out, int depth) {
        std::vector<std::pair<std::string, Json>> members;
        const bool read = readList('}', [&] {
            std::pair<std::string, Json> member;
            if (at_ == end_ || *at_ != '"' || !readString(member.first)) {
                return false;
            }
            skipBlanks();
            if (!take(':')) {
                return false;
            }
            skipBlanks();
            if (!readValue(member.second, depth)) {
                return false;
            }
            members.push_back(std::move(member));
            return true;
        });
        if (!read) {
            return false;
        }
        out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        // Room for every member at once: the library's object copies its members whenever it grows.
        object.reserve(members.size());
        for (auto& [key, value] : members) {
            const auto same = std::find_if(object.begin(), object.end(),
                                           [&key = key](const auto& member) { return member.first == key; });
            if (same != object.end()) {
                same->second = std::move(value);
            } else {
                object.emplace_back(std::move(key), std::move(value));
            }
        }
        return true;
    }

    const char* at_;
    const char* const end_;
};

}  // namespace

namespace json_detail {

std::optional<Json> readPlainJson(std::string_view text) { return PlainJsonReader(text).read(); }

}  // namespace json_detail

std::optional<Json> parseJson(std::string_view text) {
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    if (std::optional<Json> plain = json_detail::readPlainJson(text)) {
        return plain;
    }
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return std::optional<Json>(std::move(value));
}

}  // namespace tarnwick
