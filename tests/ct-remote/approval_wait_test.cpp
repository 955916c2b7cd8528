// Waiting for the outcome of a pending approval over a real runtime and approvals database,
// with a phone-like test device deciding while the wait is suspended.
#include "ct-remote/approvals/wait.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/approvals/execute.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

namespace asio = boost::asio;
using ct::records::ApprovalRequest;
using ct::records::ToolResult;
using ct::records::ToolStatus;
using ct::test::run_task;

// Checks how long a wait may last and how wait_for_decision ends: by a decision, by a lack of time
// or relay, by cancellation, or by being destroyed. Tests whose wait ends on its own run it
// through wait(). The others start it on their own io_context, poll until it is suspended, then
// decide, cancel or drop it, and run the context to collect the outcome. Most also count the audit
// entries for an abandoned wait, which belong only to a wait its rightful caller left.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

using WaitOutcome = std::optional<ct::base::Result<ToolResult>>;

// Starts the wait on `context`; its outcome lands in `out` once it ends.
void start_wait(asio::io_context& context, asio::awaitable<ct::base::Result<ToolResult>> wait, WaitOutcome& out,
                asio::cancellation_signal* cancel = nullptr) {
    // The lambda takes the wait over by move and co_spawn keeps the lambda while its coroutine
    // runs. The outcome is held by reference only, so it must still exist when the wait ends.
    auto task = [&out, wait = std::move(wait)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(wait));
    };
    // Binding the slot to the completion token lets the signal reach the spawned coroutine. The
    // tests emit the terminal type, which co_spawn lets through by default.
    if (cancel)
        asio::co_spawn(context, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    else
        asio::co_spawn(context, std::move(task), asio::detached);
}

TEST(ApprovalWaitDeadline, TheLeastOfTheThreeBoundsTable) {
    struct Case {
        std::uint64_t tool_max_s, max_wait_ms, budget_s, expected;
    };
    // The least of three bounds wins, with 10 s held back from the budget: for 600, 120000 and 50
    // they are 600000, 120000 and (50 - 10) * 1000 = 40000. Budgets of 9 and 10 both give 0, so
    // the subtraction must not wrap, and the largest seconds must saturate instead of overflowing
    // when turned into milliseconds.
    const Case cases[] = {
        {600, 120000, 50, 40000},
        {600, 120000, 9, 0},
        {600, 120000, 10, 0},
        {600, 0, 600, 0},
        {600, 900000, kMaxU64, 600000},
        {600, kMaxU64, kMaxU64, 600000},
        {kMaxU64, kMaxU64, kMaxU64, kMaxU64},
        {kMaxU64, 5000, kMaxU64, 5000},
    };
    for (const Case& c : cases) {
        ApprovalConfig config;
        config.wait_tool_max_s = c.tool_max_s;
        EXPECT_EQ(compute_wait_deadline_ms(config, c.max_wait_ms, c.budget_s), c.expected)
            << c.tool_max_s << " " << c.max_wait_ms << " " << c.budget_s;
    }
}

class ApprovalWait : public EngineTest {
  protected:
    // Paired before the constructor body runs, so the device is there when the request is created.
    ct::test::PairingTestDevice& phone = pair("dev-phone");
    ApprovalRequest request;

    ApprovalWait() {
        auto created = create(use_input());
        EXPECT_TRUE(created.ok()) << code_of(created);
        if (created)
            request = *created;
        // The relay has to count as connected, or a wait for the device would end at once and
        // never be suspended.
        set_relay(true);
    }

    // A function of its own because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    void set_relay(bool connected) {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().relay_connected = connected;
    }

    // Runs the wait to its end before returning, so it suits only waits that need nothing to
    // happen meanwhile.
    ct::base::Result<ToolResult> wait(std::uint64_t max_wait_ms, std::uint64_t budget_s,
                                      std::uint32_t pid = kAgentPid) {
        return run_task(wait_for_decision(runtime, request.approval_id, max_wait_ms, budget_s, kAgentUid, pid));
    }

    // Applies the phone's signed answer under the state lock and lets the lock go on return,
    // before the test runs the context that resumes the wait.
    void decide(ct::records::Decision answer) {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        ASSERT_EQ(code_of(apply_remote_decision(*runtime, *state, phone.record(), decision_for(phone, request, answer),
                                                clock->now, clock->now)),
                  "ok");
    }

    // Counts the entries saying that a caller left its wait before the outcome.
    std::int64_t abandoned() {
        return number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')='client_timeout_observed'");
    }
};

TEST_F(ApprovalWait, ABudgetBelowTheMarginOrNoWaitAnswersStillPendingAtOnce) {
    // Both pairs give a deadline of 0: the budget of 9 is under the 10 s margin, and the other
    // asks for no wait at all.
    for (const auto& [max_wait_ms, budget_s] : {std::pair<std::uint64_t, std::uint64_t>{600000, 9}, {0, 600}}) {
        const auto outcome = wait(max_wait_ms, budget_s);
        ASSERT_TRUE(outcome.ok()) << code_of(outcome);
        EXPECT_EQ(outcome->status, ToolStatus::still_pending);
        EXPECT_EQ(outcome->approval_id, request.approval_id);
    }
    // Running out of time leaves the approval open, so the device can still answer it, and it is
    // not recorded as a caller that left.
    EXPECT_EQ(row_state(request.approval_id), "waiting");
    EXPECT_EQ(abandoned(), 0);
}

