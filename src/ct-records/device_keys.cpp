#include "ct-records/device_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"

namespace ct::records {

using ct::base::RemoteProtocolError;
using ct::base::protocol_error;
namespace crypto = ct::base::crypto;

namespace {

constexpr std::array<std::string_view, 8> kPrivateMembers = {"d", "p", "q", "dp", "dq", "qi", "oth", "k"};

ct::base::Error invalid_key(std::string detail) {
    return protocol_error(RemoteProtocolError::invalid_key, std::move(detail));
}
ct::base::Error invalid_encoding() { return protocol_error(RemoteProtocolError::invalid_encoding); }
ct::base::Error invalid_signature() { return protocol_error(RemoteProtocolError::invalid_signature); }

// A member's text when it holds one; absent and null alike are none.
std::optional<std::string_view> text_of(const Tristate<std::string>& member) {
    if (!member.has_value())
        return std::nullopt;
    return std::string_view(*member);
}

// A present member's bytes, or "invalid_encoding".
Result<std::vector<std::uint8_t>> decoded(std::string_view text) {
    auto bytes = ct::base::base64url_decode(text);
    if (!bytes)
        return invalid_encoding();
    return std::move(*bytes);
}

// The key behind jwk_to_p256_point, kept for the signature check.
Result<crypto::P256PublicKey> p256_key_of(const PublicJwk& jwk) {
    CT_TRY(check_jwk_has_no_private_members(jwk));
    const auto x_text = text_of(jwk.x);
    if (jwk.kty != "EC" || text_of(jwk.crv) != "P-256" || !x_text)
        return invalid_key("not a P-256 key");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> x, decoded(*x_text));
    const auto y_text = text_of(jwk.y);
    if (!y_text)
        return invalid_key("not a P-256 key");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> y, decoded(*y_text));
    if (x.size() != 32 || y.size() != 32)
        return invalid_key("a P-256 coordinate is 32 bytes");
    crypto::P256Point point{};
    point[0] = 0x04;
    std::copy(x.begin(), x.end(), point.begin() + 1);
    std::copy(y.begin(), y.end(), point.begin() + 33);
    return crypto::parse_p256_point(point);
}

}  // namespace

Status check_jwk_has_no_private_members(const PublicJwk& jwk) {
    if (!jwk.extra_fields.is_object())
        return {};
    for (const std::string_view name : kPrivateMembers)
        if (jwk.extra_fields.contains(ct::base::json::String(name.data(), name.size())))
            return invalid_key("the key carries a private member");
    return {};
}

Result<crypto::P256Point> jwk_to_p256_point(const PublicJwk& jwk) {
    CT_ASSIGN_OR_RETURN(const crypto::P256PublicKey key, p256_key_of(jwk));
    return key.point();
}

Result<crypto::RsaPublicKey> jwk_to_rsa_public_key(const PublicJwk& jwk) {
    CT_TRY(check_jwk_has_no_private_members(jwk));
    const auto n_text = text_of(jwk.n);
    if (jwk.kty != "RSA" || !n_text)
        return invalid_key("not an RSA key");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> n, decoded(*n_text));
    const auto e_text = text_of(jwk.e);
    if (!e_text)
        return invalid_key("not an RSA key");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> e, decoded(*e_text));
    return crypto::rs256_public_key(n, e);
}

Status verify_jwk_signature(SignatureAlgorithm algorithm, const PublicJwk& jwk, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
    switch (algorithm) {
        case SignatureAlgorithm::ES256: {
            CT_ASSIGN_OR_RETURN(const crypto::P256PublicKey key, p256_key_of(jwk));
            if (crypto::es256_verify(key, message, signature) != crypto::Es256Check::valid)
                return invalid_signature();
            return {};
        }
        case SignatureAlgorithm::RS256: {
            CT_ASSIGN_OR_RETURN(const crypto::RsaPublicKey key, jwk_to_rsa_public_key(jwk));
            return crypto::rs256_verify(key, message, signature);
        }
    }
    return protocol_error(RemoteProtocolError::unsupported_algorithm);
}

Status verify_signed_record(std::string_view signing_input, std::string_view sig, const ApprovalKey& key) {
    const auto signature = ct::base::base64url_decode(sig);
    if (!signature)
        return invalid_encoding();
    return verify_jwk_signature(key.alg, key.pub,
                                std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()),
                                          signing_input.size()),
                                *signature);
}

Result<PublicJwk> device_signing_jwk(const DeviceRecord& device) {
    if (device.dk_sig.is_null())
        return invalid_key("the device has no identity signing key");
    if (device.dk_sig.has_value() && device.dk_sig->alg == SignatureAlgorithm::RS256)
        return protocol_error(RemoteProtocolError::unsupported_algorithm, "identity signatures are ES256");
    const PublicJwk& key = device.dk_sig.has_value() ? device.dk_sig->pub : device.dk_pub;
    CT_TRY(jwk_to_p256_point(key));
    return key;
}

Status verify_device_signature(const DeviceRecord& device, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature) {
    CT_ASSIGN_OR_RETURN(const PublicJwk key, device_signing_jwk(device));
    return verify_jwk_signature(SignatureAlgorithm::ES256, key, message, signature);
}

}  // namespace ct::records
