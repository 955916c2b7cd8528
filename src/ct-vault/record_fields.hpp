// The presence rules of the vault's stored records over the strict record reader:
// required (missing or null fails), defaulted (missing takes the default, null fails) and
// optional (missing or null is absent). Only for the vault's own .cpp files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::vault::fields {

using base::Result;
using base::json::Json;
using base::json::RecordReader;

// A text as a JSON string value for the writers.
inline base::json::String json_text(std::string_view s) { return base::json::text(s); }

// The member's value; fails when it is missing or null.
Result<const Json*> required(const RecordReader& r, std::string_view member);
// The member's value or nullptr when it is missing; fails when it is null.
Result<const Json*> defaulted(const RecordReader& r, std::string_view member);
// The member's value, or nullptr when it is missing or null.
inline const Json* optional(const RecordReader& r, std::string_view member) { return r.get_present(member); }

Result<std::string> text(const RecordReader& r, std::string_view member, const Json& value);
Result<base::SecretString> secret_text(const RecordReader& r, std::string_view member, const Json& value);
Result<bool> boolean(const RecordReader& r, std::string_view member, const Json& value);
// An unsigned JSON integer up to `max`; `expected` names the type in errors ("u8", "u32").
Result<std::uint64_t> unsigned_int(const RecordReader& r, std::string_view member, const Json& value,
                                   std::uint64_t max, std::string_view expected);

Result<std::string> required_text(const RecordReader& r, std::string_view member);
Result<std::string> defaulted_text(const RecordReader& r, std::string_view member);
Result<std::optional<std::string>> optional_text(const RecordReader& r, std::string_view member);
Result<std::uint64_t> required_unsigned(const RecordReader& r, std::string_view member, std::uint64_t max,
                                        std::string_view expected);

}  // namespace ct::vault::fields
