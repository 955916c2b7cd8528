// The helper's identity key in software mode: a P-256 scalar in wiping memory, protected only
// by the root-owned remote folder that holds its metadata. It signs ES256 and agrees keys; it
// reports `key_kind` "software", so approvers see its real protection. Metadata of any other
// mode opens through the platform's key factory (the TPM keys).
#pragma once

#include <memory>

#include "ct-base/ec_p256.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/pcp_device_key.hpp"

namespace ct::remote {

class SoftwareIdentityKey final : public ct::platform::DeviceKey {
  public:
    explicit SoftwareIdentityKey(ct::base::crypto::P256SecretKey key) : key_(std::move(key)) {}

    // ES256 only ("unsupported_algorithm" for any other).
    ct::base::Result<std::vector<std::uint8_t>> sign(const ct::platform::SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const override;
    // "invalid_key" for a peer that is not an uncompressed point of the curve.
    ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t> peer) const override;
    ct::base::Result<ct::platform::PublicJwk> public_jwk() const override;
    std::optional<ct::platform::PublicJwk> identity_sign_jwk() const override { return std::nullopt; }
    ct::platform::LocalAuthKind local_auth_kind() const override;
    ct::platform::KeyKind key_kind() const override;

  private:
    ct::base::crypto::P256SecretKey key_;
};

// Metadata {`version` 1, `role` "identity", `mode` "software", `scalar`} for the identity
// role: anything else of that shape is "invalid_key_metadata", a scalar that is not unpadded
// base64url "invalid_encoding", one of other than 24 to 32 bytes (shorter ones are left-padded
// with zeros) or outside 1..n−1 "invalid_key". Every decoded copy of the scalar is wiped.
ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> software_key_from_metadata(
    ct::platform::DeviceKeyRole role, const ct::base::json::Json& metadata);

// The key described by `metadata`: software mode here, any other through `platform`.
ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> load_key_from_metadata(
    ct::platform::DeviceKeyRole role, const ct::base::json::Json& metadata,
    const ct::platform::DeviceKeyFactory& platform);

}  // namespace ct::remote
