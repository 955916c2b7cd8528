// The audit record a session writes for each request it answers: what was asked (op as
// sent, the credential's type, name and kind, the purpose), by whom, and how it ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-ipc/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::core {

inline constexpr std::size_t kAuditTextChars = 200;

// What the record is built from; every member is borrowed from the session's request.
struct RequestAudit {
    const vault::Vault& vault;
    std::string_view op;                // the `op` text as sent, also when it names no operation
    const base::json::Json& params;
    std::optional<std::string> purpose;  // as the session cleaned it
    const ipc::ClientContext& client;
};

// The record's members before the log adds `ts` and `pid`. `error` is the (already redacted)
// failure message, cut to 200 characters; type, name and kind are cut the same way.
base::json::Json request_audit_record(const RequestAudit& audit, bool ok, const std::optional<std::string>& error);

// Appends the record unless the request succeeded and is quiet. A failure to append is
// ignored: the reply does not depend on it.
void write_request_audit(const RequestAudit& audit, bool ok, const std::optional<std::string>& error, bool quiet);

}  // namespace ct::core