TEST_F(ApprovalWait, AnotherAgentProcessIsForbiddenAndLeavesNoRecordWhenItGoes) {
    asio::io_context context;
    asio::cancellation_signal cancel;
    WaitOutcome outcome;
    start_wait(context, wait_for_decision(runtime, request.approval_id, 600000, 600, kAgentUid, kAgentPid + 1),
               outcome, &cancel);
    context.poll();
    cancel.emit(asio::cancellation_type::terminal);
    context.run();
    ASSERT_TRUE(outcome);
    // The outcome is forbidden and not cancelled, although the signal was emitted, so the
    // requester was checked before the wait began. A process without a right to the approval must
    // not add a record to it either.
    EXPECT_EQ(code_of(*outcome), "forbidden");
    EXPECT_EQ(abandoned(), 0);
}

TEST_F(ApprovalWait, AnUnknownApprovalIsNotWaiting) {
    // An id without a row is an error, unlike a wait that merely ran out of time, which is a
    // status.
    EXPECT_EQ(code_of(run_task(wait_for_decision(runtime, "01AAAAAAAAAAAAAAAAAAAAAAAA", 1000, 600, kAgentUid,
                                                 kAgentPid))),
              "not_waiting");
}

TEST_F(ApprovalWait, ARelayDisconnectedWhileTheDeviceIsToAnswerEndsTheWaitAtOnce) {
    set_relay(false);
    // The time allowed is long, so a quick still_pending can only come from the missing relay.
    const auto outcome = wait(600000, 600);
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->status, ToolStatus::still_pending);
}

TEST_F(ApprovalWait, AnAllowThatLeadsToExecutionEndsTheWaitWithTheResult) {
    production->execution = JsonBox(json_of(R"({"value":"the secret"})"));
    asio::io_context context;
    WaitOutcome outcome;
    start_wait(context, wait_for_decision(runtime, request.approval_id, 600000, 600, kAgentUid, kAgentPid), outcome);
    // poll() runs what is ready without blocking, which brings the wait to the point where it is
    // suspended.
    context.poll();
    ASSERT_FALSE(outcome);  // suspended: the device has not answered yet
    decide(ct::records::Decision::allow);
    // run() blocks until the wait has ended, which here includes the execution that the allow
    // leads to.
    context.run();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->ok()) << code_of(*outcome);
    EXPECT_EQ((*outcome)->status, ToolStatus::ok);
    ASSERT_TRUE((*outcome)->result);
    EXPECT_EQ(*(*(*outcome)->result), json_of(R"({"value":"the secret"})"));
    EXPECT_EQ(production->executions, 1);
    EXPECT_EQ(row_state(request.approval_id), "executed");
    // A wait that delivered its result must not be recorded as abandoned.
    EXPECT_EQ(abandoned(), 0);
}

TEST_F(ApprovalWait, ADenyEndsTheWaitWithApprovalDenied) {
    asio::io_context context;
    WaitOutcome outcome;
    start_wait(context, wait_for_decision(runtime, request.approval_id, 600000, 600, kAgentUid, kAgentPid), outcome);
    context.poll();
    ASSERT_FALSE(outcome);
    decide(ct::records::Decision::deny);
    context.run();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->ok()) << code_of(*outcome);
    // A denial is a normal answer with its own status, not an error, and nothing is executed.
    EXPECT_EQ((*outcome)->status, ToolStatus::approval_denied);
    EXPECT_EQ(production->executions, 0);
}

TEST_F(ApprovalWait, AWaitItsCallerDropsIsRecordedOnce) {
    asio::io_context context;
    asio::cancellation_signal cancel;
    WaitOutcome outcome;
    start_wait(context, wait_for_decision(runtime, request.approval_id, 600000, 600, kAgentUid, kAgentPid), outcome,
               &cancel);
    context.poll();
    ASSERT_FALSE(outcome);
    // The signal comes while the wait is suspended; run() then lets the coroutine finish, which
    // writes the record and gives the outcome.
    cancel.emit(asio::cancellation_type::terminal);
    context.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(code_of(*outcome), "cancelled");
    EXPECT_EQ(abandoned(), 1);
    expect_client_gone_entry(50);
}

TEST_F(ApprovalWait, AWaitWhoseTaskIsDestroyedUnfinishedIsRecorded) {
    {
        // The context lives in the inner block so that its destructor destroys the suspended
        // coroutine. There is no signal and no further run, so the record has to be written while
        // the coroutine's objects are torn down.
        asio::io_context context;
        WaitOutcome outcome;
        start_wait(context, wait_for_decision(runtime, request.approval_id, 600000, 600, kAgentUid, kAgentPid),
                   outcome);
        context.poll();
        ASSERT_FALSE(outcome);
    }  // the context goes with the suspended wait in it
    // The runtime belongs to the test fixture and outlives the block, so the entry can be read
    // after the context is gone.
    EXPECT_EQ(abandoned(), 1);
}

}  // namespace
}  // namespace ct::remote::store::testing
