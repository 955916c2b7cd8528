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

TEST(SanitizeDisplayText, RemovedAndBlankSetsAtTheirEdges) {
    // Removed: nothing is left between the two letters.
    for (char32_t c : {0x061C, 0x200B, 0x200F, 0x202A, 0x202E, 0x2060, 0x2069, 0xFEFF}) {
        std::string in = "a";
        append_utf8(in, c);
        in += "b";
        EXPECT_EQ(sanitize_display_text(in), "ab") << std::hex << static_cast<std::uint32_t>(c);
    }
    // Blank: one space between the two letters.
    for (char32_t c : {0x01, 0x1F, 0x20, 0x7F, 0x85, 0x9F, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000}) {
        std::string in = "a";
        append_utf8(in, c);
        in += "b";
        EXPECT_EQ(sanitize_display_text(in), "a b") << std::hex << static_cast<std::uint32_t>(c);
    }
    // Just outside both sets: kept as they are.
    for (char32_t c : {0x061B, 0x061D, 0x2010, 0x2030, 0x205E, 0x206A, 0xFEFE, 0xA1}) {
        std::string in = "a";
        append_utf8(in, c);
        in += "b";
        EXPECT_EQ(sanitize_display_text(in), in) << std::hex << static_cast<std::uint32_t>(c);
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
    EXPECT_EQ(truncate_chars("a\xFF" "bc", 2), std::string("a").append(kReplacementCharacter));
}

}  // namespace
}  // namespace ct::base
