/*
 * Reads stored status replies in two ways that end in the same error: get_status_object builds the
 * whole JSON tree, while get_status_members streams the text through a SAX reader that stores only
 * the wanted members. The getters then work on the resulting object and look members up through
 * member(). In the reader, key() notes what the next value belongs to, place() stores or drops
 * that value, and open() and close() keep the depth in step.
 */
#include "LogParser/StatusJson.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Qel/Json.hpp"
#include "Qel/Util.hpp"
#include "Qel/UtilTypes.hpp"

namespace tarnwick {

namespace {

// The pointer leads into object and is valid only while that object lives unchanged. Null stands
// for a missing key as well as for a value that is no object.
const Json* member(std::string_view key, const Json& object) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// 2.5 becomes 2 and 3.5 becomes 4.
std::int64_t roundedToInteger(std::string_view key, double value) {
    // The default floating-point environment rounds to nearest, ties to even.
    const double rounded = std::nearbyint(value);
    // Written as a negated range so that NaN fails too. The upper bound is exclusive because 2^63
    // itself does not fit, and casting such a value would be undefined.
    if (!(rounded >= -0x1p63 && rounded < 0x1p63)) {
        throw InternalError("Number out of range in status member " + std::string(key));
    }
    return static_cast<std::int64_t>(rounded);
}

// Reads a whole reply as the parser of parseJson does (the same texts are
// refused, duplicate members keep the last value at the place of the first)
// but keeps only the wanted members of "status".
class StatusMembersReader : public nlohmann::json_sax<Json> {
public:
    // The keys are only viewed and must outlive the reader.
    explicit StatusMembersReader(std::span<const std::string_view> keys) : keys_(keys) {}

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool b) override { return value(Json(b)); }
    bool number_integer(number_integer_t n) override { return value(Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return value(Json(n)); }
    bool number_float(number_float_t n, const string_t& /*text*/) override { return value(Json(n)); }
    bool string(string_t& text) override { return value(Json(std::move(text))); }
    bool binary(binary_t& bytes) override { return value(Json(std::move(bytes))); }

    bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
    bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // A key comes directly before its value, so one key_ is enough even for nested objects. Keys
    // inside a kept member are all taken; above that, only "status" and the wanted names matter.
    bool key(string_t& name) override {
        if (!captured_.empty()) {
            key_ = std::move(name);
        } else if (depth_ == 1) {
            statusKey_ = name == "status";
        } else if (depth_ == 2 && inStatus_) {
            wanted_ = std::find(keys_.begin(), keys_.end(), name) != keys_.end();
            key_ = std::move(name);
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        // Stops the parse, and get_status_members then throws its own error.
        return false;
    }

    // The status object, or nothing when the reply has no object member "status".
    [[nodiscard]] std::optional<Json> status() && {
        if (!status_.is_object()) {
            return std::nullopt;
        }
        return std::move(status_);
    }

private:
    // Places a value that has just begun; returns where it is kept, or null.
    Json* place(Json v) {
        // Inside a kept member everything is stored, in the innermost open container. Only that
        // container grows, so the pointers to the outer ones in captured_ stay valid.
        if (!captured_.empty()) {
            Json& container = *captured_.back();
            if (container.is_object()) {
                return &(container[key_] = std::move(v));
            }
            container.push_back(std::move(v));
            return &container.back();
        }
        if (depth_ == 2 && inStatus_ && wanted_) {
            return &(status_[key_] = std::move(v));
        }
        if (depth_ == 1 && topIsObject_ && statusKey_) {
            // A repeated "status" replaces the earlier one entirely, and if the last one is not an
            // object, the reply is refused.
            status_ = std::move(v);
            statusOpen_ = status_.is_object();
            return &status_;
        }
        if (depth_ == 0) {
            topIsObject_ = v.is_object();
        }
        return nullptr;
    }

    bool value(Json v) {
        static_cast<void>(place(std::move(v)));
        return true;
    }

    bool open(Json container) {
        if (depth_ == maxJsonDepth) {
            return false;
        }
        // place() judges by the depth of the parent, so it must run before depth_ is raised.
        Json* kept = place(std::move(container));
        ++depth_;
        // The status object itself is not pushed, so that its members still pass the key filter. A
        // wanted container such as lastadv is pushed and kept whole.
        if (kept == &status_) {
            inStatus_ = statusOpen_;
        } else if (kept != nullptr) {
            captured_.push_back(kept);
        }
        return true;
    }

    bool close() {
        // Containers opened inside a kept one are pushed too, so the top of the stack is the one
        // that closes.
        if (!captured_.empty()) {
            captured_.pop_back();
        } else if (depth_ == 2) {
            inStatus_ = false;
        }
        --depth_;
        return true;
    }

    std::span<const std::string_view> keys_;
    // The number of open containers: 1 inside the reply, 2 inside its status object.
    int depth_ = 0;
    bool topIsObject_ = false;
    bool statusKey_ = false;
    bool statusOpen_ = false;
    bool inStatus_ = false;
    bool wanted_ = false;
    std::string key_;
    Json status_;
    std::vector<Json*> captured_;
};

const char* const notAStatusReply = "Status reply is not a JSON object with an object member status";

}  // namespace

Json get_status_members(std::string_view columnText, std::span<const std::string_view> keys) {
    StatusMembersReader reader(keys);
    if (Json::sax_parse(columnText, &reader)) {
        if (auto status = std::move(reader).status()) {
            return std::move(*status);
        }
    }
    throw InternalError(notAStatusReply);
}

Json get_status_object(std::string_view columnText) {
    const std::optional<Json> reply = parseJson(columnText);
    const Json* status = reply ? member("status", *reply) : nullptr;
    if (status == nullptr || !status->is_object()) {
        throw InternalError(notAStatusReply);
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
        // The parser stores integers without a minus sign as unsigned, so ordinary counts arrive
        // here, and 9223372036854775808 throws.
        case Json::value_t::number_unsigned: {
            const auto n = value->get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(INT64_MAX)) {
                throw InternalError("Number out of range in status member " + std::string(key));
            }
            return static_cast<std::int64_t>(n);
        }
        // Integers too long for 64 bits also arrive as floating point and fail the range check.
        case Json::value_t::number_float:
            return roundedToInteger(key, value->get<double>());
        case Json::value_t::null:
            return 0;
        case Json::value_t::string:
            return read_e<std::int64_t>(value->get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

}  // namespace tarnwick
