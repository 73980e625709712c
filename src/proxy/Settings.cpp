/*
 * Reads and rewrites one member of a JSON object held by the game server. Both operations fetch
 * the whole object through the same URL and throw if the reply has another shape. Loading hands
 * the member to the session's state, then mirrors that; storing posts the whole object back, so
 * the other members survive because they were fetched first.
 */
#include "proxy/Settings.hpp"

#include <cstdint>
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

}  // namespace

std::optional<std::string> loadSettingsFromServer(const RefType& ref) {
    const Json storage = parseStorageObject(getPageRaw(storageReadUrl(), ref));
    const auto member = storage.find(stateMember);
    if (member == storage.end()) {
        return std::nullopt;
    }
    const std::int64_t turnsPlayed = getApiInfo(ref).turnsPlayed();
    const std::vector<std::string> loaded = loadStateJSON(ref, *member, turnsPlayed);
    mirrorStateIntoDatabase(ref);
    return printed(loaded);
}

std::string storeSettingsOnServer(const RefType& ref) {
    const std::string text = getPageRaw(storageReadUrl(), ref);
    const std::int64_t turnsPlayed = getApiInfo(ref).turnsPlayed();
    Json state = makeStateJSON(ref, turnsPlayed);
    Json storage = parseStorageObject(text);
    // Assigning to an existing key would keep its old place, so it is erased first: {"tarnwick
    // state":1,"other":2} becomes {"other":2,"tarnwick state":...}.
    storage.erase(std::string(stateMember));
    storage[std::string(stateMember)] = std::move(state);
    std::string json = storage.dump();
    (void)postPageRaw(storagePath,
                      ParamList{{"action", "set"},
                                {"for", "tarnwick " + std::string(versionString) + " by Ostrel"},
                                {"format", "json"},
                                {"bar", json}},
                      ref);
    return json;
}

}  // namespace tarnwick
