// The one reading of TOML text in the relay client.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ct::relay_client {

// The top-level keys of a TOML document whose every value is a string, with their values;
// none when the text is not TOML, or when any value is not a string (a table, a dotted key,
// an array, a number, …).
std::optional<std::map<std::string, std::string>> read_toml_strings(std::string_view text);

}  // namespace ct::relay_client
