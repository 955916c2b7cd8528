// The `auditQuery` operation: the newest entries of the local audit log, filtered by
// credential, operation, session and time, each reduced to the members a client needs.
#pragma once

#include "ct-base/json.hpp"
#include "ct-ipc/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::core {

inline constexpr std::int64_t kAuditQueryDefaultLimit = 50;
inline constexpr std::int64_t kAuditQueryMaxLimit = 500;

// {count, current_session, entries (newest first)}. Never fails: unusable parameters fall
// back to their defaults, and an unreadable log has no entries. Reads only the last 4 MiB of
// audit.log, never its rotated predecessor.
base::json::Json audit_query(const vault::Vault& vault, const base::json::Json& params,
                             const ipc::ClientContext& client);

}  // namespace ct::core
