// The two Unicode facts the name rules need: lengths in UTF-16 code units and the
// White_Space property. Kept here until the shared UTF helpers of ct-base are on main.
#pragma once

#include <cstddef>
#include <string_view>

namespace ct::vault::unicode {

// UTF-16 code units of a UTF-8 text: 2 for a scalar value beyond U+FFFF, 1 otherwise. A byte
// that does not start a valid sequence counts 1 (as its replacement character would).
std::size_t utf16_length(std::string_view text);

// Whether `cp` has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace ct::vault::unicode
