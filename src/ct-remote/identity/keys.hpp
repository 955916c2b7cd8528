// The identity/ folder owns this device's identity and account: the identity keys and the software
// key, the signed device directory, the bootstrap, enrollment, recovery and account rebinding, and
// their crash points. It calls runtime/ (the opening checks and the start-up context), store/,
// state/, config/ and the root.
//
// The device keys remote start-up hands to the bootstrap, the runtime and the remote vault:
// `DeviceKeyProvider` answers the identity role itself when the identity is a software key
// (`setup-remote --software`) and passes every other request to the platform's key factory;
// `IdentityKeyStore` binds the remote vault's 32-byte master key to the identity key, so the
// vault opens only where that key can agree. A software identity is protected only by the
// root ownership of the remote folder that holds its metadata.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/pcp_device_key.hpp"
#include "ct-vault/key_slot.hpp"

namespace ct::remote {

inline constexpr std::string_view kRemoteMetadataKeyInfo = "corsanth/remote-metadata/master/v1";

class DeviceKeyProvider {
  public:
    // `inner` serves every role outside software mode; `inner_approval_roles` are the approval
    // roles (quick, strong) it holds keys for. `inner` may be null only in software mode.
    DeviceKeyProvider(std::shared_ptr<const ct::platform::DeviceKeyFactory> inner,
                      std::vector<ct::platform::DeviceKeyRole> inner_approval_roles, bool software_mode);

    // A new key for `role` with the metadata that reopens it. In software mode the identity
    // role is a new software identity key and every other role "unsupported_key_role".
    ct::base::Result<ct::platform::CreatedDeviceKey> key_for_role(ct::platform::DeviceKeyRole role) const;
    // Software metadata (`mode` "software") is rebuilt here in either mode; other metadata is
    // the inner factory's (in software mode too, so a key made before stays readable).
    ct::base::Result<std::shared_ptr<ct::platform::DeviceKey>> key_from_metadata(
        ct::platform::DeviceKeyRole role, const ct::base::json::Json& metadata) const;
    // Empty in software mode.
    std::vector<ct::platform::DeviceKeyRole> approval_roles() const;

    bool software_mode() const noexcept { return software_mode_; }

  private:
    std::shared_ptr<const ct::platform::DeviceKeyFactory> inner_;
    std::vector<ct::platform::DeviceKeyRole> inner_approval_roles_;
    bool software_mode_;
};

// A fresh software identity key and its metadata {version 1, role "identity", mode
// "software", scalar (32 bytes, unpadded base64url)}.
ct::base::Result<ct::platform::CreatedDeviceKey> new_software_identity_key();

// HKDF-SHA256 without salt over the key's ECDH agreement with `peer_point`, info
// kRemoteMetadataKeyInfo, 32 bytes. The agreement's error is passed on.
ct::base::Result<ct::base::SecretBuffer> derive_remote_metadata_key(const ct::platform::DeviceKey& key,
                                                                    std::span<const std::uint8_t> peer_point);

// The remote vault's key provider (`device_identity` metadata). Every failure is the message
// "Device identity key is unavailable" in the process language, except a record the vault's
// own validation refuses, which keeps the vault's message.
class IdentityKeyStore final : public ct::vault::HardwareKeyOps {
  public:
    explicit IdentityKeyStore(std::shared_ptr<const DeviceKeyProvider> provider) : provider_(std::move(provider)) {}

    ct::base::Result<ct::vault::CreatedHardwareKey> create(std::string_view reason) override;
    ct::base::Result<ct::base::SecretBuffer> derive(const ct::vault::EnclaveMetadata& metadata,
                                                    std::string_view reason) override;

  private:
    std::shared_ptr<const DeviceKeyProvider> provider_;
};

}  // namespace ct::remote
