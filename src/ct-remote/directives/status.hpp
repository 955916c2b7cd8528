// How remote approval stands on this device, as one JSON object: the approving devices and
// whether they are reachable, what waits, the active grants, the relay link, the pending
// device revocations, the grant mode, the unlock time-to-live, the label and the approval
// timing. Every object is written with its members in byte order of their keys.
#pragma once

#include <cstdint>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The status object; `runtime_budget_s` is the caller's budget. Under the state lock (the
// presence hints and the relay flag are read there too); no partial object on failure.
ct::base::Result<ct::base::json::Json> remote_status(RemoteRuntime& runtime, StateGuard& state,
                                                     std::uint64_t runtime_budget_s);

// The report's `unattended` member alone: whether an active grant, received or issued, allows
// T2 use without the owner. Under the state lock.
ct::base::Result<bool> status_unattended(StateGuard& state, std::int64_t now);

// One summary per approval of this device still waiting, approved or approved but unused, by
// creation time then id: {agent_pid, approval_id, expires_at, kind, state, summary, tier}.
ct::base::Result<ct::base::json::Json> list_pending_summaries(StateGuard& state);

// The device revocations whose relay step has not run yet.
ct::base::Result<std::int64_t> count_pending_device_revocations(StateGuard& state);

}  // namespace ct::remote
