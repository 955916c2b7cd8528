// The device keys that the helper holds itself, in the machine's TPM: the identity role (a
// key-agreement key and a signing key) and the quick role (a signing key), their metadata,
// the inventory for the key-protection report, and the factory through which the remote
// engine creates and reopens a key of any role (the strong one through the owner's agent).
// Every call blocks on the TPM; none runs on an I/O thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/agent_device_key.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-platform/os/tpm_store.hpp"

namespace ct::platform {

// The message every new signing key signs once before it is handed out.
inline constexpr std::string_view kDeviceKeySelfTest = "corsanth/device-key/self-test";
inline constexpr std::size_t kPcpInventoryLimit = 4096;

// Only the helper's service identity (LocalSystem: euid 0, login uid unset) uses the keys;
// anything else, or an identity that cannot be read, is key_unavailable.
ct::base::Status require_local_system();

// {kty "EC", crv "P-256", x, y} of a 65-byte uncompressed point (0x04 || X || Y); anything
// else is invalid_key.
ct::base::Result<ct::base::json::Json> p256_point_to_jwk(std::span<const std::uint8_t> point);
// 0x04 || X || Y of a public P-256 JWK without private members whose point lies on the curve
// (parse_p256_point); anything else is invalid_key.
ct::base::Result<std::array<std::uint8_t, 65>> jwk_to_ec_point(const ct::base::json::Json& jwk);

// A helper-held device key. Its metadata (DeviceKeyMetadata) is what the remote engine
// stores to reopen it: {version 2, role, key_kind "pcp_tpm", key_name, public_jwk} and, for
// the identity role, {signing_key_name, identity_sign_jwk}, members in byte order.
class PcpDeviceKey final : public DeviceKey {
  public:
    ct::base::Result<std::vector<std::uint8_t>> sign(const SignatureAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> data) const override;
    ct::base::Result<std::vector<std::uint8_t>> agree(std::span<const std::uint8_t> peer) const override;
    ct::base::Result<PublicJwk> public_jwk() const override;
    std::optional<PublicJwk> identity_sign_jwk() const override;
    LocalAuthKind local_auth_kind() const override;
    KeyKind key_kind() const override;

    DeviceKeyRole role() const { return role_; }
    const ct::base::json::Json& metadata() const { return *metadata_; }

    PcpDeviceKey(DeviceKeyRole role, std::shared_ptr<os::TpmKeyStore> store,
                 std::shared_ptr<const os::TpmKey> signing, std::shared_ptr<const os::TpmKey> agreement,
                 ct::base::json::JsonBox metadata);

  private:
    DeviceKeyRole role_;
    std::shared_ptr<os::TpmKeyStore> store_;  // the provider stays open while the key is held
    std::shared_ptr<const os::TpmKey> signing_;
    std::shared_ptr<const os::TpmKey> agreement_;  // identity role only
    ct::base::json::JsonBox metadata_;
};

// New identity or quick keys in the store, self-tested; any failure removes what was made.
ct::base::Result<std::shared_ptr<PcpDeviceKey>> create_pcp_device_key(const os::TpmStoreOpener& store,
                                                                      DeviceKeyRole role);
// The key that stored metadata describes, checked against the store's keys.
ct::base::Result<std::shared_ptr<PcpDeviceKey>> open_pcp_device_key(const os::TpmStoreOpener& store,
                                                                    const ct::base::json::Json& metadata);

// {evidence "pcp_machine_key_inventory", pcp_ecdh, pcp_ecdsa, ready}: whether the store holds
// identity key-agreement and signing keys; null, null, false when that cannot be told.
ct::base::json::Json pcp_key_inventory(const os::TpmStoreOpener& store);

struct CreatedDeviceKey {
    std::shared_ptr<DeviceKey> key;
    ct::base::json::JsonBox metadata;
};

// How the remote engine gets its device keys. Every failure is key_unavailable.
class DeviceKeyFactory {
  public:
    virtual ~DeviceKeyFactory() = default;
    virtual std::unique_ptr<DeviceKeyFactory> copy() const = 0;
    virtual ct::base::Result<CreatedDeviceKey> create_device_key(DeviceKeyRole role) const = 0;
    virtual ct::base::Result<std::shared_ptr<DeviceKey>> open_device_key(
        DeviceKeyRole role, const ct::base::json::Json& metadata) const = 0;
};

// The strong role through the owner's agent, the others in `store`.
std::unique_ptr<DeviceKeyFactory> make_device_key_factory(AgentKeyLink agent, os::TpmStoreOpener store);

}  // namespace ct::platform
