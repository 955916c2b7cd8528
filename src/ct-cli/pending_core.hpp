// Stand-ins until the dispatcher's prompt-text helpers are merged; removed then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ct-base/utf.hpp"

namespace ct::cli::pending {

// Zero-width characters and bidirectional controls, which could hide or reorder the text around
// them.
inline bool dropped(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Joins surrogate pairs, so that one element is one code point: D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600.
inline std::u32string scalars(std::string_view text) {
    const std::u16string units = base::encode_utf16(text);
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

inline std::string utf8(const std::u32string& text) {
    std::u16string units;
    for (char32_t c : text) {
        if (c >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return base::decode_utf16_lossy(units);
}

// Turns each run of white space and control characters into one space, with none at either end: "
// a\n\tb " becomes "a b". A space is written only once a later character is kept, so a trailing
// run vanishes; dropped characters do not split a run.
inline std::string sanitize_prompt_text(std::string_view text) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : scalars(text)) {
        if (dropped(c))
            continue;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || base::is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out.push_back(U' ');
        pending_space = false;
        out.push_back(c);
    }
    return utf8(out);
}

// The result holds at most n code points, the ellipsis included: "abcde" with n = 3 keeps "ab" and
// adds the ellipsis. An n of 0 counts as 1.
inline std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
    std::u32string s = scalars(text);
    if (n == 0)
        n = 1;
    if (s.size() <= n)
        return std::string(text);
    s.resize(n - 1);
    s.push_back(U'\u2026');
    return utf8(s);
}

}  // namespace ct::cli::pending
