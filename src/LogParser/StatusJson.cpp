/*
 * Reads numbers and texts out of the status JSON kept in the log. get_status_object parses a
 * column and returns its inner object, which the two getters then query by key. An absent number
 * is reported as no value, while an absent text or a number outside the 64-bit range throws.
 */
#include "LogParser/StatusJson.hpp"

#include <cmath>

#include "Qel/Json.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

// The result points into the object and is valid only while that lives unchanged.
const Json* member(std::string_view key, const Json& object) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

std::int64_t roundedToInteger(std::string_view key, double value) {
    // The default floating-point environment rounds to nearest, ties to even.
    const double rounded = std::nearbyint(value);
    // Written as a negated range test so that NaN fails too. The upper bound is exclusive because
    // 2^63 itself does not fit.
    if (!(rounded >= -0x1p63 && rounded < 0x1p63)) {
        throw InternalError("Number out of range in status member " + std::string(key));
    }
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

Json get_status_object(std::string_view columnText) {
    const std::optional<Json> reply = parseJson(columnText);
    const Json* status = reply ? member("status", *reply) : nullptr;
    if (status == nullptr || !status->is_object()) {
        throw InternalError("Status reply is not a JSON object with an object member status");
    }
    // Returns a copy, since status points into the local reply.
    return *status;
}

std::string get_json_string(std::string_view key, const Json& object) {
    const Json* value = member(key, object);
    if (value == nullptr || !value->is_string()) {
        throw InternalError("No text member " + std::string(key));
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> get_json_number(std::string_view key, const Json& object) {
    const Json* value = member(key, object);
    if (value == nullptr) {
        return std::nullopt;
    }
    switch (value->type()) {
        case Json::value_t::number_integer:
            return value->get<std::int64_t>();
        // The parser stores non-negative integers as unsigned, so ordinary counts arrive here.
        case Json::value_t::number_unsigned: {
            const auto n = value->get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(INT64_MAX)) {
                throw InternalError("Number out of range in status member " + std::string(key));
            }
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::number_float:
            return roundedToInteger(key, value->get<double>());
        case Json::value_t::null:
            return 0;
        case Json::value_t::string:
            return read_e<std::int64_t>(value->get_ref<const std::string&>());
        // Booleans, arrays and objects count as no number, like an absent member.
        default:
            return std::nullopt;
    }
}

}  // namespace tarnwick
