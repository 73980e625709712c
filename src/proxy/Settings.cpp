#include "proxy/Settings.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Qel/Api.hpp"
#include "Qel/Http.hpp"
#include "Qel/Json.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"
#include "State/StateMirror.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view storagePath = "/actionbar.php";
constexpr std::string_view stateMember = "tarnwick state";

[[nodiscard]] std::string storageReadUrl() {
    return std::string(storagePath) + "?action=fetch&for=tarnwick+" + std::string(versionString) +
           "+by+Ostrel&format=json";
}

[[nodiscard]] Json parseStorageObject(std::string_view text) {
    std::optional<Json> storage = parseJson(text);
    // Valid JSON such as [] or 3 is refused too, since the callers find and erase members by key.
    if (!storage || !storage->is_object()) {
        throw InternalError("Error parsing settings stored on server: not a JSON object");
    }
    return std::move(*storage);
}

// Where the state member is in the storage text, which the game wrote and which
// is kept byte for byte: duplicate members, long numbers and the game's
// spelling of its values survive a store, since only the bytes of the state
// member's value are ever replaced.
struct StateMemberPlace {
    // The value of the first member named stateMember, [begin, end).
    std::optional<std::pair<std::size_t, std::size_t>> value;
    // Where a new last member goes: after the last member's value, or after '{'.
    std::size_t membersEnd = 0;
    bool hasMembers = false;
};

// Steps over the tokens of a text that parseJson has accepted as one object.
class StorageScanner {
public:
    explicit StorageScanner(std::string_view text) : text_(text) {}

    [[nodiscard]] StateMemberPlace stateMemberPlace() {
        StateMemberPlace place;
        if (text_.starts_with("\xEF\xBB\xBF")) {
            pos_ = 3;  // the byte order mark that the JSON reader passes over
        }
        skipSpace();
        ++pos_;  // '{'
        place.membersEnd = pos_;
        skipSpace();
        while (text_[pos_] == '"') {
            const std::size_t keyBegin = pos_;
            skipString();
            const std::optional<Json> key = parseJson(text_.substr(keyBegin, pos_ - keyBegin));
            const bool isState = key && key->is_string() && key->get_ref<const std::string&>() == stateMember;
            skipSpace();
            ++pos_;  // ':'
            skipSpace();
            const std::size_t valueBegin = pos_;
            skipValue();
            if (isState && !place.value) {
                place.value = std::pair(valueBegin, pos_);
            }
            place.membersEnd = pos_;
            place.hasMembers = true;
            skipSpace();
            if (text_[pos_] == ',') {
                ++pos_;
                skipSpace();
            }
        }
        return place;
    }

private:
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // From the opening quote to after the closing one.
    void skipString() {
        ++pos_;
        while (text_[pos_] != '"') {
            pos_ += text_[pos_] == '\\' ? 2 : 1;
        }
        ++pos_;
    }

    void skipValue() {
        if (text_[pos_] == '"') {
            skipString();
            return;
        }
        if (text_[pos_] != '{' && text_[pos_] != '[') {
            // A number or a literal: it ends where the next token or blank begins.
            while (pos_ < text_.size() && std::string_view(",}] \t\n\r").find(text_[pos_]) == std::string_view::npos) {
                ++pos_;
            }
            return;
        }
        std::size_t depth = 0;
        do {
            const char c = text_[pos_];
            if (c == '"') {
                skipString();
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
            ++pos_;
        } while (depth > 0);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The storage text checked to be one JSON object, and where its state member is.
[[nodiscard]] StateMemberPlace stateMemberPlace(std::string_view storageText) {
    (void)parseStorageObject(storageText);
    return StorageScanner(storageText).stateMemberPlace();
}

}  // namespace

std::optional<std::string> loadSettingsFromServer(const RefType& ref) {
    const std::string text = getPageRaw(storageReadUrl(), ref);
    const StateMemberPlace place = stateMemberPlace(text);
    if (!place.value) {
        return std::nullopt;
    }
    const auto [begin, end] = *place.value;
    const Json stored = parseJson(std::string_view(text).substr(begin, end - begin)).value();
    const std::int64_t turnsPlayed = getApiInfo(ref).turnsPlayed();
    const std::vector<std::string> loaded = loadStateJSON(ref, stored, turnsPlayed);
    mirrorStateIntoDatabase(ref);
    return printed(loaded);
}

std::string storeSettingsOnServer(const RefType& ref) {
    std::string json = getPageRaw(storageReadUrl(), ref);
    const std::int64_t turnsPlayed = getApiInfo(ref).turnsPlayed();
    const std::string state = makeStateJSON(ref, turnsPlayed).dump();
    const StateMemberPlace place = stateMemberPlace(json);
    if (place.value) {
        const auto [begin, end] = *place.value;
        json.replace(begin, end - begin, state);
    } else {
        json.insert(place.membersEnd, (place.hasMembers ? ",\"" : "\"") + std::string(stateMember) + "\":" + state);
    }
    (void)postPageRaw(storagePath,
                      ParamList{{"action", "set"},
                                {"for", "tarnwick " + std::string(versionString) + " by Ostrel"},
                                {"format", "json"},
                                {"bar", json}},
                      ref);
    return json;
}

}  // namespace tarnwick
