// A JSON text value from ordinary text.
#pragma once

#include <string_view>

#include "ct-base/json.hpp"

namespace ct::base::json {

// The text as the JSON string type (wiped storage).
inline String text(std::string_view s) { return String(s.data(), s.size()); }

}  // namespace ct::base::json
