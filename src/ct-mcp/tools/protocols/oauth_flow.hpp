// The logins of an OAuth2 credential: the authorisation code grant with PKCE (S256) and a
// loopback redirect, and the OpenID Connect discovery of a service's endpoints from its issuer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-net/https_client.hpp"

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

// The endpoints an issuer's discovery document names; they are checked where they are used.
struct OidcEndpoints {
    std::string token_endpoint;
    std::optional<std::string> authorization_endpoint;
    std::optional<std::string> device_authorization_endpoint;
};

// The largest discovery document read.
inline constexpr std::size_t kOidcDocumentLimit = 262144;

// The client of the discovery fetch: 15 s for the whole exchange. In test builds it takes the
// staged root's test-http-seam (a `ca=<PEM file>` line and a `connect_to=<entries>` line) when
// that file passes the installed-file rule; read once.
const ct::net::HttpsClientSettings& oidc_client_settings();

// Fetches "<issuer without trailing slashes>/.well-known/openid-configuration" (https only, no
// redirect followed, the body at most kOidcDocumentLimit bytes) and reads the endpoints of a
// document whose issuer is the requested one. The error's message is the failure text in the
// process language.
boost::asio::awaitable<ct::base::Result<OidcEndpoints>> discover_oidc_endpoints(
    const std::string& issuer, const ct::net::HttpsClientSettings& settings = oidc_client_settings());

}  // namespace ct::mcp
