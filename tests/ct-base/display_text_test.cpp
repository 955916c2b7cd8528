#include "ct-base/display_text.hpp"

#include <gtest/gtest.h>

namespace ct::base {
namespace {

TEST(DisplayText, ControlCharactersAreShownEscaped) {
    struct Case {
        std::string in;
        std::string message;  // LineFeeds::keep
        std::string field;    // LineFeeds::escape
    } cases[] = {
        {"plain text, 中文 and emoji \xF0\x9F\x98\x80", "plain text, 中文 and emoji \xF0\x9F\x98\x80",
         "plain text, 中文 and emoji \xF0\x9F\x98\x80"},
        {"\x1b[2Jgone\nnext", "\\u001b[2Jgone\nnext", "\\u001b[2Jgone\\u000anext"},
        {"a\tb\rc", "a\\u0009b\\u000dc", "a\\u0009b\\u000dc"},
        {std::string("nul\0bel\a", 8), "nul\\u0000bel\\u0007", "nul\\u0000bel\\u0007"},
        {"del\x7f", "del\\u007f", "del\\u007f"},
        // C1 controls as characters: U+0085 (NEL) and U+009B (CSI).
        {"x\xC2\x85y\xC2\x9B", "x\\u0085y\\u009b", "x\\u0085y\\u009b"},
        // U+00A0 and U+00BF are not controls.
        {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
        // A stray 0x9B byte is not passed on for a terminal to read as CSI.
        {"a\x9B" "1m", "a\xEF\xBF\xBD" "1m", "a\xEF\xBF\xBD" "1m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escape_display_text(c.in), c.message);
        EXPECT_EQ(escape_display_text(c.in, LineFeeds::escape), c.field);
    }
}

}  // namespace
}  // namespace ct::base
