// What the requester of an approved credential use learns about it, and how an approved
// request is run exactly once for the session that asked: the status view with its one-time
// collection of the result, the binding of a re-sent request to the approved one, and two
// small reads of remote state for the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The calls below that take the state lock do so on the calling thread; a coroutine runs
// them on the blocking lane (ct::async::run_blocking), as the engine's waits do.

inline constexpr std::string_view kWaitTool = "credential_wait_approval";
// A presence hint is fresh for this many seconds (exclusive).
inline constexpr std::int64_t kPresenceFreshSeconds = 121;

// The requester's view of one approval: timers first, then the row under the state lock,
// which must belong to `requester` ("forbidden"). With `claim`, an executed approval's
// stored result is collected once. Codes: "not_waiting", "state_unavailable",
// "invalid_pending_state", "forbidden", "already_consumed", and those of the timers and of
// the device listing.
ct::base::Result<ct::records::ToolResult> claim_approval(remote::RemoteRuntime& runtime, std::string_view approval_id,
                                                      const remote::RequesterKey& requester, bool claim);

// The view of a row loaded under `state` (its requester already compared).
ct::base::Result<ct::records::ToolResult> approval_status_view(remote::RemoteRuntime& runtime, remote::StateGuard& state,
                                                            const remote::PendingApproval& row, bool claim);

// Lowercase hex SHA-256 of the label, one zero byte and the binding bytes.
std::string execution_sha256(const remote::ExecutionBinding& binding);

// The identity of an operation for execution binding: the canonical text of the canonical
// request without its `nonce` and `exp` and without the members creation adds
// (`execution_sha256`, `session_id`, `unlock_ttl_s`), which are compared on their own.
// "invalid_json" when it has no canonical form.
ct::base::Result<std::string> request_identity_json(const remote::OperationRequest& request);
// The identity of a typed canonical request for the merge of duplicates: every member but
// `nonce` and `exp`, its extra members (the bytes to run among them) included.
ct::base::Result<std::string> request_identity_json(const ct::records::CanonicalRequest& canonical);

// A re-sent request bound to its approval, and the request the owner approved.
struct BoundRetry {
    remote::OperationRequest request;
    remote::OperationRequest approved;
};

// Binds a re-sent request to the stored one: the approved session and unlock lifetime
// carried over and its execution_sha256 added. It compares nothing: whether the retry is
// the approved request and comes from its requester is decided once, by
// reexecute_approved_request, under the lock that audits a refusal.
ct::base::Result<BoundRetry> bind_retry_to_approval(remote::RemoteRuntime& runtime, std::string_view approval_id,
                                                    remote::OperationRequest request);

// The presence a source's snapshot stands for, when its readings make it conclusive: the user
// matching, the session active, neither locked nor behind a screen saver, the idle time known, the
// display and remote-session readings known, local authentication available, and either a remote
// session or a display attached and on. None otherwise.
std::optional<ct::records::Presence> conclusive_presence(const remote::PresenceSnapshot& snapshot);

// The owner's presence here at `now`, the caller holding the state lock: the agent's report
// stored less than 121 s ago as it stands, else the presence source's snapshot when conclusive,
// else away.
ct::records::Presence current_presence(remote::RemoteRuntime& runtime, const remote::RemoteMaps& maps,
                                       std::int64_t now);

// Under the state lock, whether current_presence at the clock's time is anything but present.
ct::base::Result<bool> read_owner_away(remote::RemoteRuntime& runtime);

// The store's `unlock_ttl` in seconds; the runtime's default when the lock is poisoned, the
// read fails or the setting is absent.
std::uint64_t current_unlock_ttl(remote::RemoteRuntime& runtime);

}  // namespace ct::remote
