// Time-based one-time passwords (RFC 6238 over RFC 4226) and their Base32 keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

// The key bytes of a Base32 text (RFC 4648 section 6): ASCII letters of either case, with
// Unicode white space and "-" anywhere and "=" at the end ignored; leftover bits dropped.
// Anything else fails with "TOTP secret is not valid Base32".
ct::base::Result<ct::base::SecretBuffer> decode_totp_secret(std::string_view text);

// The code at Unix time `time` (seconds, fraction allowed): HMAC-SHA-256 for "SHA256",
// HMAC-SHA-512 for "SHA512", HMAC-SHA-1 for any other text; `digits` decimal digits with
// leading zeros. The step counter saturates at 0 and 2^64 - 1.
std::string totp_code(std::span<const std::uint8_t> key, double time, std::uint32_t digits, std::uint64_t period,
                      std::string_view algorithm);

// The setup check of a totp credential: the secret `secret` is a Base32 key or an
// otpauth://totp link (whose label, issuer, digits, period and algorithm fill what the config
// leaves unset); gives the TotpConfig and {secret: the key as upper-case Base32 without
// white space, "-" or trailing "="}.
ct::base::Result<CheckedCredential<TotpConfig>> validate_totp_credential(const Json& config, const Json& secrets);

// The codes of a stored totp credential at one instant.
struct TotpCodes {
    std::string code;
    std::optional<std::string> next_code;  // only in the last 5 seconds of a step
    std::optional<std::string> issuer;
    std::optional<std::string> account;
    std::uint64_t remaining_seconds = 0;  // 1 to period
};

// Reads the credential (read only) and computes its codes at the clock's time. Another kind
// fails with "\"t/n\" is not a TOTP credential"; a stored configuration that does not read,
// has a period of 0 or more than 9 digits, or a record without its key fails with "TOTP
// configuration is corrupted".
ct::base::Result<TotpCodes> totp_codes(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                       std::string_view type, std::string_view name);

}  // namespace ct::protocols
