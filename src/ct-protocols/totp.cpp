#include "ct-protocols/totp.hpp"

#include <cmath>

#include "ct-base/crypto.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::crypto::HashAlgorithm;

namespace {

// The value of an RFC 4648 Base32 character after ASCII upper-casing; -1 for any other.
int base32_value(char32_t c) {
    if (c >= 'a' && c <= 'z')
        c = c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z')
        return static_cast<int>(c - 'A');
    if (c >= '2' && c <= '7')
        return static_cast<int>(c - '2') + 26;
    return -1;
}

std::uint64_t step_counter(double time, std::uint64_t period) {
    const double steps = std::floor(time / static_cast<double>(period));
    // NaN (0/0) and negative times count from step 0; 2^64 and beyond saturate.
    if (!(steps > 0))
        return 0;
    if (steps >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(steps);
}

}  // namespace

Result<SecretBuffer> decode_totp_secret(std::string_view text) {
    // The characters that count, as code points: white space and "-" dropped first, so a
    // trailing "=" run is found after them.
    std::u32string kept;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = ct::base::decode_utf8_char(text, pos);
        pos += c.length;
        if (c.valid && (ct::base::is_white_space(c.code_point) || c.code_point == U'-'))
            continue;
        kept.push_back(c.valid ? c.code_point : U'\uFFFD');
    }
    while (!kept.empty() && kept.back() == U'=')
        kept.pop_back();

    SecretBuffer out;
    out.reserve(kept.size() * 5 / 8 + 1);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char32_t c : kept) {
        const int value = base32_value(c);
        if (value < 0) {
            ct::base::secure_wipe(kept.data(), kept.size() * sizeof(char32_t));
            return Error::invalid(
                ct::i18n::pick_text("TOTP 密钥不是合法的 Base32", "TOTP secret is not valid Base32"));
        }
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
            bits &= (1u << pending) - 1;
        }
    }
    ct::base::secure_wipe(kept.data(), kept.size() * sizeof(char32_t));
    bits = 0;
    return out;
}

std::string totp_code(std::span<const std::uint8_t> key, double time, std::uint32_t digits, std::uint64_t period,
                      std::string_view algorithm) {
    const std::uint64_t counter = step_counter(time, period);
    std::uint8_t message[8];
    for (int i = 0; i < 8; ++i)
        message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    const HashAlgorithm hash = algorithm == "SHA256"   ? HashAlgorithm::sha256
                               : algorithm == "SHA512" ? HashAlgorithm::sha512
                                                       : HashAlgorithm::sha1;
    const SecretBuffer mac = ct::base::crypto::hmac(hash, key, message);
    const std::size_t offset = mac[mac.size() - 1] & 0x0f;
    const std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    // 10^digits in wrapping 32-bit arithmetic; from 32 digits on it wraps to 0, and the
    // number is then taken whole rather than divided by zero.
    std::uint32_t modulus = 1;
    for (std::uint32_t i = 0; i < digits && modulus != 0; ++i)
        modulus *= 10;
    const std::uint32_t code = modulus == 0 ? number : number % modulus;
    std::string text = std::to_string(code);
    if (text.size() < digits)
        text.insert(0, digits - text.size(), '0');
    return text;
}

}  // namespace ct::protocols
