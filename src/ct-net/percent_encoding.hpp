// Percent-encoding and -decoding of bytes, shared by the URL parser and the form codec.
#pragma once

#include <string_view>

namespace ct::net::percent {

inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

constexpr bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Appends "%" and two upper-case hex digits for the byte.
template <typename Out>
void append_escaped(Out& out, unsigned char byte) {
    out.push_back('%');
    out.push_back(kHexUpper[byte >> 4]);
    out.push_back(kHexUpper[byte & 0xF]);
}

// Appends the bytes with each "%" followed by two hex digits replaced by the byte they name;
// any other "%" stays as it is. `plus_is_space` turns "+" into a space first (form bodies).
template <typename Out>
void append_decoded(Out& out, std::string_view text, bool plus_is_space = false) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(plus_is_space && c == '+' ? ' ' : c);
        }
    }
}

}  // namespace ct::net::percent
