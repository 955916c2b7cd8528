// What the vault keeps about its master key: the provider, the provider's key metadata,
// the recovery wrap and the device binding, and the checks that decide whether that
// metadata is well-formed before it is handed to a provider.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"

namespace ct::vault {

// The number of each provider is its position; the metadata's `version` is that plus one.
enum class KeyProvider { secure_enclave = 0, windows_hello = 1, tpm2 = 2, software_key = 3, device_identity = 4 };

std::string_view key_provider_name(KeyProvider provider);
std::optional<KeyProvider> parse_key_provider(std::string_view text);

struct EnclaveMetadata {
    std::uint32_t version = 0;
    std::string key_blob;         // base64
    std::string peer_public_key;  // base64
    bool operator==(const EnclaveMetadata&) const = default;
};

struct HelloMetadata {
    std::string key_name;
    std::string public_key;  // base64
    std::optional<bool> tpm_backed;
    bool operator==(const HelloMetadata&) const = default;
};

struct TpmMetadata {
    std::string public_blob;   // base64
    std::string private_blob;  // base64
    bool operator==(const TpmMetadata&) const = default;
};

struct WrappedMasterKey {
    std::uint32_t version = 0;
    std::string salt;        // base64, 16 bytes
    std::string nonce;       // base64, 12 bytes
    std::string ciphertext;  // base64, 48 bytes
    bool operator==(const WrappedMasterKey&) const = default;
};

struct DeviceBinding {
    std::uint32_t version = 0;
    std::string digest;  // base64, 32 bytes
    bool operator==(const DeviceBinding&) const = default;
};

struct MasterKeyMetadata {
    KeyProvider provider = KeyProvider::windows_hello;
    EnclaveMetadata enclave;
    WrappedMasterKey recovery;
    std::optional<DeviceBinding> device_binding;
    bool operator==(const MasterKeyMetadata&) const = default;
};

// ---- JSON form: compact, keys in member order, unknown keys refused ----

base::json::OrderedJson master_key_metadata_to_json(const MasterKeyMetadata& meta);
base::json::OrderedJson enclave_metadata_to_json(const EnclaveMetadata& meta);
base::json::OrderedJson hello_metadata_to_json(const HelloMetadata& meta);
base::json::OrderedJson tpm_metadata_to_json(const TpmMetadata& meta);
// The compact text of the record, as it is written into the file and into the AAD.
std::string write_master_key_metadata(const MasterKeyMetadata& meta);

// `doc` supplies repeated-key facts for `value`, which lies inside it.
base::Result<EnclaveMetadata> read_enclave_metadata_json(const base::json::Document& doc,
                                                         const base::json::Json& value);
base::Result<MasterKeyMetadata> read_master_key_metadata_json(const base::json::Document& doc,
                                                              const base::json::Json& value);

// ---- checks ----

struct ValidatedKeyMetadata {
    std::vector<std::uint8_t> key_blob;
    std::vector<std::uint8_t> peer_public_key;
};

base::Result<ValidatedKeyMetadata> validate_key_metadata(const EnclaveMetadata& meta);
base::Result<KeyProvider> key_metadata_provider(const EnclaveMetadata& meta);

struct HelloKey {
    HelloMetadata metadata;
    std::array<std::uint8_t, 32> peer_public_key{};
};
base::Result<HelloKey> read_hello_key_metadata(const EnclaveMetadata& meta);

struct RecoveryWrapParts {
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 48> ciphertext{};
};
base::Result<RecoveryWrapParts> check_recovery_wrap(const WrappedMasterKey& wrap);

base::Result<std::array<std::uint8_t, 32>> check_device_binding(const DeviceBinding& binding);

}  // namespace ct::vault
