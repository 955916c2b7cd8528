// The identifiers the remote engine draws: a random token of 16 bytes (nonces, pairing tokens,
// directory commit ids) and the approval id, a ULID that sorts by its creation second.
#pragma once

#include <cstdint>
#include <string>

#include "ct-base/result.hpp"

namespace ct::remote {

// 16 fresh bytes as 22 characters of base64url without padding: the first half of the SHA-256
// of a fresh P-256 public key's canonical JWK. Fails only when no key can be drawn.
ct::base::Result<std::string> random_token();

// 26 characters of Crockford base32, most significant first: the low 48 bits of
// max(now, 0) x 1000 (saturating; whole seconds), then 80 bits of a fresh random token.
ct::base::Result<std::string> new_ulid(std::int64_t now);

}  // namespace ct::remote
