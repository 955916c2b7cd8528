// The one reader for every remote record read from bytes. It adds to ct-base's parser the
// refusal of a key repeated in any object: nlohmann would keep the later of the two, and a
// signature checked over one reading must not be read differently elsewhere.
#pragma once

#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::records {

// One JSON value from UTF-8 text: at most 127 nested containers, no byte-order mark, only
// white space after the value. Its own refusals read "duplicate JSON field" (a key repeated
// in one object) and "invalid number" (a number beyond a double); the others are ct-base's.
ct::base::Result<ct::base::json::Json> parse_json_strict(std::string_view text);

}  // namespace ct::records
