// The escapes of JSON strings read back, for the readers that take strings straight from the
// text: the short escapes, \uXXXX in either case, and surrogate pairs, which must come whole
// (a lone or reversed surrogate is refused, as the strict reader refuses it).
#pragma once

#include <cstddef>
#include <string_view>

namespace ct::base::json {

// Appends the UTF-8 form of a Unicode scalar value to any text with push_back.
template <typename Out>
void append_utf8_to(Out& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace unescape_detail {

inline bool hex4(std::string_view text, std::size_t at, char32_t& out) {
    if (at + 4 > text.size())
        return false;
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = text[at + k];
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return false;
        value = value * 16 + static_cast<char32_t>(d);
    }
    out = value;
    return true;
}

}  // namespace unescape_detail

// The escape whose backslash is at `at` in `text`, appended to `out` as what it stands for;
// the offset just past it, or 0 when it is not a valid escape.
template <typename Out>
std::size_t append_unescaped(std::string_view text, std::size_t at, Out& out) {
    std::size_t i = at + 1;
    if (i >= text.size())
        return 0;
    switch (text[i]) {
        case '"':
        case '\\':
        case '/':
            out.push_back(text[i]);
            return i + 1;
        case 'b':
            out.push_back('\b');
            return i + 1;
        case 'f':
            out.push_back('\f');
            return i + 1;
        case 'n':
            out.push_back('\n');
            return i + 1;
        case 'r':
            out.push_back('\r');
            return i + 1;
        case 't':
            out.push_back('\t');
            return i + 1;
        case 'u':
            break;
        default:
            return 0;
    }
    char32_t cp = 0;
    if (!unescape_detail::hex4(text, i + 1, cp))
        return 0;
    i += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return 0;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low = 0;
        if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != 'u' || !unescape_detail::hex4(text, i + 2, low) ||
            low < 0xDC00 || low > 0xDFFF)
            return 0;
        i += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8_to(out, cp);
    return i;
}

}  // namespace ct::base::json
