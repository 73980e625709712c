// The game's JSON interface ("/api.php"): the status query, the record read
// from the status (`ApiInfo`), the status and inventory objects handed to
// scripts, and the description of one item.
//
// Every query travels on the session's connection channel without starting a
// status epoch. A reply that is not JSON (an object, for the status) is printed
// between "===" lines and raised as ApiPageException; page-fetch failures
// (not logged in, another page, connection errors) pass through unchanged.
// Readers of the status take the session's cached reply for the current epoch:
// its document is parsed once and shared by every reader of that epoch, and
// each reader looks up only the members it reads, failing where it reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Qel/UtilTypes.hpp"

namespace tarnwick {

// The status reply: a JSON object, its text kept as the bytes the game sent,
// with the document that checking it parsed.
[[nodiscard]] StatusReply getStatus(const RefType& ref);
// getStatus in two halves: the query is queued on the channel now, the action
// waits for the reply and checks it; whenAnswered runs once it no longer waits.
[[nodiscard]] std::function<StatusReply()> startStatusQuery(const RefType& ref,
                                                            std::function<void()> whenAnswered = {});

// The character's status fields. Construction only finds the "status" object
// (a reply without one fails); each accessor decodes its member when called, so
// a malformed member fails only the accessor that reads it, with InternalError
// "Error parsing API text <key>" or "Error parsing API number <key>". Numbers
// are accepted as JSON numbers (rounded to the nearest integer, a half to the
// even one), as strings holding an integer, or as null (0).
class ApiInfo {
public:
    explicit ApiInfo(const StatusReply& statusReply);

    [[nodiscard]] std::string characterName() const;
    [[nodiscard]] std::int64_t turnsPlayed() const;
    // The current ascension: "ascensions" + 1.
    [[nodiscard]] std::int64_t ascensionNumber() const;
    [[nodiscard]] std::int64_t daysThisRun() const;
    // The game session's form token.
    [[nodiscard]] std::string pwd() const;

private:
    // A plain reply's "status" member is read from its text, without building
    // the reply's document; any other reply's from the document.
    [[nodiscard]] std::string textField(const std::string& key) const;
    [[nodiscard]] std::int64_t numberField(const std::string& key) const;

    StatusReply reply_;
    const StatusReply::PlainStatus::Members* plainStatus_ = nullptr;
    std::shared_ptr<const nlohmann::ordered_json> status_;
};

[[nodiscard]] ApiInfo getApiInfo(const RefType& ref);

// The "status" member of the cached reply, whatever its JSON type; shared
// with the reply's other readers, so read-only.
[[nodiscard]] std::shared_ptr<const nlohmann::ordered_json> getCharStatusObj(const RefType& ref);
// The "inventory" member of the cached reply (shared, read-only); fails unless it is an object.
[[nodiscard]] std::shared_ptr<const nlohmann::ordered_json> getInventoryObj(const RefType& ref);
// (item id, count) per inventory member, in member order. A key that is not an
// integer fails with read_e's user error, as does a count string that is not one.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref);

// The game's description of one item: any JSON value.
[[nodiscard]] nlohmann::ordered_json getItemInfoObj(std::int64_t itemId, const RefType& ref);

}  // namespace tarnwick
