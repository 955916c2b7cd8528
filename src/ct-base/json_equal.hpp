// Equality of JSON values for compare-and-swap and receipt checks. Unlike the JSON library's
// own comparison, an integer never equals a floating-point number (1 differs from 1.0);
// signed and unsigned integers are one type, equal when their values are, since the reader
// keeps a non-negative integer unsigned while code builds it signed.
#pragma once

#include "ct-base/json.hpp"

namespace ct::base::json {

bool same_json_value(const Json& a, const Json& b);

}  // namespace ct::base::json
