// Reading a non-negative whole number written in decimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ct::base {

// One or more ASCII digits and nothing else (no sign, no white space), at most `max`.
std::optional<std::uint64_t> read_whole_number(std::string_view digits, std::uint64_t max = UINT64_MAX);

}  // namespace ct::base
