/*
 * Decides whether a peer's keys, its device record and its signatures are accepted. A JWK passes a
 * private-member check, a type match and base64url decoding before its bytes reach the crypto
 * functions, and signature checks load the key anew on each call. For a device, device_signing_jwk
 * picks the key that speaks for it, and both the identity signature check and the checks of the
 * whole record build on that choice. The order of steps decides which code is returned, so moving
 * one changes the answer for input that fails in two ways.
 */
#include "ct-records/device_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/json_equal.hpp"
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
    // An empty optional never equals a text, so an absent or null `crv` fails here along with a
    // wrong one.
    if (jwk.kty != "EC" || text_of(jwk.crv) != "P-256" || !x_text)
        return invalid_key("not a P-256 key");
    // `x` is decoded before `y` is looked for: a key with a malformed `x` and no `y` answers
    // "invalid_encoding", not "invalid_key".
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> x, decoded(*x_text));
    const auto y_text = text_of(jwk.y);
    if (!y_text)
        return invalid_key("not a P-256 key");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> y, decoded(*y_text));
    // Must come before the copies, which trust these sizes: the point has 1 + 32 + 32 = 65 bytes.
    // A coordinate of 31 bytes, its leading zero dropped, is refused and not padded.
    if (x.size() != 32 || y.size() != 32)
        return invalid_key("a P-256 coordinate is 32 bytes");
    crypto::P256Point point{};
    // 0x04 marks an uncompressed point; `x` then fills bytes 1 to 32 and `y` bytes 33 to 64.
    point[0] = 0x04;
    std::copy(x.begin(), x.end(), point.begin() + 1);
    std::copy(y.begin(), y.end(), point.begin() + 33);
    return crypto::parse_p256_point(point);
}

}  // namespace

Status check_jwk_has_no_private_members(const PublicJwk& jwk) {
    if (!jwk.extra_fields.is_object())
        return {};
    // The lookup is by name alone, so "d": null is refused too.
    for (const std::string_view name : kPrivateMembers)
        if (jwk.extra_fields.contains(ct::base::json::String(name.data(), name.size())))
            return invalid_key("the key carries a private member");
    return {};
}

// The point comes from a key that parsed, so callers here also use this function purely as a load
// test and drop its result.
Result<crypto::P256Point> jwk_to_p256_point(const PublicJwk& jwk) {
    CT_ASSIGN_OR_RETURN(const crypto::P256PublicKey key, p256_key_of(jwk));
    return key.point();
}

Result<crypto::RsaPublicKey> jwk_to_rsa_public_key(const PublicJwk& jwk) {
    CT_TRY(check_jwk_has_no_private_members(jwk));
    const auto n_text = text_of(jwk.n);
    if (jwk.kty != "RSA" || !n_text)
        return invalid_key("not an RSA key");
    // As with the P-256 coordinates, `n` is decoded before `e` is looked for. The sizes of both
    // numbers are left to rs256_public_key.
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
            // Every outcome other than valid gives the same code, so the caller cannot tell a
            // malformed signature from one that does not match.
            if (crypto::es256_verify(key, message, signature) != crypto::Es256Check::valid)
                return invalid_signature();
            return {};
        }
        case SignatureAlgorithm::RS256: {
            CT_ASSIGN_OR_RETURN(const crypto::RsaPublicKey key, jwk_to_rsa_public_key(jwk));
            return crypto::rs256_verify(key, message, signature);
        }
    }
    // Reached only when `algorithm` holds neither enumerator. Leaving out a default case lets the
    // compiler warn when an enumerator is added without a branch.
    return protocol_error(RemoteProtocolError::unsupported_algorithm);
}

Status verify_signed_record(std::string_view signing_input, std::string_view sig, const ApprovalKey& key) {
    // The signature text is decoded before the key is touched, so bad text together with a bad key
    // answers "invalid_encoding". The algorithm is taken from the key and not from the record
    // being checked.
    const auto signature = ct::base::base64url_decode(sig);
    if (!signature)
        return invalid_encoding();
    return verify_jwk_signature(key.alg, key.pub,
                                std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()),
                                          signing_input.size()),
                                *signature);
}

Result<PublicJwk> device_signing_jwk(const DeviceRecord& device) {
    // This test has to come first: has_value() is false for null as well as for absent, so a null
    // `dk_sig` would otherwise fall through to `dk_pub` below.
    if (device.dk_sig.is_null())
        return invalid_key("the device has no identity signing key");
    // Refused before loading, since an RSA key would otherwise fail the P-256 load and answer
    // "invalid_key".
    if (device.dk_sig.has_value() && device.dk_sig->alg == SignatureAlgorithm::RS256)
        return protocol_error(RemoteProtocolError::unsupported_algorithm, "identity signatures are ES256");
    const PublicJwk& key = device.dk_sig.has_value() ? device.dk_sig->pub : device.dk_pub;
    CT_TRY(jwk_to_p256_point(key));
    return key;
}

