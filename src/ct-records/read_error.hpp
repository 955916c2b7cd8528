// The reading errors of the remote records, one builder for all of them. A string value of
// the input is never echoed (a misplaced secret lands exactly where a value has the wrong
// type); member names and variant texts only when short printable ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::records {

// How a value is described in an error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string (value not shown)", "sequence", "map".
std::string describe_found(const ct::base::json::Json& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string names_list(std::span<const std::string_view> names);

namespace read_error {

// "invalid type: {found}, expected {expectation}"
ct::base::Error invalid_type(const ct::base::json::Json& found, std::string_view expectation);
// "invalid value: {found}, expected {expectation}"
ct::base::Error invalid_value(std::string_view found, std::string_view expectation);
// "invalid length {count}, expected struct {name} with {members} elements"
ct::base::Error too_few(std::size_t count, std::string_view record, std::size_t members);
// "invalid length {count}, expected fewer elements in array"
ct::base::Error too_many(std::size_t count);
// "missing field `{key}`"
ct::base::Error missing_field(std::string_view key);
// "duplicate field `{key}`" (`key` is a member the record names)
ct::base::Error duplicate_field(std::string_view key);
// "unknown field `{key}`, expected {names}"
ct::base::Error unknown_field(std::string_view key, std::span<const std::string_view> names);
// "unknown variant `{text}`, expected {names}"
ct::base::Error unknown_variant(std::string_view text, std::span<const std::string_view> names);

}  // namespace read_error

}  // namespace ct::records
