// JSON string escaping as the JSON library writes it without ASCII-only output: '"' and '\\'
// and the short escapes \b \f \n \r \t, every other byte below 0x20 as \u00xx in lower case,
// and every other byte (DEL and bytes above ASCII included) as it is. Checking UTF-8 is left
// to the callers: each has its own way with text that is not (see `ascii` below).
//
// The writers of long texts (a vault document, a list of many credentials, a tool's answer
// of megabytes) call this for every string: the escaped size is measured first, 16 bytes a
// step, so that the output grows once, and the text is then copied in runs between the bytes
// that need an escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ct::base::json {

struct EscapedSize {
    std::size_t size = 0;  // the escaped bytes, without the quotes
    bool ascii = true;     // no byte above 0x7f: the text is UTF-8 without checking
};

namespace escape_detail {

// For each byte: 0 when written as it is, else the second byte of its escape ('u' for the
// \u00xx form).
struct Table {
    char second[256] = {};
    constexpr Table() {
        for (int c = 0; c < 0x20; ++c)
            second[c] = 'u';
        second[static_cast<unsigned char>('"')] = '"';
        second[static_cast<unsigned char>('\\')] = '\\';
        second[static_cast<unsigned char>('\b')] = 'b';
        second[static_cast<unsigned char>('\f')] = 'f';
        second[static_cast<unsigned char>('\n')] = 'n';
        second[static_cast<unsigned char>('\r')] = 'r';
        second[static_cast<unsigned char>('\t')] = 't';
    }
};
inline constexpr Table kTable{};

// The bytes one byte becomes.
inline constexpr std::size_t escaped_length(unsigned char c) {
    const char second = kTable.second[c];
    return second == 0 ? 1 : second == 'u' ? 6 : 2;
}

inline char* write_escape(unsigned char c, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char second = kTable.second[c];
    out[0] = '\\';
    out[1] = second;
    if (second != 'u')
        return out + 2;
    out[2] = '0';
    out[3] = '0';
    out[4] = kHex[c >> 4];
    out[5] = kHex[c & 0x0F];
    return out + 6;
}

#if defined(__SSE2__)
// The set bits of a block's 16-bit mask, without the library call __builtin_popcount makes
// where the instruction set has no POPCNT.
inline unsigned bits_set(unsigned mask) {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}

struct Block {
    unsigned special;  // bytes that need an escape
    unsigned control;  // of those, the bytes below 0x20
    unsigned high;     // bytes above 0x7f
};

inline Block classify(const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Unsigned v <= 0x1f: the lesser of v and 0x1f is v itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const auto control_bits = static_cast<unsigned>(_mm_movemask_epi8(control));
    const auto other_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, backslash)));
    return Block{control_bits | other_bits, control_bits, static_cast<unsigned>(_mm_movemask_epi8(v))};
}

// Of the control bytes of a block, those with a short escape: \b \t \n \f \r.
inline unsigned short_controls(const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // \b \t \n are 8..10, \f \r are 12 and 13: v - 8 in 0..5 but not 3.
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(8));
    const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(5)), shifted);
    const __m128i vertical_tab = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0B));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(vertical_tab, in_range)));
}
#endif

}  // namespace escape_detail

// The escaped size of `text` (quotes not counted), and whether it is all ASCII.
inline EscapedSize escaped_size(std::string_view text) {
    const char* at = text.data();
    std::size_t left = text.size();
    std::size_t size = left;
    unsigned high = 0;
#if defined(__SSE2__)
    for (; left >= 16; at += 16, left -= 16) {
        const escape_detail::Block block = escape_detail::classify(at);
        high |= block.high;
        if (block.special == 0)
            continue;
        // One more byte for each escape, four more again for each \u00xx.
        size += escape_detail::bits_set(block.special);
        if (block.control != 0) {
            const unsigned long_form = block.control & ~escape_detail::short_controls(at);
            size += 4 * std::size_t{escape_detail::bits_set(long_form)};
        }
    }
#endif
    for (; left > 0; ++at, --left) {
        const auto c = static_cast<unsigned char>(*at);
        high |= c & 0x80;
        size += escape_detail::escaped_length(c) - 1;
    }
    return EscapedSize{size, high == 0};
}

// The first offset at or after `from` whose byte is not plain ASCII (one that needs an escape
// or is above 0x7f), or the text's size: what a reader of JSON strings may skip at once.
inline std::size_t plain_ascii_end(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
    while (text.size() - from >= 16) {
        const escape_detail::Block block = escape_detail::classify(text.data() + from);
        const unsigned stop = block.special | block.high;
        if (stop != 0)
            return from + static_cast<std::size_t>(__builtin_ctz(stop));
        from += 16;
    }
#endif
    while (from < text.size()) {
        const auto c = static_cast<unsigned char>(text[from]);
        if (c >= 0x80 || escape_detail::kTable.second[c] != 0)
            return from;
        ++from;
    }
    return from;
}

// Writes the escaped `text` (without quotes) at `out`, which has room for escaped_size(text)
// bytes; gives the end of what was written.
inline char* write_escaped(std::string_view text, char* out) {
    const char* at = text.data();
    const char* const end = at + text.size();
#if defined(__SSE2__)
    // Whole blocks are stored at once, also past the next escape: the room left is never less
    // than the input left, so a block's 16 bytes always fit, and what follows an escape is
    // written again from there. While 32 bytes are left, the 16 after any escape of a block
    // can be loaded, so each escape of the block is written in turn without looking again.
    const auto load = [](const char* from) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)); };
    const auto store = [](char* to, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes); };
    while (end - at >= 32) {
        unsigned special = escape_detail::classify(at).special;
        store(out, load(at));
        unsigned consumed = 0;  // of the block's bytes, those written up to `out`
        while (special != 0) {
            const auto escaped = static_cast<unsigned>(__builtin_ctz(special));
            out = escape_detail::write_escape(static_cast<unsigned char>(at[escaped]), out + (escaped - consumed));
            consumed = escaped + 1;
            store(out, load(at + consumed));
            special &= special - 1;
        }
        out += 16 - consumed;
        at += 16;
    }
    while (end - at >= 16) {
        const unsigned special = escape_detail::classify(at).special;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
        if (special == 0) {
            at += 16;
            out += 16;
            continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(special));
        at += plain;
        out = escape_detail::write_escape(static_cast<unsigned char>(*at), out + plain);
        ++at;
    }
#endif
    for (; at < end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (escape_detail::kTable.second[c] == 0)
            *out++ = static_cast<char>(c);
        else
            out = escape_detail::write_escape(c, out);
    }
    return out;
}

inline constexpr std::size_t kRoomAfterLongText = 4096;

// Appends `text` quoted and escaped to `out` (a string or byte buffer with resize and data),
// growing it once. Gives whether the text was all ASCII.
template <typename Buffer>
bool append_quoted(std::string_view text, Buffer& out) {
    const EscapedSize measured = escaped_size(text);
    const std::size_t start = out.size();
    const std::size_t size = start + measured.size + 2;
    // A long text leaves room for what usually follows it (the rest of its record), so that
    // the next byte does not move megabytes.
    if (size > out.capacity() && measured.size >= kRoomAfterLongText)
        out.reserve(size + kRoomAfterLongText);
    out.resize(size);
    char* at = reinterpret_cast<char*>(out.data()) + start;
    *at++ = '"';
    if (measured.size == text.size()) {
        if (!text.empty())
            std::memcpy(at, text.data(), text.size());
        at += text.size();
    } else {
        at = write_escaped(text, at);
    }
    *at = '"';
    return measured.ascii;
}

}  // namespace ct::base::json
