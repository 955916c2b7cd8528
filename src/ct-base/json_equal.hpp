// Equality of JSON values for compare-and-swap and receipt checks. Unlike the JSON library's
// own comparison, an integer never equals a floating-point number (1 differs from 1.0);
// signed and unsigned integers are one type, equal when their values are, since the reader
// keeps a non-negative integer unsigned while code builds it signed.
#pragma once

#include <initializer_list>
#include <string_view>

#include "ct-base/json.hpp"

namespace ct::base::json {

bool same_json_value(const Json& a, const Json& b);

// The same as same_json_value on copies of two objects without the top-level members named
// in `a_without` and `b_without` (names missing from an object are no matter), but without
// the copies. Values that are not objects compare as same_json_value compares them.
bool same_json_value_without(const Json& a, std::initializer_list<std::string_view> a_without, const Json& b,
                             std::initializer_list<std::string_view> b_without);

}  // namespace ct::base::json