Status verify_device_signature(const DeviceRecord& device, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature) {
    CT_ASSIGN_OR_RETURN(const PublicJwk key, device_signing_jwk(device));
    // The algorithm can be fixed because device_signing_jwk has already refused a `dk_sig`
    // declared as RS256.
    return verify_jwk_signature(SignatureAlgorithm::ES256, key, message, signature);
}

namespace {

ct::base::Error wrong_sender(std::string detail) {
    return protocol_error(RemoteProtocolError::wrong_sender, std::move(detail));
}

// An approval key loads as the algorithm it declares.
Status load_approval_key(const ApprovalKey& key) {
    if (key.alg == SignatureAlgorithm::RS256) {
        CT_TRY(jwk_to_rsa_public_key(key.pub));
    } else {
        CT_TRY(jwk_to_p256_point(key.pub));
    }
    return {};
}

bool has_capability(const DeviceRecord& device, DeviceCapabilityName wanted) {
    // `caps` may repeat a name; one match is enough.
    return std::any_of(device.caps.begin(), device.caps.end(),
                       [wanted](const DeviceCapability& cap) { return cap.named() == wanted; });
}

// Steps 2 to 5 for one level.
Status check_level_key(const DeviceRecord& device, const std::optional<ApprovalKey>& key,
                       DeviceCapabilityName capability, const PublicJwk& signing) {
    if (key) {
        CT_TRY(load_approval_key(*key));
        // Without a `dk_sig`, `signing` is a copy of `dk_pub` and the two comparisons agree. With
        // one, they guard two separate identity keys.
        if (public_jwk_equal(key->pub, device.dk_pub) || public_jwk_equal(key->pub, signing))
            return ct::base::coded_error("identity_cannot_approve");
    }
    // Fails in both directions, for a key without its capability and for a capability without its
    // key, so it also runs when `key` is empty.
    if (has_capability(device, capability) != key.has_value())
        return ct::base::coded_error("invalid_device_capabilities");
    return {};
}

}  // namespace

bool public_jwk_equal(const PublicJwk& a, const PublicJwk& b) {
    return a.kty == b.kty && text_of(a.crv) == text_of(b.crv) && text_of(a.x) == text_of(b.x) &&
           text_of(a.y) == text_of(b.y) && text_of(a.n) == text_of(b.n) && text_of(a.e) == text_of(b.e) &&
           ct::base::json::same_json_value(a.extra_fields, b.extra_fields);
}

Status check_signer_matches_device_key(const DeviceRecord& device, const LocalIdentityKey& local) {
    // The returned key is dropped. The call rules out a null `dk_sig`, so below a `dk_sig` without
    // a value can only mean an absent one.
    CT_TRY(device_signing_jwk(device));
    CT_ASSIGN_OR_RETURN(const PublicJwk own, local.public_jwk());
    if (!public_jwk_equal(own, device.dk_pub))
        return wrong_sender("the identity key is not the record's dk_pub");
    CT_ASSIGN_OR_RETURN(const std::optional<PublicJwk> signing, local.signing_jwk());
    // The first comparison makes both sides have a separate key or both lack one. Only then is
    // `dk_sig` dereferenced, which the short-circuit keeps valid.
    if (device.dk_sig.has_value() != signing.has_value() ||
        (signing && !public_jwk_equal(*signing, device.dk_sig->pub)))
        return wrong_sender("the identity signing key is not the record's dk_sig");
    return {};
}

Status check_device_approval_keys(const DeviceRecord& device) {
    // Loaded on its own because device_signing_jwk looks only at `dk_sig`.`pub` when that key
    // exists, and a broken `dk_pub` would go unnoticed.
    CT_TRY(jwk_to_p256_point(device.dk_pub));
    CT_ASSIGN_OR_RETURN(const PublicJwk signing, device_signing_jwk(device));
    CT_TRY(check_level_key(device, device.ak_q, DeviceCapabilityName::approve_quick, signing));
    CT_TRY(check_level_key(device, device.ak_s, DeviceCapabilityName::approve_strong, signing));
    if (device.ak_q && device.ak_s && public_jwk_equal(device.ak_q->pub, device.ak_s->pub))
        return ct::base::coded_error("approval_keys_not_distinct");
    return {};
}

Result<ApprovalKey> device_approval_key(const DeviceRecord& device, ApprovalLevel level) {
    const DeviceCapabilityName wanted =
        level == ApprovalLevel::strong ? DeviceCapabilityName::approve_strong : DeviceCapabilityName::approve_quick;
    // The capability is asked first, so a device that holds the key but does not list the
    // capability answers "unsupported_authority". Any level other than strong is treated as quick.
    if (!has_capability(device, wanted))
        return protocol_error(RemoteProtocolError::unsupported_authority);
    const std::optional<ApprovalKey>& key = level == ApprovalLevel::strong ? device.ak_s : device.ak_q;
    // Cannot happen for a record that passed check_device_approval_keys, which ties each
    // capability to its key; this covers callers that did not run it.
    if (!key)
        return invalid_key("the device has no approval key of that level");
    return *key;
}

}  // namespace ct::records
