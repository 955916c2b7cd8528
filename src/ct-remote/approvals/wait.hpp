// The requester's wait for the outcome of its pending approval: the claim asked again after
// every change of the remote state until the outcome is final, the relay is gone while a
// device is still to answer, or the deadline passes. A wait its caller abandons is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/config/approval_config.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The `runtime_budget_s` an abandoned wait records, whatever the caller's budget was.
inline constexpr std::uint64_t kAbandonedWaitBudgetSecs = 50;
// What the caller keeps of its own budget to deliver the answer.
inline constexpr std::uint64_t kWaitAnswerMarginSecs = 10;

// The least of the configured longest wait, the caller's `max_wait_ms` and its budget less
// the answer margin (none below it), each product held at the largest value.
std::uint64_t compute_wait_deadline_ms(const ApprovalConfig& config, std::uint64_t max_wait_ms,
                                       std::uint64_t runtime_budget_s);

// Kept for a wait once its caller is identified; one dropped unfinished records the drop.
class WaitGuard {
  public:
    WaitGuard(std::shared_ptr<RemoteRuntime> runtime, std::uint32_t uid, std::uint32_t pid)
        : runtime_(std::move(runtime)), uid_(uid), pid_(pid) {}
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    ~WaitGuard();

    void finish() noexcept { finished_ = true; }
    bool finished() const noexcept { return finished_; }
    RemoteRuntime& runtime() const noexcept { return *runtime_; }
    std::uint32_t uid() const noexcept { return uid_; }
    std::uint32_t pid() const noexcept { return pid_; }

  private:
    std::shared_ptr<RemoteRuntime> runtime_;
    std::uint32_t uid_;
    std::uint32_t pid_;
    bool finished_ = false;
};

// For an unfinished wait: "client_timeout_observed" under the state lock (nothing when the
// lock cannot be had; the append's own failure is ignored). The guard is finished after it.
void note_client_wait_end(WaitGuard& guard);

// Waits for the approval of the agent process `uid`/`pid` ("forbidden" for another one):
// the claim's outcome once it is no longer pending, or `still_pending` at the deadline or at
// once while the relay is disconnected and the approval still waits for a device. Codes:
// "not_waiting", "state_unavailable", "remote_identity_changed", and those of the scheduling
// and of the claim. A wait cancelled by its caller is recorded as abandoned and ends with
// "cancelled".
boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> wait_for_decision(
    std::shared_ptr<RemoteRuntime> runtime, std::string approval_id, std::uint64_t max_wait_ms,
    std::uint64_t runtime_budget_s, std::uint32_t uid, std::uint32_t pid);

}  // namespace ct::remote
