// The re-execution of approved requests against the real runtime: the approval created by
// the engine over the approvals database and decided by a phone-like test device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/approvals/road.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalRequest;
using ct::records::ToolStatus;
using ct::test::run_task;

// Runs approved requests through reexecute_approved_request over SQL-backed approvals and checks
// the returned status, the row's state, the audit entries and the number of executions. The
// constructor leaves one request approved by the paired phone; resent() then builds a second
// sending of it, and retry() runs that to its end as the original agent unless told otherwise. All
// runs in a test share the same row and audit log, so a test that needs an earlier state back
// writes it with SQL first. ops_since_decision() hides the entries made while the approval was set
// up.
class ApprovalRoadReal : public EngineTest {
  protected:
    // Pairing happens in the member initializer, so the device already exists when the constructor
    // body creates the request and has it decided.
    ct::test::PairingTestDevice& phone = pair("dev-phone");
    ApprovalRequest request;

    ApprovalRoadReal() {
        request = created(use_input());
        // The decision is applied under the remote state lock, which is held until the constructor
        // ends.
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        EXPECT_EQ(code_of(apply_remote_decision(*runtime, *state, phone.record(), decision_for(phone, request),
                                                clock->now, clock->now)),
                  "ok");
    }

    // The request as the front end sends it again: its canonical request in the records'
    // value form, the session's extras and the bytes to run.
    OperationRequest resent(std::string_view bytes = "GET /repos/x token=s3cret") {
        OperationRequest retry = use_input();
        retry.canonical = JsonBox(ct::records::to_value(
            ct::records::from_value<ct::records::CanonicalRequest>(
                [] {
                    Json canonical = use_canonical();
                    // A fresh nonce and an exp long past stand for a front end that built the
                    // request anew. The approval must still match, so neither value may count
                    // against the retry.
                    canonical["nonce"] = "n-resent";
                    canonical["exp"] = 1;
                    return canonical;
                }())
                .value()));
        retry.binding.bytes = ct::base::SecretBuffer(bytes);
        // Binding comes before the run and returns the request to be sent on, so the tests alter
        // the request only after this step.
        auto bound = bind_retry_to_approval(*runtime, request.approval_id, std::move(retry));
        EXPECT_TRUE(bound.ok()) << code_of(bound);
        return std::move(bound->request);
    }

    // The default requester is the agent that made the request; a test passes another key to be
    // refused.
    ct::base::Result<ct::records::ToolResult> retry(OperationRequest resent_request,
                                                    RequesterKey requester = RequesterKey{kAgentUid, kAgentPid}) {
        return run_task(reexecute_approved_request(runtime, request.approval_id, std::move(resent_request), requester));
    }
    std::vector<std::string> ops_since_decision() {
        // The subquery takes the sequence number of the accepted decision, which the constructor
        // wrote, and only later entries are listed, in the order they were written.
        return texts("SELECT json_extract(entry_json,'$.op') FROM remote_audit WHERE seq > (SELECT seq FROM "
                     "remote_audit WHERE json_extract(entry_json,'$.op')='remote_approval_accepted') ORDER BY seq");
    }
};

TEST_F(ApprovalRoadReal, AnApprovedRequestRunsOnceAndItsResultIsClaimedOnce) {
    production->execution = JsonBox(json_of(R"({"value":"v"})"));
    const auto done = retry(resent());
    ASSERT_TRUE(done.ok()) << code_of(done);
    EXPECT_EQ(done->status, ToolStatus::ok);
    ASSERT_TRUE(done->result);
    EXPECT_EQ(**done->result, json_of(R"({"value":"v"})"));
    EXPECT_EQ(production->executions, 1);
    EXPECT_EQ(row_state(request.approval_id), "executed");
    // Handing the result back in the same call counts as the claim, so claimed_at is set without a
    // separate claim.
    EXPECT_EQ(number("SELECT claimed_at FROM pending_approvals"), clock->now);
    EXPECT_EQ(ops_since_decision(),
              (std::vector<std::string>{"approval_execution_started", "approval_execution_completed"}));

    // The second sending is just as valid as the first, yet it gets a status instead of a result,
    // and the execution count stays at 1.
    const auto again = retry(resent());
    ASSERT_TRUE(again.ok()) << code_of(again);
    EXPECT_EQ(again->status, ToolStatus::already_consumed);
    EXPECT_EQ(production->executions, 1);
}

