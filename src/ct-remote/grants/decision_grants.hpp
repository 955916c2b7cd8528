// Grants an accepted decision implies: a scope that outlives one use becomes a row of the
// grants table whose proof is the decision itself, stored beside it; an unlock becomes the
// session's unlock setting. Every match re-checks that proof against the stored approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/device.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

// The lifetime of a per-credential or per-session allow whose request names none.
inline constexpr std::int64_t kDefaultDecisionGrantTtlSecs = 43200;
// How long a per-use allow of merged requests keeps covering the same operation.
inline constexpr std::int64_t kPerUseGrantLifetimeSecs = 30;

// The unsigned grant a decision implies, accepted at `verified_at`. Codes: "invalid_json"
// for `grant_limits` hosts or methods that are not lists of texts, the approver key's
// ("unsupported_authority", "invalid_key"), "invalid_scope" for a credential scope of a
// request without a credential.
ct::base::Result<ct::records::Grant> grant_from_decision(const store::PendingApprovalRecord& pending,
                                                         const ct::records::ApprovalDecision& decision,
                                                         const ct::records::DeviceRecord& approver,
                                                         std::int64_t verified_at, std::string_view own_device_id);

// Inside the decision's transaction, the caller holding the state lock: an unlock sets the
// session's unlock until now + the unlock lifetime; a use whose scope reaches beyond this one
// use (or a per-use allow of merged requests) installs its grant, bound to the session for
// per-credential and per-session scopes; an admin request installs nothing. The codes of
// the device's row, grant_from_decision and insert_grant, and the store's.
ct::base::Status install_grant_from_decision(RemoteRuntime& runtime, StateGuard& state,
                                             const store::PendingApprovalRecord& pending,
                                             const ct::records::ApprovalDecision& decision);

// What a stored row's proof says for one match: the row may be used, is refused (and
// audited by the caller with `code`), or does not apply to this operation (no entry).
enum class GrantRowVerdict : std::uint8_t { pass, reject, skip };
struct GrantRowCheck {
    GrantRowVerdict verdict = GrantRowVerdict::pass;
    std::string code;  // the reason of a reject
};

// A decision grant's authority against the store: the decision still answers the stored
// request at its acceptance time and is the one stored with it, the row's session binding
// fits its scope, the row is the grant the decision implies, and a per-use grant covers
// only the same operation. An error aborts the match: unreadable parts ("invalid_json",
// "invalid_grant" for the time), the stored approval's and the rebuild's codes.
ct::base::Result<GrantRowCheck> verify_decision_authority(RemoteRuntime& runtime, store::RemoteStore& store,
                                                          std::optional<std::string_view> row_session_id,
                                                          const ct::records::Grant& grant,
                                                          const ct::base::json::Json& authority,
                                                          const GrantMatchRequest& request,
                                                          const ct::records::DeviceRecord& approver);

}  // namespace ct::remote
