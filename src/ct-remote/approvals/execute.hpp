// How a pending approval ends besides a device's decision: closed as expired or cancelled
// (every approver device told to withdraw its prompt), or its approved operation run once on
// behalf of the agent that asked, with the outcome kept for that agent's next claim.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

// Inside the caller's store transaction: an `approval_cancel` (the notice holding only the
// id) for every trusted approver device of the account, in ascending id, expiring at `exp`.
ct::base::Status queue_approval_cancels(store::SqliteApprovalStore& store, std::string_view approval_id,
                                        std::int64_t exp);

// Inside the caller's store transaction: a row in a final state is "already_consumed";
// otherwise it moves to `target` (expired or cancelled), an `approval_cancel` for each
// approver device (expiring a minute from now) is queued, and "approval_expired" or
// "approval_cancelled" is appended. "not_waiting" without a row, "state_unavailable".
ct::base::Status consume_approval(store::SqliteApprovalStore& store, std::string_view approval_id, PendingState target);

// The same in a transaction of its own; a failure rolls everything back. The runtime's
// consume_approval_tx adds the wipe of the staged execution and the wake-up.
ct::base::Status consume_approval_tx(store::SqliteApprovalStore& store, std::string_view approval_id,
                                     PendingState target);

// Starts the execution of an approved approval whose operation is still staged, without
// waiting for it; any other row is left alone. The lock's or the row's code.
boost::asio::awaitable<ct::base::Status> schedule_approval_execution(std::shared_ptr<RemoteRuntime> runtime,
                                                                      std::string approval_id);

// The execution task: the checks and the `executed` mark under the lock, the operation
// outside it, then its outcome audited and kept for the waiter while the approval's `exp`
// has not passed. Nothing reaches a caller; a failure is audited as
// "approval_execution_rejected" and wakes the waiters.
boost::asio::awaitable<void> run_approval_execution(std::string approval_id, std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
