/*
 * Supplies the device keys for remote start-up and turns one of them into the remote vault's
 * master key. `IdentityKeyStore::create` takes a new identity key from the provider, agrees it
 * with a throwaway P-256 key and runs the result through HKDF; the record it returns keeps the
 * key's metadata and the throwaway public point. `derive` repeats the agreement from that record,
 * so both must use the same point, info text and output size to reach the same master key.
 */
#include "ct-remote/identity/keys.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::platform::CreatedDeviceKey;
using ct::platform::DeviceKeyRole;

namespace {

constexpr std::size_t kRemoteMetadataKeySize = 32;

Error identity_key_unavailable() {
    return Error::other(ct::i18n::pick_text("设备身份密钥不可用", "Device identity key is unavailable"));
}

Error unsupported_key_role() {
    return Error::with_code("unsupported_key_role", "unsupported_key_role", ct::base::ErrorKind::invalid_data);
}

// `create` writes this version and `derive` refuses any other, so renumbering the `KeyProvider`
// enumerators would shut out existing records. It is the enumerator's value plus one: value 0
// would give version 1, never 0.
std::uint32_t device_identity_version() {
    return static_cast<std::uint32_t>(ct::vault::KeyProvider::device_identity) + 1;
}

}  // namespace

DeviceKeyProvider::DeviceKeyProvider(std::shared_ptr<const ct::platform::DeviceKeyFactory> inner,
                                     std::vector<DeviceKeyRole> inner_approval_roles, bool software_mode)
    : inner_(std::move(inner)), inner_approval_roles_(std::move(inner_approval_roles)), software_mode_(software_mode) {}

Result<CreatedDeviceKey> DeviceKeyProvider::key_for_role(DeviceKeyRole role) const {
    // Software mode is settled before `inner_` is looked at, so a null factory does no harm there
    // and a present one makes no new keys.
    if (software_mode_)
        return role == DeviceKeyRole::identity ? new_software_identity_key() : Result<CreatedDeviceKey>(unsupported_key_role());
    if (!inner_)
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    return inner_->create_device_key(role);
}

Result<std::shared_ptr<ct::platform::DeviceKey>> DeviceKeyProvider::key_from_metadata(DeviceKeyRole role,
                                                                                     const Json& metadata) const {
    // With an inner factory, metadata of every mode goes to `load_key_from_metadata`; the check
    // below is reached only without one, whatever `software_mode_` says.
    if (inner_)
        return load_key_from_metadata(role, metadata, *inner_);
    if (ct::base::json::text_member(metadata, "mode") == "software")
        return software_key_from_metadata(role, metadata);
    return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
}

std::vector<DeviceKeyRole> DeviceKeyProvider::approval_roles() const {
    // Matches `key_for_role`, which refuses every role but identity in software mode.
    if (software_mode_)
        return {};
    return inner_approval_roles_;
}

Result<CreatedDeviceKey> new_software_identity_key() {
    CT_ASSIGN_OR_RETURN(auto secret, ct::base::crypto::generate_p256_secret_key());
    // The 32-byte scalar becomes 43 characters. This copy is wiped below, but the returned
    // metadata still carries the private key and has to be handled as a secret.
    std::string scalar = ct::base::base64url_encode(secret.scalar());
    Json metadata = Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    metadata["scalar"] = ct::base::json::text(scalar);
    ct::base::secure_wipe(scalar.data(), scalar.size());
    // The move empties `secret`, so the scalar has to be encoded before this.
    auto key = std::make_shared<SoftwareIdentityKey>(std::move(secret));
    return CreatedDeviceKey{std::move(key), ct::base::json::JsonBox(std::move(metadata))};
}

Result<SecretBuffer> derive_remote_metadata_key(const ct::platform::DeviceKey& key,
                                                std::span<const std::uint8_t> peer_point) {
    CT_ASSIGN_OR_RETURN(auto agreed, key.agree(peer_point));
    // The agreement comes in a plain vector; it goes into wiping memory before anything else.
    const SecretBuffer shared{std::span<const std::uint8_t>(agreed)};
    ct::base::secure_wipe(agreed.data(), agreed.size());
    SecretBuffer out(kRemoteMetadataKeySize);
    // Changing this text changes the derived key for the same agreement, and existing vaults would
    // no longer open.
    const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kRemoteMetadataKeyInfo.data()),
                                kRemoteMetadataKeyInfo.size());
    CT_TRY(ct::base::crypto::hkdf_sha256({}, shared.span(), info, out.span()));
    return out;
}

Result<ct::vault::CreatedHardwareKey> IdentityKeyStore::create(std::string_view) {
    auto created = provider_->key_for_role(DeviceKeyRole::identity);
    if (!created.ok() || !created->key)
        return identity_key_unavailable();
    // Only the public point leaves the block; together with the identity key it is enough for
    // `derive` to reach the same shared secret.
    ct::base::crypto::P256Point ephemeral_point{};
    {
        // The ephemeral secret lives only for this block.
        auto ephemeral = ct::base::crypto::generate_p256_secret_key();
        if (!ephemeral.ok())
            return identity_key_unavailable();
        auto point = ephemeral->public_point();
        if (!point.ok())
            return identity_key_unavailable();
        ephemeral_point = *point;
    }
    // Deriving before the record is built also shows that the new key can agree at all.
    auto key = derive_remote_metadata_key(*created->key, ephemeral_point);
    if (!key.ok())
        return identity_key_unavailable();
    ct::base::json::String blob = ct::base::json::write_compact(*created->metadata);
    ct::vault::EnclaveMetadata record;
    record.version = device_identity_version();
    record.key_blob = ct::base::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
    record.peer_public_key = ct::base::base64_encode(ephemeral_point);
    // `derive` runs the same validation when the record comes back, so a record that could not be
    // reopened is refused here.
    CT_TRY(ct::vault::validate_key_metadata(record));
    return ct::vault::CreatedHardwareKey{std::move(record), std::move(*key)};
}

Result<SecretBuffer> IdentityKeyStore::derive(const ct::vault::EnclaveMetadata& metadata, std::string_view) {
    if (metadata.version != device_identity_version())
        return identity_key_unavailable();
    CT_ASSIGN_OR_RETURN(auto checked, ct::vault::validate_key_metadata(metadata));
    auto parsed = ct::base::json::parse(
        std::string_view(reinterpret_cast<const char*>(checked.key_blob.data()), checked.key_blob.size()));
    // The blob may hold a software key's scalar, so it is wiped before the parse result is checked
    // and the failure path is covered too.
    ct::base::secure_wipe(checked.key_blob.data(), checked.key_blob.size());
    if (!parsed.ok())
        return identity_key_unavailable();
    auto key = provider_->key_from_metadata(DeviceKeyRole::identity, parsed->root());
    // A successful result may still hold a null pointer, so both are checked before the key is
    // used.
    if (!key.ok() || !*key)
        return identity_key_unavailable();
    auto derived = derive_remote_metadata_key(**key, checked.peer_public_key);
    if (!derived.ok())
        return identity_key_unavailable();
    return derived;
}

}  // namespace ct::remote
