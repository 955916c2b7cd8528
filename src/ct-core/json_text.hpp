// Texts between the project's JSON values (whose strings live in wiped storage) and
// ordinary strings.
#pragma once

#include <string_view>

#include "ct-base/json.hpp"

namespace ct::core {

using base::json::Json;
using base::json::String;
using base::json::to_std;

inline String text_value(std::string_view s) { return base::json::text(s); }
inline std::string_view view(const String& s) { return {s.data(), s.size()}; }

}  // namespace ct::core
