#include "ct-base/sanitize_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ct-base/utf.hpp"

namespace ct::base {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(SanitizeDisplayText, CollapsesBlanksAndDropsHidingMarks) {
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"tidy\r\n\tup", "tidy up"},
        {"tidy  up", "tidy up"},
        {"\xE2\x80\xAE" "file.txt", "file.txt"},             // right-to-left override
        {"a \xE2\x80\x8B b", "a b"},                          // zero-width space inside a run
        {"a\xE2\x80\x8B" "b", "ab"},                          // dropped without trace
        {"\xE3\x80\x80 x y\xC2\xA0", "x y"},                  // U+3000 and U+00A0 at the ends
        {"a\x1B[31mb", "a [31mb"},                            // escape becomes a space
        {"a\xC2\x85\xC2\x9B" "b", "a b"},                     // C1 controls
        {"", std::nullopt},
        {"x", std::nullopt},
        {"  x \xE2\x80\x8F ", std::nullopt},                  // one character after cleaning
        {"xy", "xy"},
        {kEmoji, kEmoji},                                     // one character, two code units
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> in;
        if (c.input)
            in = *c.input;
        EXPECT_EQ(sanitize_display_text(in), c.expected) << c.input.value_or("(none)");
    }
}

TEST(SanitizeDisplayText, CutsTo300CodeUnits) {
    EXPECT_EQ(sanitize_display_text(repeat("\xE4\xB8\xAD", 400)), repeat("\xE4\xB8\xAD", 300));
    // The 300th code unit is the first half of a surrogate pair.
    const auto cut = sanitize_display_text(repeat("a", 299) + kEmoji);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, repeat("a", 299) + std::string(kReplacementCharacter));
}

TEST(SanitizePromptText, LeavesOneSpaceBetweenWordsAndNoControls) {
    EXPECT_EQ(sanitize_prompt_text("  a\xE2\x80\x8B b\t\n c  "), "a b c");
    EXPECT_EQ(sanitize_prompt_text(" \xE2\x80\x8B\t\xEF\xBB\xBF "), "");
    EXPECT_EQ(sanitize_prompt_text("x"), "x");
    const std::string long_text = repeat("ab ", 200);
    EXPECT_EQ(sanitize_prompt_text(long_text), long_text.substr(0, long_text.size() - 1));  // not cut
}

TEST(TruncateWithEllipsis, KeepsNCharactersInAll) {
    const std::string hundred = repeat("\xE4\xB8\xAD", 100);
    EXPECT_EQ(truncate_with_ellipsis(hundred, 100), hundred);
    EXPECT_EQ(truncate_with_ellipsis(hundred + "x", 100), repeat("\xE4\xB8\xAD", 99) + kEllipsis);
    EXPECT_EQ(truncate_with_ellipsis(kEmoji + kEmoji, 1), kEllipsis);
    EXPECT_EQ(truncate_with_ellipsis("", 1), "");
}

TEST(TruncateChars, CountsScalarValues) {
    EXPECT_EQ(truncate_chars(repeat(kEmoji, 3), 2), repeat(kEmoji, 2));
    EXPECT_EQ(truncate_chars("abc", 5), "abc");
    EXPECT_EQ(truncate_chars("a\xFF" "bc", 2), "a" + std::string(kReplacementCharacter));
}

}  // namespace
}  // namespace ct::base
