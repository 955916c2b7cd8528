// The option readers with which every protocol credential check reads the owner's `config`
// and `secrets` one field at a time, so that presence rules, limits and messages are the same
// everywhere. Each takes the member's value (nullptr when absent; a JSON null is a value), the
// name shown in messages and the field's limits, and gives the typed value or one message in
// the process language. Lengths count UTF-16 code units; white space is Unicode White_Space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/records.hpp"

namespace ct::protocols {

// A JSON string of 1 to `max` characters, unchanged; anything else (absent and null too)
// fails with "{name} must be a string of 1-{max} characters".
ct::base::Result<std::string> string_option_max_chars(const Json* value, std::string_view name, std::size_t max);
// The same rule for a secret text: the copy lives in wiping storage.
ct::base::Result<ct::base::SecretString> secret_string_option(const Json* value, std::string_view name,
                                                              std::size_t max);
// Absent, null and "" give none; any other value as the string rule.
ct::base::Result<std::optional<std::string>> optional_string_option(const Json* value, std::string_view name,
                                                                    std::size_t max);
// Absent and null give `fallback` unchanged; otherwise a JSON integer (no fraction, no
// exponent, signed 64-bit) within [min, max].
ct::base::Result<std::int64_t> int_option_in_range(const Json* value, std::string_view name, std::int64_t min,
                                                   std::int64_t max, std::int64_t fallback);
// Absent and null give `fallback`; otherwise a string equal byte for byte to one of `allowed`.
ct::base::Result<std::string> enum_option(const Json* value, std::string_view name,
                                          std::span<const std::string_view> allowed, std::string_view fallback);
// Absent and null give an empty list; otherwise an array of at most `max` strings of 1 to 500
// characters without white space, elements named "{name}[{index}]".
ct::base::Result<std::vector<std::string>> string_list_option(const Json* value, std::string_view name,
                                                              std::size_t max);
// Absent and null give an empty map; otherwise an object of at most `max` entries whose keys
// are 1 to 64 characters of A-Z a-z 0-9 "._-" and whose values are strings of 1 to 1000
// characters, named "{name}.{key}"; entries are judged in key order.
ct::base::Result<TextMap> string_map_option(const Json* value, std::string_view name, std::size_t max);
// Absent and null give an empty object; otherwise an object whose compact text is at most
// `max_bytes` long.
ct::base::Result<ct::base::json::JsonBox> json_object_option(const Json* value, std::string_view name,
                                                             std::size_t max_bytes);
// "{name} must be one of {a / b / c}".
std::string one_of_error(std::string_view name, std::span<const std::string_view> allowed);

// Whether the text holds a White_Space character.
bool has_white_space(std::string_view utf8);

}  // namespace ct::protocols
