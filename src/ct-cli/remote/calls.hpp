// The typed calls of the helper's remote operations: one call sends the operation, turns the
// helper's error reply into the command line's own error for its code (the helper's wording is
// dropped), and reads the `result` into the record the command expects.
#pragma once

#include "ct-base/json.hpp"
#include "ct-cli/remote/ipc.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-cli/remote/records.hpp"

namespace ct::cli {

// The helper's error reply as the command's error: its code, our message for it.
CliError helper_error(const ResponseErr& error);

// The `result` of a call, with the helper's error reply converted.
RemoteOutcome<base::json::Json> call_remote_result(RemoteOp op, const base::json::Json& params,
                                                   const RemoteIpcSettings& settings = {});

// Any JSON object (its members not examined): devices revoke and rename, grant revoke, pair
// confirm.
RemoteOutcome<base::json::Json> call_remote_object(RemoteOp op, const base::json::Json& params,
                                                   const RemoteIpcSettings& settings = {});
// remote.status: any value, unchanged.
RemoteOutcome<base::json::Json> call_remote_status(const base::json::Json& params,
                                                   const RemoteIpcSettings& settings = {});
RemoteOutcome<GrantListResult> call_grant_list(const base::json::Json& params, const RemoteIpcSettings& settings = {});
// `op` must be one the command line may send, else "invalid_response" before any connect.
RemoteOutcome<DirectiveIssueResult> call_directive_issue(RemoteOp op, const base::json::Json& params,
                                                         const RemoteIpcSettings& settings = {});
// remote.pair.start or remote.pair.complete.
RemoteOutcome<PairStarted> call_pair_started(RemoteOp op, const base::json::Json& params,
                                             const RemoteIpcSettings& settings = {});
RemoteOutcome<records::GrantConfirmation> call_grant_issue(const base::json::Json& params,
                                                           const RemoteIpcSettings& settings = {});
RemoteOutcome<records::AccountRecoverResult> call_account_recover(const base::json::Json& params,
                                                                  const RemoteIpcSettings& settings = {});
// `op` must be one the command line may send, else "invalid_response" before any connect.
RemoteOutcome<AuditPageResult> call_audit_page(RemoteOp op, const base::json::Json& params,
                                               const RemoteIpcSettings& settings = {});
// remote.devices.list with `{}`.
RemoteOutcome<DevicesListResult> call_devices_list(const RemoteIpcSettings& settings = {});

}  // namespace ct::cli
