/*
 * Queries the game's JSON interface and decodes its replies, failing with an error that names the
 * offending member. A status query is split into a fetch that starts at once and an action that
 * waits for the reply and checks it. Readers work on the session's cached reply in one of two
 * ways: from the raw text when the reply is plain, or from the parsed document otherwise. Both
 * ways must accept the same values and raise the same messages, so a change to one set of field
 * decoders belongs in the other too. Item descriptions bypass the status cache and are fetched by
 * each call.
 */
#include "Qel/Api.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "Qel/Concurrent.hpp"
#include "Qel/Http.hpp"
#include "Qel/Json.hpp"
#include "Qel/Printed.hpp"
#include "Qel/Util.hpp"

namespace tarnwick {

namespace {

// The text goes into the query unescaped, so callers pass literals that are already valid there.
// The result ends in a complete parameter, which lets the item query append "&id=" and its number.
std::string apiPath(std::string_view what) {
    return "/api.php?what=" + std::string(what) + "&for=tarnwick+" + std::string(versionString) +
           "+by+Ostrel&format=json";
}

[[noreturn]] void throwApiPage(std::string_view what, std::string text) {
    printLine("API " + std::string(what) + " returned:\n  ===\n\n" + text + "\n\n  ===\n\n");
    throw ApiPageException(std::move(text));
}

// The member, sharing the reply's document (which it keeps alive).
std::shared_ptr<const Json> replyMember(const StatusReply& reply, const std::string& key) {
    const std::shared_ptr<const Json>& document = reply.object();
    if (!document) {
        throw InternalError("Error parsing API status reply: not a JSON object");
    }
    const auto member = document->find(key);
    if (member == document->end()) {
        throw InternalError("Error parsing API status reply: no " + printed(key) + " member");
    }
    // The returned pointer addresses the member but shares ownership of the whole document, so it
    // stays valid after the caller's reply object is gone.
    return {document, &*member};
}

std::shared_ptr<const Json> replyObjectMember(const StatusReply& reply, const std::string& key) {
    std::shared_ptr<const Json> member = replyMember(reply, key);
    if (!member->is_object()) {
        throw InternalError("Error parsing API status reply: " + printed(key) + " is not an object");
    }
    return member;
}

// The nearest integer, a half going to the even neighbour; absent outside the 64-bit range.
std::optional<std::int64_t> roundedWhole(double x) {
    double whole = std::floor(x);
    const double fraction = x - whole;
    // floor leaves a fraction from 0 up, for negative numbers too: 2.5 gives 2 and stays, 3.5
    // gives 3 and moves to 4, -2.5 gives -3 and moves to -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
        whole += 1.0;
    }
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // 2^63 itself is one past the largest result, hence the strict upper bound, while -2^63 still
    // fits. Written as a negation, the test also turns away NaN, for which both comparisons are
    // false; casting any of these would be undefined.
    if (!(whole >= -limit && whole < limit)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(whole);
}

// A JSON number as a whole number; absent when it is not a number or does not fit.
std::optional<std::int64_t> jsonWhole(const Json& value) {
    // The library's integer test is also true for unsigned numbers, so these are excluded here and
    // get their own range check below; otherwise 2^63 would come out negative.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        return roundedWhole(value.get<double>());
    }
    return std::nullopt;
}

std::string textField(const Json& status, const std::string& key) {
    const auto member = status.find(key);
    if (member == status.end() || !member->is_string()) {
        throw InternalError("Error parsing API text " + key);
    }
    return member->get<std::string>();
}

std::int64_t numberField(const Json& status, const std::string& key) {
    const auto member = status.find(key);
    if (member == status.end()) {
        throw InternalError("Error parsing API number " + key);
    }
    // A member that is present but null counts as 0, whereas an absent one has already failed
    // above.
    if (member->is_null()) {
        return 0;
    }
    if (member->is_number()) {
        if (auto whole = jsonWhole(*member)) {
            return *whole;
        }
        throw InternalError("Error parsing API number " + key + ": " + member->dump() + " is out of range");
    }
    if (member->is_string()) {
        const auto& text = member->get_ref<const std::string&>();
        if (auto whole = read_as<std::int64_t>(text)) {
            return *whole;
        }
        throw InternalError("Error parsing API number " + key + ": " + printed(text) + " is not an integer");
    }
    throw InternalError("Error parsing API number " + key);
}

// Stricter than the status numbers in one respect: a null count is an error here, not 0. A string
// that holds no integer raises the error of read_e instead of an InternalError.
std::int64_t inventoryCount(const std::string& key, const Json& value) {
    if (value.is_number()) {
        if (auto whole = jsonWhole(value)) {
            return *whole;
        }
        throw InternalError("Error parsing API inventory count of " + key + ": " + value.dump() + " is out of range");
    }
    if (value.is_string()) {
        return read_e<std::int64_t>(value.get_ref<const std::string&>());
    }
    throw InternalError("Error parsing API inventory count of " + key + ": neither a number nor a string");
}

}  // namespace

StatusReply getStatus(const RefType& ref) { return startStatusQuery(ref)(); }

