// The machine's key store for the remote engine's device keys: named, persisted P-256 keys
// whose private parts never leave the store. The production store is the TPM 2.0 reached
// through TSS2 ESYS; a key is a file of TPM-wrapped blobs, loaded into the TPM for each
// operation and flushed after it. Failures carry a DeviceKeyError's code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::platform::os {

enum class TpmKeyAlgorithm { ecdh_p256, ecdsa_p256 };

// The public key in the store's export layout: the magic "ECK1" (key agreement) or "ECS1"
// (signing), the key length 32 as 4 little-endian bytes, then X and Y, 32 bytes each.
inline constexpr std::size_t kEccPublicBlobSize = 72;
using EccPublicBlob = std::array<std::uint8_t, kEccPublicBlobSize>;
inline constexpr std::array<std::uint8_t, 4> kEcdhBlobMagic = {'E', 'C', 'K', '1'};
inline constexpr std::array<std::uint8_t, 4> kEcdsaBlobMagic = {'E', 'C', 'S', '1'};

// The blob for a key of `algorithm` whose coordinates are `x` and `y` (each at most 32
// bytes, big-endian, left-padded here).
EccPublicBlob make_ecc_public_blob(TpmKeyAlgorithm algorithm, std::span<const std::uint8_t> x,
                                   std::span<const std::uint8_t> y);

class TpmKey {
  public:
    virtual ~TpmKey() = default;
    virtual ct::base::Result<EccPublicBlob> export_public_blob() const = 0;
    // r || s, each 32 bytes big-endian, of an ECDSA signature over a 32-byte SHA-256 digest.
    virtual ct::base::Result<std::array<std::uint8_t, 64>> sign_digest(std::span<const std::uint8_t> digest) const = 0;
    // The big-endian x-coordinate of the shared point with a 65-byte uncompressed peer point;
    // a point off the curve fails.
    virtual ct::base::Result<ct::base::SecretBuffer> agree(std::span<const std::uint8_t> peer_point) const = 0;
};

class TpmKeyStore {
  public:
    virtual ~TpmKeyStore() = default;
    // Whether the private keys are held by hardware.
    virtual bool hardware_backed() const = 0;
    // A new persisted key under `name`; fails when a key of that name exists.
    virtual ct::base::Result<std::shared_ptr<const TpmKey>> create_key(std::string_view name,
                                                                       TpmKeyAlgorithm algorithm) = 0;
    // Restricts the key to root (and LocalSystem); checked after it is set.
    virtual ct::base::Status protect_key(std::string_view name) = 0;
    virtual ct::base::Status delete_key(std::string_view name) = 0;
    virtual ct::base::Result<std::shared_ptr<const TpmKey>> open_key(std::string_view name) = 0;
    // The names of the stored keys, at most `limit` of them, as the store holds them (not
    // necessarily valid UTF-8).
    virtual ct::base::Result<std::vector<std::string>> key_names(std::size_t limit) = 0;
};

// Opens the provider: a store, or a failure (key_operation_failed) when it cannot be used.
using TpmStoreOpener = std::function<ct::base::Result<std::shared_ptr<TpmKeyStore>>()>;

struct TpmStoreConfig {
    std::string tcti;                 // TCTI loader text, e.g. "device:/dev/tpmrm0"
    std::filesystem::path keys_dir;   // where the key files live (0700 root)
};

inline constexpr std::string_view kTpmDeviceTcti = "device:/dev/tpmrm0";

// The TPM store over TSS2 ESYS. The parent is the persistent storage key 0x81000001 when it
// is a restricted decryption key, else a primary made under the owner hierarchy from the
// standard ECC P-256 storage template with empty authorization.
ct::base::Result<std::shared_ptr<TpmKeyStore>> open_tss2_store(const TpmStoreConfig& config);

// The machine's store: the kernel's resource manager and the data folder's platform-keys.
// Test builds take the TCTI text from CORSANTH_TEST_TPM_TCTI when it is set.
TpmStoreOpener machine_tpm_store();

}  // namespace ct::platform::os
