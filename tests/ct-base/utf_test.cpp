#include "ct-base/utf.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace ct::base {
namespace {

const std::string kFffd(kReplacementCharacter);

TEST(Utf16, DecodeReplacesUnpairedSurrogates) {
    EXPECT_EQ(decode_utf16_lossy(u"\xD800" u"A"), kFffd + "A");
    EXPECT_EQ(decode_utf16_lossy(u"A\xDC00"), "A" + kFffd);
    EXPECT_EQ(decode_utf16_lossy(u"\xDC00\xD800"), kFffd + kFffd);  // reversed pair
    EXPECT_EQ(decode_utf16_lossy(u"\xD83D\xDE00 \x4E2D"), "\xF0\x9F\x98\x80 \xE4\xB8\xAD");
    EXPECT_EQ(encode_utf16("\xF0\x9F\x98\x80\xE4\xB8\xAD"), u"\xD83D\xDE00\x4E2D");
}

TEST(Utf16, CountsAndCutsInCodeUnits) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two units
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("\xC3\xA9" + emoji), 3u);
    EXPECT_EQ(utf16_length("a\xFF" "b"), 3u);  // an ill-formed byte counts as one U+FFFD

    EXPECT_EQ(truncate_utf16("a" + emoji + "b", 3), "a" + emoji);
    // The cut falls inside the pair: the lone high surrogate reads as U+FFFD.
    EXPECT_EQ(truncate_utf16("a" + emoji + "b", 2), "a" + kFffd);
    EXPECT_EQ(truncate_utf16("abc", 0), "");
    EXPECT_EQ(truncate_utf16("abc", 10), "abc");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
        {"a\x80" "b", "a" + kFffd + "b"},
        {"\xE4\xB8" "x", kFffd + "x"},           // truncated sequence: one replacement
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // encoded surrogate
        {"\xC0\xAF", kFffd + kFffd},              // overlong form
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

// The validity check takes the common forms in shortcuts; scalar by scalar decoding, which
// refuses overlong forms, surrogates, values past U+10FFFF and cut sequences, is its reference.
TEST(Utf8, ValidityAgreesWithDecodingScalarByScalarOverSeededTexts) {
    const auto by_decoding = [](std::string_view text) {
        for (std::size_t pos = 0; pos < text.size();) {
            const Utf8Char d = decode_utf8_char(text, pos);
            if (!d.valid)
                return false;
            pos += d.length;
        }
        return true;
    };
    // Whole scalars of each length at the edges of their ranges, and single bytes at the edges
    // of each lead's and continuation's range, which cut, extend or replace them.
    const std::string_view pieces[] = {"a", "\"", std::string_view("\0", 1), "\x7F", "\xC2\x80", "\xDF\xBF",
                                       "\xE0\xA0\x80", "\xE4\xB8\xAD", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
                                       "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "xxxxxxx"};
    constexpr unsigned char kBytes[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                        0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(20261229);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<std::size_t> byte(0, std::size(kBytes) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::size_t valid = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string text;
        const int odd_bytes = percent(random) < 30 ? 0 : 10;  // some texts have none
        for (std::size_t k = length(random); k > 0; --k) {
            if (percent(random) < odd_bytes)
                text.push_back(static_cast<char>(kBytes[byte(random)]));
            else
                text.append(pieces[piece(random)]);
        }
        const bool expected = by_decoding(text);
        valid += expected ? 1 : 0;
        ASSERT_EQ(is_valid_utf8(text), expected) << ::testing::PrintToString(text);
    }
    // Both answers come often.
    EXPECT_GT(valid, 20000u);
    EXPECT_LT(valid, 80000u);
}

TEST(WhiteSpace, TrimUsesTheUnicodeSet) {
    EXPECT_EQ(trim_white_space(" \t\nS-1-5-18\r\n"), "S-1-5-18");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");  // U+3000, U+00A0
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
    EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    EXPECT_TRUE(is_white_space(0x2028));
    EXPECT_FALSE(is_white_space(0x180E));
}

TEST(WhiteSpace, TrimKeepsEveryByteBetweenTheEnds) {
    // Ends of ASCII are found without decoding what lies between them; an end that is not
    // ASCII, valid or not, is judged by decoding the text from its start.
    const std::string long_line = "{\"a\":\"" + std::string(100000, 'x') + "\xE4\xB8\xAD\"}";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" a\xE3\x80\x80" "b\t", "a\xE3\x80\x80" "b"},  // U+3000 inside stays
        {"a\xFF\xC2" "b", "a\xFF\xC2" "b"},                  // bad bytes inside stay
        {" a\xC2 ", "a\xC2"},                           // a cut-off sequence ends the text
        {"\xE3\x80 x ", "\xE3\x80 x"},                   // and starts it
        {"\xC2\x85" "a\xE2\x80\xA8", "a"},                  // U+0085 and U+2028 at the ends
        {"\r\n", ""},
        {"", ""},
        {"\n" + long_line + " \n", long_line},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.in), c.out) << c.in.substr(0, 40);
}

TEST(Utf8, ControlCharactersAreC0DeleteAndC1) {
    for (std::string_view text : {std::string_view("a\x1f" "b"), std::string_view("\t"), std::string_view("\x7f"),
                                  std::string_view("a\xc2\x80"), std::string_view("\xc2\x85"), std::string_view("\xc2\x9f"),
                                  std::string_view("a\0b", 3)})
        EXPECT_TRUE(has_control_character(text)) << text;
    for (std::string_view text : {"", "plain text", "\xc2\xa0", "\xc2\xa9 \xe2\x80\xa8", "\xf0\x9f\x98\x80", " ~"})
        EXPECT_FALSE(has_control_character(text)) << text;
}

}  // namespace
}  // namespace ct::base
