// Whether every byte is zero: what a wiped buffer holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace ct::test {

inline bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace ct::test
