// Closing pending approvals and running approved operations over a real runtime and
// approvals database, decided by a phone-like test device.
#include "ct-remote/approvals/execute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalRequest;
using ct::records::ToolStatus;
using ct::test::run_task;

// Fixture for what follows a decision. approved() creates a request and applies the phone's allow;
// schedule() or execute() then runs the staged operation against the fake production, and claim()
// collects the result as the agent would. The remaining helpers read the audit table or replace
// the staged operation.
class ApprovalExecute : public EngineTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // Expects only that the allow was accepted, not which state the row reached: with the agent
    // gone it settles as approved_unused. The lock ends with this function, so a test can run the
    // execution right after it.
    ApprovalRequest approved(OperationRequest input) {
        ApprovalRequest request = created(std::move(input));
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        EXPECT_EQ(code_of(apply_remote_decision(*runtime, *state, phone.record(), decision_for(phone, request),
                                                clock->now, clock->now)),
                  "ok");
        return request;
    }
    // Goes through the scheduling step, which decides whether there is anything to run. "ok"
    // therefore does not mean that the operation ran.
    std::string schedule(const std::string& id) {
        return code_of(run_task(schedule_approval_execution(runtime, id)));
    }
    // Runs the execution task directly, skipping the scheduling step, so a test can reach the
    // task's own checks.
    void execute(const std::string& id) {
        // The coroutine uses the lambda's captures, and the lambda object lives only until the end
        // of this statement. That is long enough because run_task finishes the coroutine first;
        // keeping the awaitable for later would leave the captures dangling.
        run_task([&]() -> boost::asio::awaitable<int> {
            co_await run_approval_execution(id, runtime);
            co_return 0;
        }());
    }
    ct::base::Result<ct::records::ToolResult> claim(const std::string& id) {
        return claim_approval(*runtime, id, RequesterKey{kAgentUid, kAgentPid}, true);
    }
    // One element per audit entry in writing order, so a rejection recorded twice shows up as two
    // equal reasons.
    std::vector<std::string> reasons(std::string_view op) {
        return texts("SELECT json_extract(entry_json,'$.reason') FROM remote_audit WHERE "
                     "json_extract(entry_json,'$.op')='" +
                     std::string(op) + "' ORDER BY seq");
    }
    std::int64_t count_op(std::string_view op) {
        return number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')=?1",
                      {SqlValue(std::string(op))});
    }
    void restage(const std::string& id, std::string label, std::string_view bytes) {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // The old staging has to go first, since emplace leaves an existing key untouched. The
        // approval row is not changed and still holds the digest of the original operation.
        state->maps().drop_staged(id);
        state->maps().retries.emplace(id, ExecutionBinding{std::move(label), ct::base::SecretBuffer(bytes)});
    }
};

TEST_F(ApprovalExecute, AnAllowRunsTheStagedOperationOnceAndItsResultIsClaimedOnce) {
    production->execution = JsonBox(json_of(R"({"status":200,"body":"ok"})"));
    const ApprovalRequest request = approved(use_input());
    EXPECT_EQ(schedule(request.approval_id), "ok");
    EXPECT_EQ(production->executions, 1);
    // Shows that production received the staged label and bytes unchanged, here joined by a space.
    EXPECT_EQ(production->executed_bindings, std::vector<std::string>{"httpRequest GET /repos/x token=s3cret"});
    EXPECT_EQ(row_state(request.approval_id), "executed");
    EXPECT_FALSE(staged(request.approval_id));
    EXPECT_EQ(count_op("approval_execution_started"), 1);
    EXPECT_EQ(count_op("approval_execution_completed"), 1);
    const auto started = last_entry("approval_execution_started");
    EXPECT_EQ((*started)["digest"], ct::base::json::text(request.digest));
    EXPECT_EQ((*started)["approval_path"], "remote");

    const auto first = claim(request.approval_id);
    ASSERT_TRUE(first.ok()) << code_of(first);
    EXPECT_EQ(first->status, ToolStatus::ok);
    ASSERT_TRUE(first->result);
    EXPECT_EQ(**first->result, json_of(R"({"status":200,"body":"ok"})"));
    // A second claim is a successful call whose status says already_consumed, not an error.
    const auto second = claim(request.approval_id);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->status, ToolStatus::already_consumed);
}

