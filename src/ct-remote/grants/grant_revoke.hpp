// Withdrawing received grants: a revoked id leaves a tombstone that outlives its row, so it
// is never matched again and never installed again, even when it arrives later.
#pragma once

#include <string_view>

#include "ct-base/result.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// Inside the caller's store transaction, the caller holding the state lock. The first
// revocation time is kept in both tables; every call appends its "grant_revoked" entry.
// `by` is "local" or "remote:" + the issuing device. "state_unavailable", the audit's codes.
ct::base::Status revoke_grant(RemoteRuntime& runtime, StateGuard& state, std::string_view jti, std::string_view by);
ct::base::Status revoke_all_received_grants(RemoteRuntime& runtime, StateGuard& state, std::string_view by);

// The owner's revocation of one grant: takes the state lock and its own transaction (a
// blocking call, for the blocking lane).
ct::base::Status revoke_grant_op(RemoteRuntime& runtime, std::string_view jti, std::string_view by);

}  // namespace ct::remote
