/*
 * Runs a table of texts through the whole-number reader, each with its own upper limit, and
 * expects either the value or nothing.
 */
#include "ct-base/whole_number.hpp"

#include <gtest/gtest.h>

namespace ct::base {
namespace {

// The limit itself is allowed and one more is refused: 4294967295 passes under UINT32_MAX,
// 4294967296 does not. Leading zeros are accepted, so "0042" reads as 42.
TEST(WholeNumber, DigitsOnlyUpToTheLargestAllowed) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", UINT64_MAX, 0},
        {"0042", UINT64_MAX, 42},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"4294967295", UINT32_MAX, UINT32_MAX},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"1.0", UINT64_MAX, std::nullopt},
        {"0x10", UINT64_MAX, std::nullopt},
        {"\xd9\xa1", UINT64_MAX, std::nullopt},  // a digit of another script
    };
    for (const Case& c : cases) {
        // Names the failing text, which the comparison alone would not show.
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_whole_number(c.text, c.max), c.expected);
    }
}

}  // namespace
}  // namespace ct::base
