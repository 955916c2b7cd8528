// The browser login of an OAuth2 credential: the authorisation code grant with PKCE (S256)
// and a loopback redirect. For now the values one login makes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::mcp {

inline constexpr std::size_t kCodeVerifierBytes = 32;  // 43 base64url characters
inline constexpr std::size_t kStateBytes = 24;         // 32 base64url characters

// Fills the span with cryptographically random bytes.
using RandomSource = std::function<ct::base::Status(std::span<std::uint8_t>)>;

// The values made fresh for one login; a second login makes new ones, so a callback of an
// earlier attempt fails the state check.
struct PkceLogin {
    std::string code_verifier;
    std::string code_challenge;
    std::string state;
};

// base64url without padding of SHA-256 of the verifier's text.
std::string code_challenge_s256(std::string_view code_verifier);

// A verifier, its challenge and a state from `random` (the system's generator when empty);
// the source's failure is the error.
ct::base::Result<PkceLogin> make_pkce_login(const RandomSource& random = {});

}  // namespace ct::mcp
