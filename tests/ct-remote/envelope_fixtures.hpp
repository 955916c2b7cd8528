// A device's identity key held in the test process: a P-256 scalar that signs ES256, agrees
// and gives its public JWK, counting each call, with a scripted failure for signing. Its
// device record carries that key as `dk_pub` (no separate signing key).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "ct-base/ec_p256.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-records/device.hpp"

namespace ct::test {

class TestIdentityKey final : public ct::platform::DeviceKey {
  public:
    TestIdentityKey() : key_(ct::base::crypto::generate_p256_secret_key().value()) {}

    ct::base::Result<std::vector<std::uint8_t>> sign(const ct::platform::SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const override {
        ++sign_calls;
        if (sign_error)
            return *sign_error;
        if (algorithm.known != ct::platform::SignatureAlgorithm::es256)
            return ct::base::protocol_error(ct::base::RemoteProtocolError::unsupported_algorithm);
        CT_ASSIGN_OR_RETURN(const auto sig, key_.sign(data));
        return std::vector<std::uint8_t>(sig.begin(), sig.end());
    }
    ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t> peer) const override {
        ++agree_calls;
        CT_ASSIGN_OR_RETURN(const auto point, ct::base::crypto::parse_p256_point(peer));
        CT_ASSIGN_OR_RETURN(const auto secret, key_.agree(point));
        return std::vector<std::uint8_t>(secret.span().begin(), secret.span().end());
    }
    ct::base::Result<ct::platform::PublicJwk> public_jwk() const override {
        ++public_calls;
        CT_ASSIGN_OR_RETURN(const auto value, jwk_value());
        return ct::platform::read_public_jwk(value);
    }
    std::optional<ct::platform::PublicJwk> identity_sign_jwk() const override { return std::nullopt; }
    ct::platform::LocalAuthKind local_auth_kind() const override {
        return ct::platform::LocalAuthKind::of(ct::platform::LocalAuthKind::none);
    }
    ct::platform::KeyKind key_kind() const override {
        return ct::platform::KeyKind::of(ct::platform::KeyKind::software);
    }

    ct::base::crypto::P256Point point() const { return key_.public_point().value(); }
    ct::records::PublicJwk record_jwk() const {
        return ct::records::from_value<ct::records::PublicJwk>(jwk_value().value()).value();
    }
    // The record other devices hold of this one.
    ct::records::DeviceRecord record(std::string device_id, std::string_view os = "linux") const {
        ct::records::DeviceRecord device;
        device.device_id = std::move(device_id);
        device.label = "test device";
        device.os = ct::records::DeviceOs::parse(os);
        device.dk_pub = record_jwk();
        return device;
    }
    int calls() const { return sign_calls + agree_calls + public_calls; }

    mutable int sign_calls = 0;
    mutable int agree_calls = 0;
    mutable int public_calls = 0;
    std::optional<ct::base::Error> sign_error;

  private:
    ct::base::Result<ct::base::json::Json> jwk_value() const {
        CT_ASSIGN_OR_RETURN(const auto point, key_.public_point());
        return ct::platform::p256_point_to_jwk(point);
    }
    ct::base::crypto::P256SecretKey key_;
};

}  // namespace ct::test
