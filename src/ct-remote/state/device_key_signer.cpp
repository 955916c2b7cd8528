/*
 * Adapts a platform device key to the remote engine's signer and to the records' local identity
 * key. Signing translates the algorithm and passes the message on to the key. Both JWK getters of
 * the identity end in records_jwk, which carries the platform's JWK over by way of its JSON value.
 */
#include "ct-remote/state/device_key_signer.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/protocol_error.hpp"

namespace ct::remote {

using ct::platform::SignatureAlgorithm;

namespace {

SignatureAlgorithm platform_algorithm(ct::records::SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case ct::records::SignatureAlgorithm::ES256:
            return SignatureAlgorithm::of(SignatureAlgorithm::es256);
        case ct::records::SignatureAlgorithm::RS256:
            return SignatureAlgorithm::of(SignatureAlgorithm::rs256);
    }
    // Reached only by a value that matches neither case; it is mapped to ES256.
    return SignatureAlgorithm::of(SignatureAlgorithm::es256);
}

}  // namespace

// The key is shared, so it lives as long as the signer; sign() dereferences it unchecked, so it
// must not be null.
DeviceKeySigner::DeviceKeySigner(std::shared_ptr<const ct::platform::DeviceKey> key) : key_(std::move(key)) {}

ct::base::Result<std::vector<std::uint8_t>> DeviceKeySigner::sign(ct::records::SignatureAlgorithm algorithm,
                                                                 std::span<const std::uint8_t> message) {
    return key_->sign(platform_algorithm(algorithm), message);
}

ct::base::Result<ct::records::PublicJwk> records_jwk(const ct::platform::PublicJwk& jwk) {
    auto read = ct::records::from_value<ct::records::PublicJwk>(ct::platform::public_jwk_value(jwk));
    if (!read)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_key, "the device key's JWK does not read");
    return std::move(*read);
}

ct::base::Result<ct::records::PublicJwk> device_key_public_jwk(const ct::platform::DeviceKey& key) {
    CT_ASSIGN_OR_RETURN(const ct::platform::PublicJwk jwk, key.public_jwk());
    return records_jwk(jwk);
}

ct::base::Result<ct::records::PublicJwk> DeviceKeyIdentity::public_jwk() const { return device_key_public_jwk(key_); }

ct::base::Result<std::optional<ct::records::PublicJwk>> DeviceKeyIdentity::signing_jwk() const {
    const auto jwk = key_.identity_sign_jwk();
    // No separate signing key is a success with an empty optional; an error means that there is
    // one but its JWK does not read.
    if (!jwk)
        return std::optional<ct::records::PublicJwk>();
    CT_ASSIGN_OR_RETURN(ct::records::PublicJwk read, records_jwk(*jwk));
    return std::optional(std::move(read));
}

}  // namespace ct::remote
