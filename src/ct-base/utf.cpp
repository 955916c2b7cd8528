/*
 * Converts, checks, measures and cuts UTF-8 and UTF-16 text. The UTF-8 readers step through the
 * bytes with one decoder, which reports a code point, a length of at least 1 and a validity flag,
 * so a loop that adds the length moves forward even on bad bytes. Conversion, counting and cutting
 * therefore agree on where a bad sequence ends and count it as one U+FFFD. The validity check, the
 * control character scan and the trimming add shortcuts on raw bytes for the common cases. No
 * state is kept between calls.
 */
#include "ct-base/utf.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ct-base/json_unescape.hpp"

namespace ct::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// The lead byte fixes how many continuation bytes follow and supplies the top bits; each
// continuation byte then adds six. E2 82 AC starts with 2, becomes 0x82, then 0x20AC, with length
// 3.
Utf8Char decode_utf8_char(std::string_view s, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80)
        return {b0, 1, true};
    std::size_t need = 0;
    // Bounds for the second byte only; some leads narrow them below. Later bytes may be anything
    // from 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms of ASCII, so they are left to the last branch.
    if (in_range(b0, 0xC2, 0xDF)) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (in_range(b0, 0xE0, 0xEF)) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in_range(b0, 0xF0, 0xF4)) {
        need = 3;
        cp = b0 & 0x07;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // The i bytes accepted so far are consumed and the offending one is not. E2 82 41 gives
        // length 2, and 41 is then read as the letter A.
        if (pos + i >= s.size())
            return {kReplacement, i, false};
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const bool ok = i == 1 ? in_range(b, lo, hi) : in_range(b, 0x80, 0xBF);
        if (!ok)
            return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) { json::append_utf8_to(out, cp); }

namespace {

std::size_t units_of(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace

std::string decode_utf16_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            // Steps over the low surrogate, which would otherwise be read again as an unpaired
            // one.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string encode_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: no sequence yields more units than it has bytes.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char d = decode_utf8_char(utf8, pos);
        pos += d.length;
        // The reverse of the pairing above: 0x1F600 leaves 0xF600, whose top bits give D83D and
        // low ten bits DE00.
        if (d.code_point >= 0x10000) {
            const char32_t v = d.code_point - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.code_point));
        }
    }
    return out;
}

namespace {

// A template so that secret text receives the bytes directly, with no ordinary string in between.
template <typename Out>
void append_lossy(Out& out, std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char d = decode_utf8_char(bytes, pos);
        if (d.valid)
            out.append(bytes.substr(pos, d.length));
        else
            out.append(kReplacementCharacter);
        pos += d.length;
    }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    append_lossy(out, bytes);
    return out;
}

void append_utf8_lossy(SecretString& out, std::string_view bytes) { append_lossy(out, bytes); }

// Works on bytes without decoding, since in well-formed text every byte of a longer character is
// 80 or above and C2 occurs only as a lead.
bool has_control_character(std::string_view utf8) noexcept {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        // U+0080..U+009F are C2 80..C2 9F.
        if (byte == 0xC2 && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

bool is_valid_utf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    const auto continuation = [&](std::size_t at) {
        return at < n && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
    };
    for (std::size_t pos = 0; pos < n;) {
        // ASCII, most of every text checked here, passes 16 or 8 bytes at a time.
#if defined(__SSE2__)
        if (n - pos >= 16 &&
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos))) == 0) {
            pos += 16;
            continue;
        }
#endif
        // A set top bit in any of the eight bytes sends the text to the slower steps. The copy
        // through memcpy allows any alignment, and byte order does not matter to the mask.
        if (pos + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        // The common forms at once, each exactly as decode_utf8_char takes it: ASCII, two bytes,
        // and three bytes of a lead whose second byte may be any continuation byte (most of the
        // BMP, the CJK scripts included).
        const auto b0 = static_cast<unsigned char>(bytes[pos]);
        if (b0 < 0x80) {
            ++pos;
            continue;
        }
        if (in_range(b0, 0xC2, 0xDF) && continuation(pos + 1)) {
            pos += 2;
            continue;
        }
        // E0 and ED restrict their second byte, so they are left to the full decoder, as are
        // four-byte leads and everything ill-formed or cut short.
        if (in_range(b0, 0xE1, 0xEF) && b0 != 0xED && continuation(pos + 1) && continuation(pos + 2)) {
            pos += 3;
            continue;
        }
        const Utf8Char d = decode_utf8_char(bytes, pos);
        if (!d.valid)
            return false;
        pos += d.length;
    }
    return true;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char d = decode_utf8_char(utf8, pos);
        units += units_of(d.code_point);
        pos += d.length;
    }
    return units;
}

std::string truncate_utf16(std::string_view utf8, std::size_t max_units) {
    std::string out;
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char d = decode_utf8_char(utf8, pos);
        const std::size_t n = units_of(d.code_point);
        // With "ab" and U+1F600 cut to 3 units, 2 + 2 exceeds 3 and one unit is free, so U+FFFD
        // fills it. Cut to 2, nothing is added.
        if (units + n > max_units) {
            if (units < max_units)  // only the high surrogate fits
                out.append(kReplacementCharacter);
            break;
        }
        if (d.valid)
            out.append(utf8.substr(pos, d.length));
        else
            out.append(kReplacementCharacter);
        units += n;
        pos += d.length;
    }
    return out;
}

// Finds the cut in whole decoded sequences first, so the lossy pass sees the same sequences and a
// bad one counts as one character.
std::string truncate_chars(std::string_view utf8, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < utf8.size() && chars < max_chars; ++chars)
        end += decode_utf8_char(utf8, end).length;
    return utf8_lossy(utf8.substr(0, end));
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

std::string_view trim_by_decoding(std::string_view utf8) noexcept {
    // The size stands for "nothing found yet", as no character starts there.
    std::size_t first = utf8.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Char d = decode_utf8_char(utf8, pos);
        if (!(d.valid && is_white_space(d.code_point))) {
            if (first == utf8.size())
                first = pos;
            // Moves past every character that is not white space, so it finally rests after the
            // last one.
            end = pos + d.length;
        }
        pos += d.length;
    }
    if (first == utf8.size())
        return utf8.substr(0, 0);
    return utf8.substr(first, end - first);
}

bool is_ascii_white_space(char c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
bool is_ascii(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

std::string_view trim_white_space(std::string_view utf8) noexcept {
    // However the bytes around it decode, an ASCII byte is a character of its own: ends that
    // are ASCII are found without decoding the text between them (a line of megabytes).
    std::size_t first = 0;
    while (first < utf8.size() && is_ascii_white_space(utf8[first]))
        ++first;
    if (first == utf8.size())
        return utf8.substr(0, 0);
    std::size_t end = utf8.size();
    // Needs no lower bound: the byte at first is not ASCII white space and stops the loop.
    while (is_ascii_white_space(utf8[end - 1]))
        --end;
    // A non-ASCII byte at either end may belong to a space such as U+00A0 or U+3000, which only
    // decoding can tell.
    if (is_ascii(utf8[first]) && is_ascii(utf8[end - 1]))
        return utf8.substr(first, end - first);
    return trim_by_decoding(utf8);
}

}  // namespace ct::base
