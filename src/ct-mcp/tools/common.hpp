// What the tool bodies share.
#pragma once

#include <string_view>

#include "ct-base/json.hpp"

namespace ct::mcp {

// The params with member `purpose` set to the text, replacing one already there (also when
// the text is empty).
ct::base::json::Json add_purpose_param(ct::base::json::Json params, std::string_view purpose);

}  // namespace ct::mcp
