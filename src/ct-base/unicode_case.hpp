// Full Unicode lower-casing (the root locale's mapping, where one character may become
// several), for names that arrive from clients before any ASCII rule has checked them.
#pragma once

#include <string>
#include <string_view>

namespace ct::base {

// The lower-case form of UTF-8 text; ill-formed input is read with U+FFFD in place of each
// bad sequence.
std::string unicode_lower(std::string_view utf8);

}  // namespace ct::base
