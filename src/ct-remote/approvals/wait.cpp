#include "ct-remote/approvals/wait.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/state/change_subscription.hpp"
#include "ct-remote/approvals/execute.hpp"
#include "ct-remote/state/change_subscription.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::ToolResult;
using ct::records::ToolStatus;

namespace {

std::uint64_t saturating_times_1000(std::uint64_t value) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return value > kMax / 1000 ? kMax : value * 1000;
}

constexpr std::chrono::seconds kWaitRelookInterval{1};

bool still_open(ToolStatus status) {
    return status == ToolStatus::approval_pending || status == ToolStatus::still_pending;
}

// The caller is identified once: its agent must be the request's.
Status check_wait_caller(StateGuard& state, const std::string& id, std::uint32_t uid, std::uint32_t pid) {
    CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(id));
    if (!(row.operation.requester == RequesterKey{uid, pid}))
        return ct::base::coded_error("forbidden");
    return {};
}

asio::awaitable<void> record_abandoned_wait(WaitGuard& guard) {
    // An audit record that must not be lost to the cancellation that caused it.
    if (auto* lane = ct::async::installed_blocking_lane())
        (void)co_await lane->run([&] { note_client_wait_end(guard); }, ct::async::LaneWork::write, true);
    else
        note_client_wait_end(guard);
}

asio::awaitable<bool> wait_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::uint64_t compute_wait_deadline_ms(const ApprovalConfig& config, std::uint64_t max_wait_ms,
                                       std::uint64_t runtime_budget_s) {
    const std::uint64_t budget =
        runtime_budget_s < kWaitAnswerMarginSecs ? 0 : runtime_budget_s - kWaitAnswerMarginSecs;
    return std::min({saturating_times_1000(config.wait_tool_max_s), max_wait_ms, saturating_times_1000(budget)});
}

WaitGuard::~WaitGuard() {
    if (!finished_)
        note_client_wait_end(*this);
}

void note_client_wait_end(WaitGuard& guard) {
    if (guard.finished())
        return;
    guard.finish();
    auto state = guard.runtime().lock_remote_state();
    if (!state)
        return;
    Json members = Json::object();
    members["agent_pid"] = guard.pid();
    members["uid"] = guard.uid();
    members["reason"] = "client_disconnected_while_waiting";
    members["runtime_budget_s"] = kAbandonedWaitBudgetSecs;
    (void)guard.runtime().append_remote_audit(*state, "client_timeout_observed", members);
}

asio::awaitable<Result<ToolResult>> wait_for_decision(std::shared_ptr<RemoteRuntime> runtime, std::string approval_id,
                                                      std::uint64_t max_wait_ms, std::uint64_t runtime_budget_s,
                                                      std::uint32_t uid, std::uint32_t pid) {
    RemoteRuntime& rt = *runtime;
    auto identified = co_await with_remote_state(
        rt, [&](StateGuard& state) -> Status { return check_wait_caller(state, approval_id, uid, pid); });
    if (!identified)
        co_return identified.error();
    WaitGuard guard(runtime, uid, pid);
    // Cancellation is looked at between the steps, so that a dropped wait is told apart.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::min<std::uint64_t>(
                              compute_wait_deadline_ms(rt.approval_config(), max_wait_ms, runtime_budget_s),
                              static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2)));
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        ChangeSubscription change(rt, executor);
        if (auto scheduled = co_await schedule_approval_execution(runtime, approval_id); !scheduled) {
            if (co_await wait_cancelled())
                break;
            guard.finish();
            co_return scheduled.error();
        }
        auto claimed = co_await ct::async::run_blocking(
            [&]() -> Result<ToolResult> { return claim_approval(rt, approval_id, RequesterKey{uid, pid}, true); },
            ct::async::LaneWork::write);
        if (!claimed)
            break;  // cancelled before the claim ran
        if (!*claimed) {
            guard.finish();
            co_return std::move(*claimed).error();
        }
        ToolResult outcome = std::move(**claimed);
        if (!still_open(outcome.status)) {
            guard.finish();
            co_return outcome;
        }
        auto device_unreachable = co_await with_remote_state(rt, [&](StateGuard& state) -> Result<bool> {
            if (state.maps().relay_connected)
                return false;
            CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(approval_id));
            return row.state == PendingState::waiting;
        });
        if (!device_unreachable) {
            if (co_await wait_cancelled())
                break;
            guard.finish();
            co_return device_unreachable.error();
        }
        if (*device_unreachable || std::chrono::steady_clock::now() >= deadline) {
            outcome.status = ToolStatus::still_pending;
            guard.finish();
            co_return outcome;
        }
        // A change the notice missed (a row moved by another process's store) is still seen
        // within a second.
        timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + kWaitRelookInterval));
        using namespace asio::experimental::awaitable_operators;
        (void)co_await (change.channel().async_receive(ct::async::use_tuple) || timer.async_wait(ct::async::use_tuple));
        if (co_await wait_cancelled())
            break;
    }
    co_await record_abandoned_wait(guard);
    co_return ct::base::coded_error("cancelled");
}

}  // namespace ct::remote
