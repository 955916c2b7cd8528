/*
 * Reads a string of decimal digits as a 64-bit number, giving nothing for empty, non-digit or too
 * large input.
 */
#include "ct-base/whole_number.hpp"

#include <charconv>

namespace ct::base {

std::optional<std::uint64_t> read_whole_number(std::string_view digits, std::uint64_t max) {
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Twenty nines overflow and set ec; 300 with a max of 255 fails the last test.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > max)
        return std::nullopt;
    return value;
}

}  // namespace ct::base