TEST_F(ApprovalRoadReal, AChangedRequestOrOtherBytesAreRefusedAndTheApprovalStays) {
    OperationRequest changed = resent();
    Json canonical = *changed.canonical;
    // The path is changed after binding, so the canonical request is no longer the one approved
    // while the bytes to run are the same.
    canonical["path"] = "/repos/y";
    changed.canonical = JsonBox(std::move(canonical));
    EXPECT_EQ(code_of(retry(std::move(changed))), "digest_mismatch");
    EXPECT_EQ(ops_since_decision(), std::vector<std::string>{"approval_retry_rejected"});
    EXPECT_EQ(row_state(request.approval_id), "approved");
    // The right request from another pid is refused as well. The refusal must not use up the
    // approval, which the exact retry below depends on.
    EXPECT_EQ(code_of(retry(resent(), RequesterKey{kAgentUid, 1})), "forbidden");

    const auto exact = retry(resent());
    ASSERT_TRUE(exact.ok()) << code_of(exact);
    EXPECT_EQ(exact->status, ToolStatus::ok);
    EXPECT_EQ(production->executions, 1);
}

TEST_F(ApprovalRoadReal, RefusalsThatEndTheApprovalAreAuditedAndCancelItTable) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* code;
    };
    // Each setup spoils one thing the run depends on. The stored deny comes from the same paired
    // device for the same request, so only its answer is wrong.
    const Case cases[] = {
        {"epoch", [this] { exec("UPDATE pending_approvals SET epoch=epoch+1"); },
         "authorization_revoked"},
        {"no decision", [this] { exec("UPDATE pending_approvals SET decision_json=NULL"); },
         "invalid_decision"},
        {"revoked device", [this] { exec("UPDATE devices SET revoked_at=1"); }, "revoked_device"},
        {"a deny stored", [this] {
             const auto deny = decision_for(phone, request, ct::records::Decision::deny);
             exec("UPDATE pending_approvals SET decision_json=?1",
                    {SqlValue(ct::records::decision_canonical_text(deny).value())});
         },
         "invalid_decision"},
    };
    // The cases share one row and one device. Each pass therefore restores the approved state, the
    // device, an allow decision and epoch 0 before its setup runs; without that, the cancelled
    // state left by one case would decide the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE pending_approvals SET state='approved'");
        exec("UPDATE devices SET revoked_at=NULL");
        const auto accepted = decision_for(phone, request);
        exec("UPDATE pending_approvals SET decision_json=?1, epoch=0",
             {SqlValue(ct::records::decision_canonical_text(accepted).value())});
        c.setup();
        // The log grows from case to case, so the new entries are found by position: the first
        // case starts at 0 and adds entries 0 and 1, the second starts at 2.
        const auto before = ops_since_decision().size();
        EXPECT_EQ(code_of(retry(resent())), c.code);
        EXPECT_EQ(row_state(request.approval_id), "cancelled");
        const auto ops = ops_since_decision();
        ASSERT_EQ(ops.size(), before + 2);
        EXPECT_EQ(ops[before], "approval_execution_rejected");
        EXPECT_EQ(ops[before + 1], "approval_cancelled");
        EXPECT_EQ(production->executions, 0);
        EXPECT_FALSE(staged(request.approval_id));
    }
}

TEST_F(ApprovalRoadReal, AnEndedAgentAndAnExpiredApproval) {
    // With the agent gone the approval is not run. The answer is a status, not an error, and the
    // row records that the approval went unused.
    production->alive = false;
    const auto unused = retry(resent());
    ASSERT_TRUE(unused.ok()) << code_of(unused);
    EXPECT_EQ(unused->status, ToolStatus::approved_retry_required);
    EXPECT_EQ(row_state(request.approval_id), "approved_unused");

    // The first half moved the row to approved_unused, so it is put back before expiry is tried;
    // the agent is alive again so that only the clock can stop the run.
    exec("UPDATE pending_approvals SET state='approved'");
    production->alive = true;
    clock->now = request.exp + 1;
    const auto expired = retry(resent());
    ASSERT_TRUE(expired.ok()) << code_of(expired);
    EXPECT_EQ(expired->status, ToolStatus::approval_expired);
    EXPECT_EQ(row_state(request.approval_id), "expired");
}

}  // namespace
}  // namespace ct::remote::store::testing
