// The one-pass escaper against the JSON library's own writer: every byte value at every offset
// of strings around one and two 16-byte blocks, over plain text and over text dense with
// escapes, multi-byte characters across block edges, and text that is not UTF-8 (kept as it
// is and reported, for each writer to handle in its own way).
#include "ct-base/json_escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"

namespace ct::base::json {
namespace {

// What the library writes for the string.
std::string library_written(std::string_view s) { return to_std(write_compact(Json(text(s)))); }

std::string one_pass_text(std::string_view s, bool* ascii = nullptr) {
    std::string out = "=";  // appended after what is there
    const bool all_ascii = append_quoted(s, out);
    if (ascii)
        *ascii = all_ascii;
    EXPECT_EQ(out.size(), 1 + 2 + escaped_size(s).size);
    return out.substr(1);
}

// Fillers of `length` bytes: plain letters, and text where every other byte is escaped.
std::string escape_filler(std::size_t length, bool dense) {
    static constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::string_view kDense = "a\"b\\c\nd\x01" "e\tf\x1f" "g\rh\x7f";
    const std::string_view pattern = dense ? kDense : kPlain;
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(pattern[i % pattern.size()]);
    return out;
}

TEST(JsonEscape, EveryByteAtEveryOffsetAsTheLibraryWritesIt) {
    for (const bool dense : {false, true}) {
        for (const std::size_t length : {1, 15, 16, 17, 31, 32, 33}) {
            for (std::size_t offset = 0; offset < length; ++offset) {
                for (int value = 0; value < 256; ++value) {
                    std::string s = escape_filler(length, dense);
                    s[offset] = static_cast<char>(value);
                    SCOPED_TRACE(testing::Message() << "dense " << dense << ", length " << length << ", offset "
                                                    << offset << ", byte " << value);
                    bool ascii = false;
                    const std::string got = one_pass_text(s, &ascii);
                    EXPECT_EQ(ascii, value < 0x80);
                    if (value < 0x80) {
                        ASSERT_EQ(got, library_written(s));
                        continue;
                    }
                    // A lone byte above ASCII is not UTF-8: it is kept as it is, and the
                    // library's form is that of its lossy text (U+FFFD in its place).
                    ASSERT_FALSE(is_valid_utf8(s));
                    std::string around = s;
                    around[offset] = 'a';
                    std::string expected = one_pass_text(around);
                    expected[1 + escaped_size(std::string_view(around).substr(0, offset)).size] =
                        static_cast<char>(value);
                    ASSERT_EQ(got, expected);
                    ASSERT_EQ(one_pass_text(utf8_lossy(s)), library_written(s));
                }
            }
        }
    }
}

TEST(JsonEscape, MultiByteCharactersAcrossBlockEdges) {
    const std::string_view characters[] = {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"};
    for (const bool dense : {false, true}) {
        for (const std::string_view character : characters) {
            for (std::size_t offset = 0; offset + character.size() <= 34; ++offset) {
                std::string s = escape_filler(34, dense);
                s.replace(offset, character.size(), character);
                SCOPED_TRACE(testing::Message() << "dense " << dense << ", offset " << offset);
                bool ascii = true;
                ASSERT_EQ(one_pass_text(s, &ascii), library_written(s));
                EXPECT_FALSE(ascii);
            }
        }
    }
}

TEST(JsonEscape, TextThatIsNotUtf8IsKeptAsItIs) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"a cut-off character at the end", escape_filler(20, false) + "\xe4\xb8"},
        {"a continuation byte alone in a block", escape_filler(16, true) + "\x80" + escape_filler(16, false)},
        {"an overlong form", "\xc0\xaf" + escape_filler(30, false)},
        {"a surrogate's form", escape_filler(14, false) + "\xed\xa0\x80" + escape_filler(14, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(is_valid_utf8(c.text));
        bool ascii = true;
        const std::string got = one_pass_text(c.text, &ascii);
        EXPECT_FALSE(ascii);
        // The bytes above ASCII come out unchanged: reading back the escapes gives the text.
        std::string back;
        for (std::size_t i = 1; i + 1 < got.size(); ++i) {
            if (got[i] != '\\') {
                back.push_back(got[i]);
                continue;
            }
            const char second = got[++i];
            switch (second) {
                case 'b': back.push_back('\b'); break;
                case 'f': back.push_back('\f'); break;
                case 'n': back.push_back('\n'); break;
                case 'r': back.push_back('\r'); break;
                case 't': back.push_back('\t'); break;
                case 'u': back.push_back(static_cast<char>(std::stoi(got.substr(i + 1, 4), nullptr, 16))); i += 4; break;
                default: back.push_back(second);
            }
        }
        EXPECT_EQ(back, c.text);
        // What the library writes is the lossy text's form.
        EXPECT_EQ(one_pass_text(utf8_lossy(c.text)), library_written(c.text));
    }
}

TEST(JsonEscape, LongTextsAndTheEmptyOne) {
    EXPECT_EQ(one_pass_text(""), "\"\"");
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += escape_filler(static_cast<std::size_t>(i % 53), i % 3 == 0) + "\xe4\xb8\xad";
    EXPECT_EQ(one_pass_text(long_text), library_written(long_text));
    // Into the wiping string type too, after text already there.
    String into = text("[");
    EXPECT_FALSE(append_quoted(long_text, into));
    EXPECT_EQ(to_std(into), "[" + library_written(long_text));
}

}  // namespace
}  // namespace ct::base::json
