// What this device gave out, as the owner reviews it: the grants it issued with their
// revocation state and the usage its peers reported, and the latest decisions it made on
// other devices' requests. Read only; each call takes the state lock itself (a blocking call,
// for the blocking lane).
#pragma once

#include <cstddef>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::size_t kRecentIssuedApprovals = 200;

// `limit` + 1 issued grants after the cursor in byte order of `jti`, each the stored grant
// with `revoked_at`, `issued_at`, `ledger` "issued", `authority` "approval_decision" for an
// unsigned grant adopted from an approval, `revocation_pending`, the newest `usage` snapshot
// with its `usage_status`, `budget_left`, `uses_n` and `last_used_at`, and `usage_by_device`
// by peer. "invalid_page" before any lock; "invalid_grant" for a stored object without a
// text `jti`; the reader's codes; "state_unavailable".
ct::base::Result<std::vector<ct::base::json::Json>> list_issued_grant_objects_page(
    RemoteRuntime& runtime, const ct::records::GrantListParams& params);

// The 200 newest decisions by `issued_at`, then `approval_id`, each {approval_id, decision,
// summary, issued_at, decision_seq (null without a history row)}; "state_unavailable".
ct::base::Result<std::vector<ct::base::json::Json>> list_recent_issued_approvals(RemoteRuntime& runtime);

}  // namespace ct::remote
