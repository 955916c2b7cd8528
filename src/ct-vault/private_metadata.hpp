// Private metadata: JSON values that parts of the helper keep encrypted in the vault beside
// the credentials, each under a namespace, never shown to clients. A namespace is read whole
// and replaced whole with a compare-and-swap under the write lock, so that two writers who
// read the same old value cannot both replace it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

inline constexpr std::size_t kMaxMetadataNamespaceBytes = 100;

// The namespaces in use, by owner.
inline constexpr std::string_view kRemoteIdentityNamespace = "remote_identity";
inline constexpr std::string_view kRemoteDirectoryNamespace = "remote_directory";
inline constexpr std::string_view kRemoteDirectoryUpdateNamespace = "remote_directory_update";
inline constexpr std::string_view kRemoteAccountRebindingNamespace = "remote_account_rebinding";
inline constexpr std::string_view kRemoteRecoveryPreparedNamespace = "remote_recovery_prepared";
inline constexpr std::string_view kRemoteAuditCheckpointNamespace = "remote_audit_checkpoint";
inline constexpr std::string_view kProxyCaNamespace = "proxy_ca";

// A copy of the namespace's value, or nothing when it is not set (JSON null is a value).
// Loads without the write lock; the namespace is not checked, since one that cannot be
// stored is simply never set.
base::Result<std::optional<base::json::JsonBox>> get_private_metadata(const Vault& vault, std::string_view ns);

// Sets the namespace to `value` when its current value agrees with `expected` (both absent,
// or both present and equal as JSON, an integer never equal to a floating-point number);
// otherwise fails with "Metadata changed; reload before replacing" and changes nothing.
// A namespace outside 1 to 100 bytes fails with "Invalid metadata namespace" before the
// lock is taken.
base::Status put_private_metadata(const Vault& vault, std::string_view ns, const base::json::Json& value,
                                  const std::optional<base::json::JsonBox>& expected);

}  // namespace ct::vault
