#include "ct-proxy/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ct::proxy {
namespace {

std::string redact(std::string_view text, std::vector<std::string_view> secrets) {
    const auto needles = redaction_needles(secrets);
    return std::string(replace_secret_variants(text, needles).view());
}

TEST(Redaction, ReplacesEveryOccurrenceWithoutRegardToAsciiCase) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> secrets;
        std::string_view expected;
    };
    const Case cases[] = {
        {"key sk-Zq8Lm3Pv7Rt2 rejected", {"sk-Zq8Lm3Pv7Rt2"}, "key [REDACTED] rejected"},
        {"KEY SK-ZQ8LM3PV7RT2, sk-zq8lm3pv7rt2", {"sk-Zq8Lm3Pv7Rt2"}, "KEY [REDACTED], [REDACTED]"},
        // Only ASCII letters fold: "@" and "`", "[" and "{" differ by the same bit but are
        // different characters.
        {"a`b{c and a@b[c", {"a@b[c"}, "a`b{c and [REDACTED]"},
        // Shorter than four bytes: never redacted; four bytes: redacted.
        {"abc abcd", {"abc"}, "abc abcd"},
        {"abc abcd", {"abcd"}, "abc [REDACTED]"},
        // Empty values and an empty list change nothing.
        {"nothing to hide", {""}, "nothing to hide"},
        {"nothing to hide", {}, "nothing to hide"},
        {"", {"secret"}, ""},
        // Occurrences that share bytes become one marker, so no part of either survives;
        // occurrences that only touch stay two.
        {"xxabcdefghyy", {"abcdef", "cdefgh"}, "xx[REDACTED]yy"},
        {"0123456789", {"5678", "0123", "2345"}, "[REDACTED]9"},
        {"aaaaaa", {"aaaa"}, "[REDACTED]"},
        {"abcdabcd", {"abcd"}, "[REDACTED][REDACTED]"},
        // A value inside a longer one and the same value twice.
        {"id=tok-abcd-1234 and tok-abcd", {"tok-abcd", "tok-abcd-1234", "tok-abcd"}, "id=[REDACTED] and [REDACTED]"},
        // UTF-8: whole characters match, non-ASCII letters are compared as they are, and
        // bytes that are not UTF-8 pass through untouched.
        {"mot: pässwört / PäSSWöRT / PÄSSWÖRT", {"pässwört"}, "mot: [REDACTED] / [REDACTED] / PÄSSWÖRT"},
        {"\xff" "secret\xfe", {"secret"}, "\xff[REDACTED]\xfe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact(c.text, c.secrets), c.expected) << c.text;
}

TEST(Redaction, NeedlesAreDistinctLongestFirstAndSkipShortValues) {
    const std::vector<std::string_view> secrets{"bbbb", "", "xyz", "aaaa", "longer-one", "bbbb"};
    const auto needles = redaction_needles(secrets);
    std::vector<std::string> got;
    for (const auto& n : needles.strings)
        got.emplace_back(n.view());
    EXPECT_EQ(got, (std::vector<std::string>{"longer-one", "aaaa", "bbbb"}));
    EXPECT_TRUE(redaction_needles(std::vector<std::string_view>{"ab", ""}).empty());
}

}  // namespace
}  // namespace ct::proxy