TEST_F(ApprovalExecute, SchedulingTwiceRunsTheOperationOnce) {
    const ApprovalRequest request = approved(use_input());
    // Both calls are made within one coroutine and both must succeed: scheduling an approval again
    // is harmless, not a failure.
    run_task([&]() -> boost::asio::awaitable<int> {
        EXPECT_TRUE((co_await schedule_approval_execution(runtime, request.approval_id)).ok());
        EXPECT_TRUE((co_await schedule_approval_execution(runtime, request.approval_id)).ok());
        co_return 0;
    }());
    execute(request.approval_id);  // a third task started by hand finds the row executed
    EXPECT_EQ(production->executions, 1);
    EXPECT_EQ(count_op("approval_execution_started"), 1);
}

TEST_F(ApprovalExecute, SchedulingARowNotApprovedDoesNothing) {
    const ApprovalRequest waiting = created(use_input("s-1"));
    EXPECT_EQ(schedule(waiting.approval_id), "ok");
    // Set before the allow is applied, which is what makes the second row settle as
    // approved_unused.
    production->alive = false;
    const ApprovalRequest unused = approved(use_input("s-2"));
    EXPECT_EQ(row_state(unused.approval_id), "approved_unused");
    EXPECT_EQ(schedule(unused.approval_id), "ok");
    // An id without a row is an error, unlike the two existing rows above, for which scheduling
    // quietly does nothing.
    EXPECT_EQ(schedule("01AAAAAAAAAAAAAAAAAAAAAAAA"), "not_waiting");
    EXPECT_EQ(production->executions, 0);
    EXPECT_EQ(row_state(waiting.approval_id), "waiting");
}

TEST_F(ApprovalExecute, ARaisedEpochCancelsTheApprovalAndIsRecordedTwice) {
    const ApprovalRequest request = approved(use_input());
    // Raised after the approval was given, so the decision was valid when accepted and is found
    // revoked only when the execution checks it again.
    ASSERT_EQ(code_of(put_setting_u64(store(), "epoch", 1, "local", 1)), "ok");
    exec("DELETE FROM remote_outbox");
    execute(request.approval_id);
    EXPECT_EQ(production->executions, 0);
    EXPECT_EQ(row_state(request.approval_id), "cancelled");
    EXPECT_EQ(reasons("approval_execution_rejected"),
              (std::vector<std::string>{"authorization_revoked", "authorization_revoked"}));
    EXPECT_EQ(count_op("approval_cancelled"), 1);
    // A single withdrawal, since the phone is the one paired approver and the outbox was emptied
    // beforehand.
    EXPECT_EQ(texts("SELECT json_extract(envelope_json,'$.type') FROM remote_outbox"),
              std::vector<std::string>{"approval_cancel"});
    EXPECT_FALSE(staged(request.approval_id));
}

TEST_F(ApprovalExecute, AStoredDenyIsRefusedAtExecution) {
    const ApprovalRequest request = created(use_input());
    const auto deny = decision_for(phone, request, ct::records::Decision::deny);
    // Writes the state directly, which apply_remote_decision would never do for a deny. The row
    // claims to be approved while its signed decision says otherwise, so the execution has to read
    // the decision and not rely on the state alone.
    exec("UPDATE pending_approvals SET state='approved', approver='dev-phone', decision_json=?1",
         {SqlValue(ct::records::decision_canonical_text(deny).value())});
    execute(request.approval_id);
    EXPECT_EQ(production->executions, 0);
    EXPECT_EQ(row_state(request.approval_id), "cancelled");
    EXPECT_EQ(reasons("approval_execution_rejected"), (std::vector<std::string>{"invalid_decision", "invalid_decision"}));
}

