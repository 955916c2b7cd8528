/*
 * Turns a device-binding key into the digest a vault records, stores and finds the key file by
 * that digest, and mixes the key with the provider's into the master key. Reading and mixing each
 * hash the key again and compare it with the binding, so neither relies on the file name or on the
 * other. The key file has to be durable before a vault that records its digest is saved. The other
 * key files may go only once no vault needs them, since a random key cannot be made again.
 */
#include "ct-vault/device_binding.hpp"

#include <string>

#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/aad_labels.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/os/atomic_write.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

namespace {

// Half of the 32-byte SHA-256, giving 32 hex digits and a file name of 15 + 32 + 4 = 51
// characters. The shortened digest only locates the file; the full one is compared after reading.
constexpr std::size_t kNameDigestBytes = 16;

Error key_missing() {
    return Error::invalid(pick_text("设备绑定密钥缺失；请运行 corsanth recover-vault 用恢复口令重新绑定",
                                    "The device binding key is missing; run corsanth recover-vault to rebind with the "
                                    "recovery passphrase"));
}

Error key_corrupted() { return Error::invalid(pick_text("设备绑定密钥已损坏", "The device binding key is corrupted")); }

Error key_does_not_match() {
    return Error::invalid(pick_text("设备绑定密钥与凭证库不匹配；请运行 corsanth recover-vault 用恢复口令重新绑定",
                                    "The device binding key does not match this vault; run corsanth recover-vault to "
                                    "rebind with the recovery passphrase"));
}

// One text for both causes: mixing sees only bytes, and an empty key fails the digest comparison
// just as a wrong one does.
Error mix_refused() {
    return Error::invalid(pick_text("设备绑定密钥缺失或不匹配；请运行 corsanth recover-vault 用恢复口令重新绑定",
                                    "The device binding key is missing or does not match; run corsanth recover-vault to "
                                    "rebind with the recovery passphrase"));
}

bool is_device_binding_key_name(std::string_view name) {
    if (name == kLegacyDeviceBindingKeyName)
        return true;
    // The middle part is not checked for hex digits, so "device-binding-old.key" counts as a key
    // file too. The fixed name has no dash after "binding" and needs the test above.
    return name.size() >= kDeviceBindingKeyPrefix.size() + kDeviceBindingKeySuffix.size() &&
           name.starts_with(kDeviceBindingKeyPrefix) && name.ends_with(kDeviceBindingKeySuffix);
}

std::string digest_text(std::span<const std::uint8_t> key) { return base::base64_encode(base::crypto::sha256(key)); }

}  // namespace

Error key_derivation_failed() { return Error::other(pick_text("密钥派生失败", "Key derivation failed")); }

DeviceBinding make_device_binding(std::span<const std::uint8_t, kDeviceBindingKeySize> key) {
    return DeviceBinding{1, digest_text(key)};
}

Result<fs::path> build_device_binding_key_name(const fs::path& data_dir, const DeviceBinding& binding) {
    // The name is made from the decoded digest bytes, so its variable part is hex digits only and
    // no text of the binding reaches the path.
    CT_ASSIGN_OR_RETURN(const auto digest, check_device_binding(binding));
    const std::string name = std::string(kDeviceBindingKeyPrefix) +
                             base::to_hex(std::span(digest).first(kNameDigestBytes)) +
                             std::string(kDeviceBindingKeySuffix);
    return data_dir / name;
}

Result<base::SecretBuffer> mix_device_binding_key(const DeviceBinding& binding, std::span<const std::uint8_t> provider_key,
                                                  std::span<const std::uint8_t> binding_key) {
    // Comes before the size check below, so a wrong binding key gets the advice to rebind. It also
    // refuses binding keys of any other length, as their digest differs.
    if (binding.version != 1 || digest_text(binding_key) != binding.digest)
        return mix_refused();
    // A provider answers with its key over a process boundary: anything but 32 bytes is no
    // key of this vault, and HKDF would accept any length.
    if (provider_key.size() != kMasterKeySize)
        return key_derivation_failed();
    // Salt, input and label together fix the result: changing or swapping any of them gives
    // another master key, and existing vaults would no longer open.
    base::SecretBuffer master(kMasterKeySize);
    const auto info = labels::kDeviceBindingHkdfInfo;
    if (!base::crypto::hkdf_sha256(binding_key, provider_key,
                                   {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()}, master.span())
             .ok())
        return key_derivation_failed();  // the crypto module has zeroed the output already
    return master;
}

base::Status create_device_binding_key_file(const fs::path& path,
                                            std::span<const std::uint8_t, kDeviceBindingKeySize> key) {
    // Fails when the name is taken. Nothing is removed on this path, because the file there would
    // be an earlier key.
    auto fd = os::create_new_private_file(path);
    if (!fd.ok())
        return wrap_internal_error(fd.error());
    // Created 0600, so there is no window; this only strips any ACL the file system added.
    base::Status st = protect_path_acl(path);
    if (st.ok())
        st = os::write_and_sync(fd->get(), key, path);
    fd->reset();
    // Flushing the file does not make its directory entry durable; without this step a crash could
    // lose the name.
    if (st.ok())
        st = os::sync_directory(path.parent_path());
    // The result of the removal is dropped so that the caller gets the error that came first.
    if (!st.ok()) {
        (void)os::remove_file(path);
        return wrap_internal_error(st.error());
    }
    return {};
}

Result<base::SecretBuffer> read_device_binding_key(const fs::path& data_dir, const DeviceBinding& binding) {
    CT_ASSIGN_OR_RETURN(fs::path path, build_device_binding_key_name(data_dir, binding));
    // The fixed name is tried only when the digest-named file is absent. If that file exists but
    // is damaged, its error is returned instead.
    if (!os::path_exists(path)) {
        path = data_dir / kLegacyDeviceBindingKeyName;
        if (!os::path_exists(path))
            return key_missing();
    }
    // One byte above the key size, so that a longer file cannot be cut to 32 bytes and pass for a
    // key.
    CT_ASSIGN_OR_RETURN(base::SecretBuffer bytes, read_private_file(path, kDeviceBindingKeySize + 1));
    if (bytes.size() != kDeviceBindingKeySize)
        return key_corrupted();
    const DeviceBinding found = make_device_binding(std::span<const std::uint8_t, kDeviceBindingKeySize>(
        bytes.data(), kDeviceBindingKeySize));
    if (found != binding)
        return key_does_not_match();
    return bytes;
}

base::Status remove_stale_device_binding_keys(const fs::path& data_dir, const fs::path& key_in_use) {
    auto names = os::list_directory(data_dir);
    if (!names.ok())
        return wrap_internal_error(names.error());
    for (const std::string& name : *names) {
        if (!is_device_binding_key_name(name))
            continue;
        const fs::path path = data_dir / name;
        // Compared as path text, not as files: `key_in_use` has to be spelled from the same
        // `data_dir`, as build_device_binding_key_name does, or the key in use would not be
        // recognized here.
        if (path == key_in_use)
            continue;
        if (auto st = os::remove_file(path); !st.ok())
            return wrap_internal_error(st.error());
    }
    return {};
}

}  // namespace ct::vault
