#include "ct-mcp/tools/protocols/oauth_flow.hpp"

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

namespace {

ct::base::Result<std::string> random_text(const RandomSource& random, std::size_t size) {
    ct::base::SecretBuffer bytes(size);
    const ct::base::Status filled = random ? random(bytes.span()) : ct::base::fill_random(bytes.span());
    if (!filled)
        return filled.error();
    return ct::base::base64url_encode(bytes.span());
}

}  // namespace

std::string code_challenge_s256(std::string_view code_verifier) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(code_verifier.data());
    const auto digest = ct::base::crypto::sha256(std::span<const std::uint8_t>(bytes, code_verifier.size()));
    return ct::base::base64url_encode(digest);
}

ct::base::Result<PkceLogin> make_pkce_login(const RandomSource& random) {
    PkceLogin login;
    CT_ASSIGN_OR_RETURN(login.code_verifier, random_text(random, kCodeVerifierBytes));
    login.code_challenge = code_challenge_s256(login.code_verifier);
    CT_ASSIGN_OR_RETURN(login.state, random_text(random, kStateBytes));
    return login;
}

}  // namespace ct::mcp
