/*
 * Cleans client text in one pass over its decoded UTF-8, a pass that both public cleaners share;
 * the display form then applies a minimum and a cut counted in UTF-16 units. The ellipsis cut
 * stands apart and counts code points of the text as given.
 */
#include "ct-base/sanitize_text.hpp"

#include "ct-base/utf.hpp"

namespace ct::base {

bool is_invisible_mark(char32_t c) noexcept {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

namespace {

constexpr std::size_t kDisplayTextUnits = 300;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool is_blank(char32_t c) { return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c); }

// Drops the marks and turns every run of blanks between two kept characters into one space;
// runs at either end go. Ill-formed bytes are read as U+FFFD.
std::string collapse_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decode_utf8_char(text, pos);
        pos += c.length;
        if (is_invisible_mark(c.code_point))
            continue;
        if (is_blank(c.code_point)) {
            // A blank run is only noted here and written when the next kept character arrives, so
            // runs at either end vanish: " a \t b " gives "a b". Marks are skipped before this
            // test, so one inside a run does not split it.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out.push_back(' ');
        pending_space = false;
        append_utf8(out, c.code_point);
    }
    return out;
}

}  // namespace

std::optional<std::string> sanitize_display_text(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    const std::string clean = collapse_blanks(*text);
    if (utf16_length(clean) < 2)
        return std::nullopt;
    return truncate_utf16(clean, kDisplayTextUnits);
}

std::string sanitize_prompt_text(std::string_view text) { return collapse_blanks(text); }

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
    if (n == 0)
        n = 1;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars)
        pos += decode_utf8_char(text, pos).length;
    if (chars <= n)
        return std::string(text);
    // One place of the n goes to the ellipsis: "abcdef" with n = 4 gives "abc…".
    return truncate_chars(text, n - 1) + std::string(kEllipsis);
}

}  // namespace ct::base