std::function<StatusReply()> startStatusQuery(const RefType& ref, std::function<void()> whenAnswered) {
    // The capture's initializer runs while the closure is being built, so the query is queued
    // before this function returns; only reply() inside the body waits.
    return [reply = startPageRawPiped(apiPath("status,inventory"), ref, std::move(whenAnswered))] {
        StatusReply status(reply());
        // A plain object is known to be one without its document, which its
        // readers may never need; any other text is parsed now to check it.
        if (!status.isPlainObject() && !status.object()) {
            throwApiPage("status,inventory", status.text());
        }
        return status;
    };
}

// Sets exactly one of status_ and plainStatus_, and the field readers choose their path by testing
// status_. The pointer into the plain status is taken through reply_, the object's own copy,
// because the argument may be a temporary.
ApiInfo::ApiInfo(const StatusReply& statusReply) : reply_(statusReply) {
    if (!reply_.isPlainObject()) {
        status_ = replyObjectMember(reply_, "status");
        return;
    }
    const std::string key = "status";
    const StatusReply::PlainStatus& status = reply_.plainStatus();
    if (!status.text) {
        // Same wording as the document path, so a caller cannot tell from the error which form the
        // reply had.
        throw InternalError("Error parsing API status reply: no " + printed(key) + " member");
    }
    if (!status.members) {
        throw InternalError("Error parsing API status reply: " + printed(key) + " is not an object");
    }
    plainStatus_ = &*status.members;
}

std::string ApiInfo::textField(const std::string& key) const {
    if (status_) {
        return tarnwick::textField(*status_, key);
    }
    const std::optional<std::string_view> value = json_detail::plainMemberText(*plainStatus_, key);
    // The member's text still carries its quotes, which tell a string from other values: "Bob" is
    // five characters, of which the three from index 1 are returned.
    if (!value || value->front() != '"') {
        throw InternalError("Error parsing API text " + key);
    }
    // A plain string has no escapes: its text is its value.
    return std::string(value->substr(1, value->size() - 2));
}

std::int64_t ApiInfo::numberField(const std::string& key) const {
    if (status_) {
        return tarnwick::numberField(*status_, key);
    }
    const std::optional<std::string_view> value = json_detail::plainMemberText(*plainStatus_, key);
    if (!value) {
        throw InternalError("Error parsing API number " + key);
    }
    // The tests mirror the document version: null is 0, a quoted integer is read from between its
    // quotes, a bare number is converted, and what remains, such as true, fails at the end.
    if (*value == "null") {
        return 0;
    }
    if (value->front() == '"') {
        const std::string text(value->substr(1, value->size() - 2));
        if (auto whole = read_as<std::int64_t>(text)) {
            return *whole;
        }
        throw InternalError("Error parsing API number " + key + ": " + printed(text) + " is not an integer");
    }
    if (value->front() == '-' || (value->front() >= '0' && value->front() <= '9')) {
        // A plain number is whole and has at most 18 digits: it fits.
        std::int64_t whole = 0;
        // The result code can go unchecked because 18 digits reach at most 999999999999999999,
        // below the 64-bit maximum of about 9.22e18.
        std::from_chars(value->data(), value->data() + value->size(), whole);
        return whole;
    }
    throw InternalError("Error parsing API number " + key);
}

std::string ApiInfo::characterName() const { return textField("name"); }

std::int64_t ApiInfo::turnsPlayed() const { return numberField("turnsplayed"); }

std::int64_t ApiInfo::ascensionNumber() const {
    const std::int64_t ascensions = numberField("ascensions");
    // Adding 1 to the largest value would be signed overflow, which is undefined. Otherwise 6
    // gives 7, and a null member, read as 0, gives 1.
    if (ascensions == std::numeric_limits<std::int64_t>::max()) {
        throw InternalError("Error parsing API number ascensions: no ascension follows " + std::to_string(ascensions));
    }
    return ascensions + 1;
}

std::int64_t ApiInfo::daysThisRun() const { return numberField("daysthisrun"); }

std::string ApiInfo::pwd() const { return textField("pwd"); }

ApiInfo getApiInfo(const RefType& ref) { return ApiInfo(getCachedStatus(ref)); }

std::shared_ptr<const Json> getCharStatusObj(const RefType& ref) {
    return replyMember(getCachedStatus(ref), "status");
}

std::shared_ptr<const Json> getInventoryObj(const RefType& ref) {
    return replyObjectMember(getCachedStatus(ref), "inventory");
}

std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref) {
    const std::shared_ptr<const Json> inventory = getInventoryObj(ref);
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    counts.reserve(inventory->size());
    // One malformed key or count raises out of the loop, so the caller gets the full list or none
    // of it. Key "12" with value "3" gives (12, 3).
    for (const auto& [key, value] : inventory->items()) {
        const auto itemId = read_e<std::int64_t>(key);
        counts.emplace_back(itemId, inventoryCount(key, value));
    }
    return counts;
}

nlohmann::ordered_json getItemInfoObj(std::int64_t itemId, const RefType& ref) {
    std::string text = getPageRawPiped(apiPath("item") + "&id=" + std::to_string(itemId), ref);
    std::optional<Json> item = parseJson(text);
    // Empty only when the text does not parse; a valid reply that is null or an array is returned
    // like any other.
    if (!item) {
        throwApiPage("item", std::move(text));
    }
    return std::move(*item);
}

}  // namespace tarnwick
