/*
 * Pins exact texts and values for the RFC 3339, hex and random helpers. Times are checked in both
 * directions, with malformed input and the ends of the range beside the good cases. The random
 * test can only compare two draws, since it has no fixed answer.
 */
#include "ct-base/random.hpp"
#include "ct-base/time.hpp"

#include <gtest/gtest.h>

namespace ct::base {
namespace {

TEST(Rfc3339, FormatsUtcWithMillisecondsAndReadsBack) {
    const auto t = from_unix_millis(1797498224123);  // 2026-12-17T09:03:44.123Z
    EXPECT_EQ(format_rfc3339_millis(t), "2026-12-17T09:03:44.123Z");
    EXPECT_EQ(format_rfc3339_millis(from_unix_millis(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(parse_rfc3339("2026-12-17T09:03:44.123Z"), t);
    // 10:03:44 at one hour ahead of UTC is 09:03:44Z, the same instant.
    EXPECT_EQ(parse_rfc3339("2026-12-17T10:03:44.123+01:00"), t);
    for (std::string_view bad : {"2026-12-17 09:03:44Z", "2026-02-30T00:00:00Z", "2026-12-17T09:03:44",
                                 "2026-12-17T09:03:44.Z", "2026-12-17T09:03:44Zx", ""})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

TEST(Rfc3339, MillisecondFormsSpanEveryFourDigitYear) {
    // Past 2262 the clock's nanoseconds overflow; these forms never pass through them.
    EXPECT_EQ(format_unix_millis_rfc3339(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_unix_millis_rfc3339(kMaxRfc3339Millis), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(format_unix_millis_rfc3339(1797498224123), "2026-12-17T09:03:44.123Z");
    EXPECT_FALSE(format_unix_millis_rfc3339(kMaxRfc3339Millis + 1).has_value());
    EXPECT_FALSE(format_unix_millis_rfc3339(-1).has_value());
    EXPECT_FALSE(format_unix_millis_rfc3339(INT64_MIN).has_value());
    EXPECT_EQ(parse_rfc3339_millis("9999-12-31T23:59:59.999Z"), kMaxRfc3339Millis);
    // Reading accepts times before 1970, while the formatter above refuses -1.
    EXPECT_EQ(parse_rfc3339_millis("1969-12-31T23:59:59Z"), -1000);
    // The millisecond parser has just taken this same text.
    EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59.999Z").has_value());
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
    const std::vector<std::uint8_t> bytes{0x00, 0xab, 0x7f, 0xff};
    EXPECT_EQ(to_hex(bytes), "00ab7fff");
    EXPECT_EQ(from_hex("00AB7fff"), bytes);
    // An odd number of digits fails, and so does an even number of non-hex letters.
    EXPECT_FALSE(from_hex("abc").has_value());
    EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(Random, FillsAndDiffers) {
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    // Two equal draws of 32 bytes have a chance of 1 in 2^256.
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ct::base
