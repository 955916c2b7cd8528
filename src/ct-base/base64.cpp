#include "ct-base/base64.hpp"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ct::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet character; 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> kSextets = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xFF);
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}();

// Decodes a canonical text into exactly text.size() / 4 * 3 - padding bytes at `out`; false on
// a text that is not canonical. Whole groups are decoded in a tight loop; only the last group
// may carry padding. Without `Write` the text is only checked and `out` is never touched.
template <bool Write>
bool decode_groups(std::string_view text, std::uint8_t* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    for (std::size_t g = 0; g + 1 < groups; ++g, in += 4) {
        const std::uint32_t a = kSextets[in[0]], b = kSextets[in[1]], c = kSextets[in[2]], d = kSextets[in[3]];
        if ((a | b | c | d) & 0x80)
            return false;
        if constexpr (Write) {
            const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
            out[0] = static_cast<std::uint8_t>(v >> 16);
            out[1] = static_cast<std::uint8_t>(v >> 8);
            out[2] = static_cast<std::uint8_t>(v);
            out += 3;
        }
    }
    // The last group: "=" may stand only here, in its last one or two places.
    const std::size_t pad = in[3] == '=' ? (in[2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        std::uint32_t s = 0;
        if (k < 4 - pad) {
            s = kSextets[in[k]];
            if (s & 0x80)
                return false;
        }
        v = (v << 6) | s;
    }
    // Bits beyond the encoded bytes must be zero.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0))
        return false;
    if constexpr (!Write)
        return true;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad < 2)
        out[1] = static_cast<std::uint8_t>(v >> 8);
    if (pad < 1)
        out[2] = static_cast<std::uint8_t>(v);
    return true;
}

// The decoded size of a text of whole groups, or nothing when its length is not a multiple of 4.
std::optional<std::size_t> decoded_size(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t size = text.size() / 4 * 3;
    if (!text.empty() && text.back() == '=')
        size -= text[text.size() - 2] == '=' ? 2 : 1;
    return size;
}

// Decodes into a byte container with resize/data; false on a non-canonical text.
template <typename Out>
bool decode_into(std::string_view text, Out& out) {
    const auto size = decoded_size(text);
    if (!size)
        return false;
    if (text.empty())
        return true;
    out.resize(*size);
    return decode_groups<true>(text, out.data());
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

void base64_encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
    // Reserved once and written through a small block that stays in cache: a vault's
    // ciphertext is megabytes long, and sizing the text first would fill it once before it
    // is written.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    constexpr std::size_t kBlockGroups = 1024;
    char block[kBlockGroups * 4];
    std::size_t i = 0;
    while (i + 3 <= bytes.size()) {
        char* o = block;
        const std::size_t end = std::min(bytes.size() / 3 * 3, i + kBlockGroups * 3);
        for (; i < end; i += 3, o += 4) {
            const std::uint32_t g =
                (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
            o[0] = kAlphabet[(g >> 18) & 63];
            o[1] = kAlphabet[(g >> 12) & 63];
            o[2] = kAlphabet[(g >> 6) & 63];
            o[3] = kAlphabet[g & 63];
        }
        out.append(block, static_cast<std::size_t>(o - block));
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t g = std::uint32_t{bytes[i]} << 16;
        if (rest == 2)
            g |= std::uint32_t{bytes[i + 1]} << 8;
        const char tail[4] = {kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63],
                              rest == 2 ? kAlphabet[(g >> 6) & 63] : '=', '='};
        out.append(tail, 4);
    }
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!decode_into(text, out)) {
        // What was decoded before the fault may be part of a key. decode_into reserved the
        // whole length first, so no earlier buffer was left behind by a growth.
        secure_wipe(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

bool is_canonical_base64(std::string_view text) {
    return decoded_size(text) && (text.empty() || decode_groups<false>(text, nullptr));
}

std::size_t base64_alphabet_run(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Signed byte compares: every byte from 0x80 up is negative and so outside each range.
    const auto in_range = [](__m128i v, char lo, char hi) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i letters = _mm_or_si128(in_range(v, 'A', 'Z'), in_range(v, 'a', 'z'));
        const __m128i others = _mm_or_si128(in_range(v, '0', '9'), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))));
        if (_mm_movemask_epi8(_mm_or_si128(letters, others)) != 0xFFFF)
            break;
    }
#endif
    while (i < n && kSextets[p[i]] != 0xFF)
        ++i;
    return i;
}

std::optional<SecretBuffer> base64_decode_secret(std::string_view text) {
    SecretBuffer out;
    if (!decode_into(text, out))
        return std::nullopt;
    return out;
}

}  // namespace ct::base
