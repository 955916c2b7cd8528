// How every operation reads its `params`. The readers never fail: a member that is missing
// or of another JSON type reads as absent, and the operation then fails with its own message
// where it needs the value. `params` that is not an object has no members.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::core {

using base::json::Json;

// A copy of the text when the member is a JSON string.
std::optional<std::string> read_str_param(const Json& params, std::string_view name);

// The text of a JSON string member; the empty text for anything else.
std::string text_param(const Json& params, std::string_view name);

// True only for the JSON value true (not "true", not 1).
bool read_bool_param(const Json& params, std::string_view name);

// The member as a double when it is a JSON number of any form.
std::optional<double> read_number_param(const Json& params, std::string_view name);

// The member when it exists and is not null.
const Json* param_present(const Json& params, std::string_view name);

// The texts among the elements of a JSON array, in order; empty for anything else.
std::vector<std::string> read_str_list_param(const Json& params, std::string_view name);

// Sets the member `note` of an object, replacing one already there.
void add_note(Json& object, std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z (whole seconds times 1000 plus the whole
// milliseconds of the fraction); 0 while the clock reads earlier.
double now_unix_ms();

// The type and the name checked by the vault's name rules (type first) and joined by "/".
base::Result<std::string> format_credential_ref(std::string_view type, std::string_view name);

}  // namespace ct::core
