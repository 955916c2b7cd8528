#include "ct-base/base64.hpp"

namespace ct::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes into any byte container with push_back/reserve; false on a non-canonical text.
template <typename Out>
bool decode_into(std::string_view text, Out& out) {
    if (text.size() % 4 != 0)
        return false;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // "=" may stand only in the last group, in its last one or two places.
        std::size_t pad = 0;
        if (last) {
            if (text[i + 3] == '=')
                pad = text[i + 2] == '=' ? 2 : 1;
        }
        int v[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            v[k] = sextet(text[i + k]);
            if (v[k] < 0)
                return false;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                    (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad == 2) {
            if ((group & 0xFFFF) != 0)  // bits beyond the one encoded byte
                return false;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad == 1) {
            if ((group & 0xFF) != 0)
                return false;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(group));
    }
    return true;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(g >> 18) & 63]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(kAlphabet[(g >> 6) & 63]);
        out.push_back(kAlphabet[g & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t g = std::uint32_t{bytes[i]} << 16;
        if (rest == 2)
            g |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(g >> 18) & 63]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(g >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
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

std::optional<SecretBuffer> base64_decode_secret(std::string_view text) {
    SecretBuffer out;
    if (!decode_into(text, out))
        return std::nullopt;
    return out;
}

}  // namespace ct::base
