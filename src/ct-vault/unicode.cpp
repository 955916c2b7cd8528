/*
 * Measures and trims UTF-8 text one scalar value at a time, without allocating. Both operations
 * share a strict decoder that reports an invalid sequence as length 0: counting then moves on by
 * one byte, while trimming stops and keeps the byte. The trimmed result is a view into the
 * caller's text and must not outlive it.
 */
#include "ct-vault/unicode.hpp"

#include <cstdint>

namespace ct::vault::unicode {

namespace {

// Decodes the valid UTF-8 sequence at text[i]; returns its length (0 if invalid) and the
// scalar value in `cp`.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, i, cp);
        if (len == 0) {
            ++units;
            ++i;
            continue;
        }
        // U+1F600 takes four bytes in UTF-8 and counts 2 here, as a surrogate pair.
        units += cp > 0xFFFF ? 2 : 1;
        i += len;
    }
    return units;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, begin, cp);
        if (len == 0 || !is_white_space(cp))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = end - 1;
        // For "a" followed by E3 80 80, start moves from 3 to 1, and U+3000 is decoded there and
        // trimmed.
        while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp = 0;
        const std::size_t len = decode_at(text, start, cp);
        // The sequence must end exactly at `end`. In "a", 20, 80 the space decodes to length 1
        // where 2 is needed, so the stray byte and the space before it stay.
        if (len != end - start || !is_white_space(cp))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace ct::vault::unicode
