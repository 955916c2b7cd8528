// A device key as the remote engine sees it: as a signer (the TPM's identity and quick keys
// sign ES256, the owner's strong key in the agent signs RS256) and as the local identity key
// of the key checks, its JWKs in the records' form. The key's own codes ("invalid_key",
// "key_unavailable", "unsupported_algorithm", "key_operation_failed") pass through unchanged.
#pragma once

#include <memory>
#include <optional>

#include "ct-platform/device_key.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

class DeviceKeySigner final : public RemoteSigner {
  public:
    explicit DeviceKeySigner(std::shared_ptr<const ct::platform::DeviceKey> key);
    ct::base::Result<std::vector<std::uint8_t>> sign(ct::records::SignatureAlgorithm algorithm,
                                                    std::span<const std::uint8_t> message) override;
    const std::shared_ptr<const ct::platform::DeviceKey>& key() const noexcept { return key_; }

  private:
    std::shared_ptr<const ct::platform::DeviceKey> key_;
};

// A platform JWK in the records' form, through its JSON value; one that does not read is
// "invalid_key".
ct::base::Result<ct::records::PublicJwk> records_jwk(const ct::platform::PublicJwk& jwk);

// A device key's public JWK in the records' form; the key's codes pass through.
ct::base::Result<ct::records::PublicJwk> device_key_public_jwk(const ct::platform::DeviceKey& key);

// The identity key for check_signer_matches_device_key: its public JWK and its separate
// signing key's JWK (none for a key without one).
class DeviceKeyIdentity final : public ct::records::LocalIdentityKey {
  public:
    explicit DeviceKeyIdentity(const ct::platform::DeviceKey& key) : key_(key) {}
    ct::base::Result<ct::records::PublicJwk> public_jwk() const override;
    ct::base::Result<std::optional<ct::records::PublicJwk>> signing_jwk() const override;

  private:
    const ct::platform::DeviceKey& key_;
};

}  // namespace ct::remote