TEST_F(ApprovalExecute, AChangedStagedOperationIsADigestMismatchTable) {
    struct Case {
        const char* name;
        std::string label;
        std::string bytes;
    };
    // In the third row, label and bytes joined together read the same as the original,
    // "httpRequestGET /repos/x token=s3cret". A digest over the plain concatenation would miss the
    // change, so the boundary between the two must count.
    const Case cases[] = {
        {"one payload byte", "httpRequest", "GET /repos/x token=s3creT"},
        {"one descriptor byte", "httpRequesT", "GET /repos/x token=s3cret"},
        {"a byte moved across the boundary", "httpReques", "tGET /repos/x token=s3cret"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const ApprovalRequest request = approved(use_input("s-" + std::to_string(n++)));
        restage(request.approval_id, c.label, c.bytes);
        execute(request.approval_id);
        // Unlike a revoked or denied approval, a mismatch leaves the row approved, but the staged
        // operation is dropped and cannot be run later.
        EXPECT_EQ(row_state(request.approval_id), "approved") << c.name;
        EXPECT_FALSE(staged(request.approval_id)) << c.name;
    }
    EXPECT_EQ(production->executions, 0);
    // Each rejection is recorded twice, so three cases give six entries.
    EXPECT_EQ(reasons("approval_execution_rejected"), std::vector<std::string>(6, "digest_mismatch"));
}

TEST_F(ApprovalExecute, AFailingOperationGivesTheWaiterItsCode) {
    production->execution = ct::base::coded_error("upstream_unreachable");
    const ApprovalRequest request = approved(use_input());
    execute(request.approval_id);
    // The row counts as executed even though the operation failed; an approval is used up by the
    // attempt.
    EXPECT_EQ(row_state(request.approval_id), "executed");
    EXPECT_EQ(reasons("approval_execution_failed"), std::vector<std::string>{"upstream_unreachable"});
    const auto view = claim(request.approval_id);
    ASSERT_TRUE(view.ok()) << code_of(view);
    // The claim itself succeeds. The failure travels inside the result, as ok false with the
    // operation's code.
    EXPECT_EQ(view->status, ToolStatus::ok);
    ASSERT_TRUE(view->result);
    EXPECT_EQ(**view->result, json_of(R"({"ok":false,"error":{"code":"upstream_unreachable"}})"));
}

TEST_F(ApprovalExecute, AResultAfterExpIsAuditedButNotKept) {
    const ApprovalRequest request = approved(use_input());
    // Moves the clock past exp while the operation is running, so the execution starts in time and
    // finishes too late.
    production->during_execution = [&] { clock->now = request.exp + 1; };
    execute(request.approval_id);
    EXPECT_EQ(count_op("approval_execution_completed"), 1);
    auto state = runtime->lock_remote_state();
    ASSERT_TRUE(state.ok());
    // The maps are read under the lock. Neither a result nor a running mark may remain, otherwise
    // the late result could still look available.
    EXPECT_FALSE(state->maps().results.contains(request.approval_id));
    EXPECT_FALSE(state->maps().executions.contains(request.approval_id));
}

TEST_F(ApprovalExecute, ClosingTwiceIsAlreadyConsumedAndQueuesNothingMore) {
    pair("dev-tablet");
    const ApprovalRequest expired = created(use_input("s-1"));
    const ApprovalRequest cancelled = created(use_input("s-2"));
    exec("DELETE FROM remote_outbox");
    {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(code_of(runtime->consume_approval_tx(*state, expired.approval_id, PendingState::expired)), "ok");
        EXPECT_EQ(code_of(runtime->consume_approval_tx(*state, cancelled.approval_id, PendingState::cancelled)), "ok");
        // Two closed approvals times two paired approvers, phone and tablet, make four
        // withdrawals.
        EXPECT_EQ(outbox_count(), 4);
        // Asks for a different final state than the first time. The first close wins: the row
        // stays expired and no message is added.
        EXPECT_EQ(code_of(runtime->consume_approval_tx(*state, expired.approval_id, PendingState::cancelled)),
                  "already_consumed");
    }
    EXPECT_EQ(outbox_count(), 4);
    EXPECT_EQ(row_state(expired.approval_id), "expired");
    EXPECT_EQ(row_state(cancelled.approval_id), "cancelled");
    EXPECT_EQ(count_op("approval_expired"), 1);
    EXPECT_EQ(count_op("approval_cancelled"), 1);
    EXPECT_FALSE(staged(expired.approval_id));
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_outbox WHERE exp=?1", {SqlValue(clock->now + 60)}), 4);
}

TEST_F(ApprovalExecute, TheTimerPassExpiresALiveRowAndDropsItsStagedOperation) {
    const ApprovalRequest request = created(use_input());
    // One second past exp, the first moment at which the request can no longer be decided.
    clock->now = request.exp + 1;
    // Called without holding the remote state, unlike consume_approval_tx above, which is handed
    // the locked state.
    EXPECT_EQ(code_of(runtime->run_remote_timers()), "ok");
    EXPECT_EQ(row_state(request.approval_id), "expired");
    EXPECT_FALSE(staged(request.approval_id));
    EXPECT_EQ(count_op("approval_expired"), 1);
}

}  // namespace
}  // namespace ct::remote::store::testing
