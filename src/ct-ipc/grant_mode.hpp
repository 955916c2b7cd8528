// How long one approval holds. The enumerators are ordered from the narrowest to the widest,
// so modes compare with < and >.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"

namespace ct::ipc {

using ct::base::json::Json;

enum class GrantMode : std::uint8_t {
    per_use = 0,
    per_credential = 1,
    per_session = 2,
    remember = 3,
};

// The mode's wire name, such as "per_credential".
std::string_view grant_mode_name(GrantMode mode) noexcept;

// The owner-facing name rule: the four names exactly, and "all" for per_session.
std::optional<GrantMode> grant_mode_from_name(std::string_view text) noexcept;

// The record form: a text equal to one of the four names, or an object with one member whose
// key is the name and whose value is null. "all" is not a name here. `doc`, when the value
// comes from a parsed text, lets the map form refuse a repeated key.
ct::base::Result<GrantMode> deserialize_grant_mode(const Json& value, const ct::base::json::Document* doc = nullptr);

// The record form as written: the name.
Json serialize_grant_mode(GrantMode mode);

}  // namespace ct::ipc
