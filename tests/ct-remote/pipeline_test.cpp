// The road of a credential use over a real runtime and approvals database: standing grants,
// the owner's confirmation at this computer (scripted), the paired test device deciding a
// pending approval, and nobody to ask.
#include "ct-remote/approvals/pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-records/canonical_request.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/grant_revoke.hpp"
#include "ct-remote/startup/runtime_engine.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

namespace asio = boost::asio;
using ct::records::ToolResult;
using ct::records::ToolStatus;
using ct::test::run_task;

// Each test scripts an answer on `production`, sends one operation through `route` and then checks
// three places: the returned result, the calls `production` recorded, and the approval rows and
// audit entries in the database. A refusal can come back as a status inside a successful result or
// as the call's error code, and the tests keep the two apart.
class ApprovalPipeline : public EngineTest {
  protected:
    // The owner at this computer unless a test says otherwise.
    OperationRequest input(std::string session = "s-1", Json canonical = use_canonical()) {
        // Tests that need an absent owner or a higher tier change the returned value before they
        // route it.
        OperationRequest in = use_input(std::move(session), std::move(canonical));
        in.owner_present = true;
        in.grant_hosts = {"api.example.com"};
        in.grant_methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
        return in;
    }

    // Call this before `relay_up`, as the tests here do: it builds a runtime anew, and the relay
    // flag lives in the runtime's in-memory maps. Everything but the preference keeps its default.
    void prefer(ApprovalPreference preference) {
        ApprovalConfig config;
        config.prefer = preference;
        build_runtime(std::move(config));
    }

    // The relay reached, so a wait lasts until the device answers or the deadline passes.
    void relay_up() {
        // `state` holds the lock until the helper returns, so it is free again when the pipeline
        // runs. The helper returns void because ASSERT_* needs that.
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().relay_connected = true;
    }

    // Blocks until the coroutine has finished. A test that must act while the operation waits has
    // to drive its own io_context instead.
    ct::base::Result<ToolResult> route(OperationRequest in, std::uint64_t budget_s = 600) {
        return run_task(pipeline_route_operation(runtime, std::move(in), budget_s));
    }

    // Counts over the whole audit table, so a count taken inside a loop includes the entries of
    // earlier rounds with the same op.
    std::int64_t entries(std::string_view op) {
        return number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')=?1",
                      {SqlValue(std::string(op))});
    }

    // The one waiting approval's stored request.
    ct::records::ApprovalRequest waiting_request() {
        // Use it with a single waiting row: the query gives no order, so with two it would not be
        // settled which one is read.
        const auto id = text("SELECT id FROM pending_approvals WHERE state='waiting'");
        EXPECT_TRUE(id);
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto row = state->store().load_pending_approval(id.value_or(""));
        EXPECT_TRUE(row.ok());
        return ct::records::from_value<ct::records::ApprovalRequest>(*row->approval_request).value();
    }

    // The digest of `canonical` as the pipeline binds it for session "s-1" and the input's bytes.
    std::string bound_digest(Json canonical, const Json& routed) {
        // The nonce and the expiry are made during routing and cannot be known beforehand, so
        // these five members are copied from the canonical that ran. The others stay as the test
        // wrote them, and a change to one of those on the way shows up as a different digest.
        for (const char* member : {"nonce", "exp", "execution_sha256", "session_id", "unlock_ttl_s"})
            canonical[member] = routed[member];
        // Goes through the typed record, since the digest is taken of a CanonicalRequest and not
        // of the JSON text.
        auto read = ct::records::from_value<ct::records::CanonicalRequest>(canonical);
        EXPECT_TRUE(read.ok());
        return ct::records::approval_digest(*read).value();
    }
};

TEST_F(ApprovalPipeline, PreferringRemoteWithTheOwnerPresentAsksTheDeviceWhichAllowsAndTheOperationRuns) {
    prefer(ApprovalPreference::remote);
    auto& phone = pair("dev-phone");
    relay_up();
    production->execution = JsonBox(json_of(R"({"value":"s3cret"})"));
    asio::io_context context;
    std::optional<ct::base::Result<ToolResult>> outcome;
    // Spawned on a context the test steps by hand, because the device's decision has to arrive
    // between the storing of the request and the end of the operation. `outcome` stays empty until
    // the coroutine is done, which tells waiting from finished.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { outcome.emplace(co_await pipeline_route_operation(runtime, input(), 600)); },
        asio::detached);
    // Suspended in the wait until the device answers.
    for (int i = 0; i < 1000 && row_count() == 0; ++i)
        context.run_one();
    // The loop above stops at the first stored row or after 1000 handlers. An empty outcome beside
    // one row means that the request is stored and still unanswered.
    ASSERT_FALSE(outcome);
    ASSERT_EQ(row_count(), 1);
    // The input says the owner is present, so it is the preference alone that keeps the question
    // away from this computer.
    EXPECT_TRUE(production->confirmations.empty());
    // The device decides on the request as stored, so its decision carries the real approval id
    // and digest.
    const auto request = waiting_request();
    {
        // The braces give the state lock back before `context.run()` resumes the coroutine, which
        // still has to bring the row to `executed`.
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        ASSERT_EQ(code_of(apply_remote_decision(*runtime, *state, phone.record(), decision_for(phone, request),
                                                clock->now, clock->now)),
                  "ok");
    }
    context.run();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->ok()) << code_of(*outcome);
    EXPECT_EQ((*outcome)->status, ToolStatus::ok);
    ASSERT_TRUE((*outcome)->result);
    // Unwraps in turn the optional outcome, the Result, the optional `result` member and its
    // JsonBox.
    EXPECT_EQ(*(*(*outcome)->result), json_of(R"({"value":"s3cret"})"));
    EXPECT_EQ(production->executions, 1);
    EXPECT_EQ(row_state(request.approval_id), "executed");
}

// Three ways to have no approver: an absent owner with no device, a device that may only be
// notified, and this computer's own row. Each gives a successful call with the status
// `no_approver`, not an error.
TEST_F(ApprovalPipeline, NobodyToAskIsNoApproverWithItsRejectionEntry) {
    auto in = input();
    in.owner_present = false;
    const auto outcome = route(std::move(in));
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->status, ToolStatus::no_approver);
    EXPECT_FALSE(outcome->approval_id.has_value());
    const auto entry = last_entry("approval_rejected");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["reason"], "no_approver");
    // No approval row was made, so the entry has an empty id to show.
    EXPECT_EQ((*entry)["approval_id"], "");
    EXPECT_EQ((*entry)["ok"], false);
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(production->executions, 0);

    // A device without an approve capability is nobody to ask either.
    pair_with_caps("dev-watch", {"notify"});
    prefer(ApprovalPreference::remote);
    // The owner is present in this input, yet under the remote preference a missing approver is
    // not made up for by asking here.
    const auto again = route(input());
    ASSERT_TRUE(again.ok()) << code_of(again);
    EXPECT_EQ(again->status, ToolStatus::no_approver);

    // Nor is this device, though its own row can approve.
    pair_with_caps(runtime->own_device_id(), {"approve_quick", "approve_strong"});
    // Approvers are sought among the other devices: the capabilities would be enough, but the id
    // is the runtime's own.
    const auto self = route(input());
    ASSERT_TRUE(self.ok()) << code_of(self);
    EXPECT_EQ(self->status, ToolStatus::no_approver);
    EXPECT_EQ(row_count(), 0);
}

// With the preference left at its default and the owner present, the question goes to this
// computer first.
TEST_F(ApprovalPipeline, TheOwnerConfirmingAtThisComputerRunsTheOperationAfterAUseEntry) {
    production->execution = JsonBox(json_of(R"({"value":"s3cret"})"));
    const auto outcome = route(input());
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->status, ToolStatus::ok);
    ASSERT_EQ(production->confirmations.size(), 1u);
    const auto& [operation, asked] = production->confirmations[0];
    EXPECT_EQ(operation, "local_approval");
    EXPECT_EQ(asked["session_id"], "s-1");
    EXPECT_EQ(asked["kind"], "use");
    EXPECT_EQ(asked["tier"], "T0");
    EXPECT_EQ(asked["purpose"], "list repos");
    EXPECT_EQ(asked["credential"]["ref"], "github/main");
    EXPECT_EQ(asked["operation"]["summary"], "GET /repos/x");
    ASSERT_EQ(production->executions, 1);
    const Json& ran = production->executed_canonicals[0];
    // What the owner was shown must be what ran. The confirmation's digest is compared with one
    // rebuilt from the test's own canonical, and the audit entry below must carry the same value.
    EXPECT_EQ(asked["digest"], bound_digest(use_canonical(), ran));
    const auto use = last_entry("use");
    ASSERT_TRUE(use);
    EXPECT_EQ((*use)["approval_path"], "local");
    EXPECT_EQ((*use)["digest"], asked["digest"]);
    EXPECT_EQ((*use)["tier"], "T0");
    // A confirmation given here leaves no row among the pending approvals.
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(production->executed_bindings[0], "httpRequest GET /repos/x token=s3cret");
}

// The canonical arrives with a foreign session and a lifetime of 1. Both must be overwritten, or a
// caller could have an approval bound to values of its own choosing.
TEST_F(ApprovalPipeline, TheBoundMembersAreTheInputsOwnAndTheHostIsDigestedInLowerCase) {
    Json canonical = use_canonical();
    canonical["host"] = "API.Example.COM";
    canonical["session_id"] = "someone-else";
    canonical["unlock_ttl_s"] = 1;
    // Stored before routing and different from the 1 in the canonical, so the 7200 checked below
    // can only come from the setting.
    ASSERT_EQ(code_of(put_setting_u64(store(), "unlock_ttl", 7200, "local", 1)), "ok");
    const auto outcome = route(input("s-1", canonical));
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    ASSERT_EQ(production->executions, 1);
    const Json& ran = production->executed_canonicals[0];
    EXPECT_EQ(ran["host"], "api.example.com");
    EXPECT_EQ(ran["session_id"], "s-1");
    EXPECT_EQ(ran["unlock_ttl_s"], 7200);
    // A SHA-256 is 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(ran["execution_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(ran["exp"], kEngineStart + 600);
    EXPECT_FALSE(ran["nonce"].get<std::string>().empty());
    // Rebuilt from the canonical whose host was never changed. The digests match only if
    // `API.Example.COM` was put in lower case before the digest was taken.
    Json lower = use_canonical();
    ASSERT_EQ(production->confirmations.size(), 1u);
    EXPECT_EQ(production->confirmations[0].second["digest"], bound_digest(lower, ran));
}

TEST_F(ApprovalPipeline, TheOwnerDenyingOrCancellingAtThisComputerEndsTheUse) {
    struct Case {
        const char* answer;
        const char* entry;
        ToolStatus status;
        // Empty for a denial, whose result must carry no reason at all.
        std::optional<const char*> reason;
    };
    // Cancelling is not a denial: it comes back as `approval_expired` with the reason `cancelled`.
    const Case cases[] = {
        {"local_approval_denied", "local_approval_denied", ToolStatus::approval_denied, std::nullopt},
        {"local_approval_cancelled", "local_approval_cancelled", ToolStatus::approval_expired, "cancelled"},
    };
    // A device that could approve is paired on purpose. The row count of 0 at the end shows that
    // an owner's no is final and is not taken to the phone.
    pair("dev-phone");
    for (const Case& c : cases) {
        production->confirmation = std::string(c.answer);
        const auto outcome = route(input());
        ASSERT_TRUE(outcome.ok()) << code_of(outcome);
        EXPECT_EQ(outcome->status, c.status) << c.answer;
        // Stays at 1 in both rounds because each case writes an op of its own.
        EXPECT_EQ(entries(c.entry), 1) << c.answer;
        const auto entry = last_entry(c.entry);
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["session"], "s-1");
        const Json value = ct::records::tool_result_to_value(*outcome);
        if (c.reason) {
            EXPECT_EQ(value["reason"], *c.reason);
            ASSERT_EQ(outcome->extra.size(), 1u);
            // The reason is held as an extra member of the result, and serialising puts it beside
            // `status` at the top level.
            EXPECT_EQ(outcome->extra[0].first, "reason");
        } else {
            // Compares the whole object, so an unexpected further member fails too.
            EXPECT_EQ(value, json_of(R"({"status":"approval_denied"})"));
        }
    }
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(production->executions, 0);
    EXPECT_EQ(entries("use"), 0);
}

TEST_F(ApprovalPipeline, AQuickConfirmationOfASensitiveUseIsTooWeak) {
    production->confirmation = ct::core::ApprovalLevel::quick;
    auto in = input();
    in.tier = ct::records::Tier::T2;
    // Too weak a level is the call's error, unlike a denial, which is a status in a successful
    // result.
    EXPECT_EQ(code_of(route(std::move(in))), "insufficient_level");
    const auto entry = last_entry("approval_rejected");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["reason"], "insufficient_level");
    EXPECT_EQ(production->executions, 0);

    // Below T2 the input's own level decides: quick is enough for quick.
    production->confirmation = ct::core::ApprovalLevel::quick;
    // The default input is T0, so the same quick answer now passes.
    const auto low = route(input());
    ASSERT_TRUE(low.ok()) << code_of(low);
    EXPECT_EQ(low->status, ToolStatus::ok);
}

// The phone is paired because falling back needs somebody who can approve later; without one the
// answer would be `no_approver`.
TEST_F(ApprovalPipeline, AConfirmationThatCannotBeAskedOrRunsOutOfTimeFallsBackToAPendingApproval) {
    pair("dev-phone");
    // A budget of ten seconds or less leaves no time to answer at this computer.
    production->confirmation_held = true;
    const auto held = route(input("s-1"), 10);
    ASSERT_TRUE(held.ok()) << code_of(held);
    EXPECT_EQ(held->status, ToolStatus::approval_pending);
    ASSERT_TRUE(held->approval_id.has_value());
    EXPECT_EQ(row_state(*held->approval_id), "waiting");
    // The owner was asked once, so the question was put and given up, not skipped.
    EXPECT_EQ(production->confirmations.size(), 1u);

    production->confirmation_held = false;
    // These three codes mean that no answer was had here, which is different from a no, so the use
    // goes on to a pending approval.
    for (const char* answer : {"local_approval_timeout", "local_approval_unavailable", "local_approval_failed"}) {
        production->confirmation = std::string(answer);
        // Each answer gets its own session, so the requests are distinct: one held and three from
        // this loop make the 4 rows counted below.
        const auto outcome = route(input(std::string("s-") + answer));
        ASSERT_TRUE(outcome.ok()) << answer << " " << code_of(outcome);
        EXPECT_EQ(outcome->status, ToolStatus::approval_pending) << answer;
        // Names the tool with which the caller goes on waiting.
        EXPECT_EQ(outcome->wait_tool, std::string("credential_wait_approval"));
    }
    EXPECT_EQ(row_count(), 4);
    EXPECT_EQ(production->executions, 0);

    // Any other refusal is the call's error.
    production->confirmation = std::string("session_expired");
    EXPECT_EQ(code_of(route(input("s-9"))), "session_expired");
    // Still 4: an error outside those three codes creates no pending approval.
    EXPECT_EQ(row_count(), 4);
}

// The computer is asked first and cannot answer; the only device left may be notified but not
// approve. The result is a status, as when there was nobody to ask from the start.
TEST_F(ApprovalPipeline, AFallbackWithNobodyAbleToApproveIsNoApprover) {
    pair_with_caps("dev-watch", {"notify"});
    production->confirmation = std::string("local_approval_unavailable");
    const auto outcome = route(input());
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->status, ToolStatus::no_approver);
    EXPECT_EQ(row_count(), 0);
}

// The relay is up but nobody decides, so the ten seconds run out. The row must stay `waiting` and
// its id be returned, so that the approval can still be waited for. `still_pending` belongs to
// that later wait, as the next test shows.
TEST_F(ApprovalPipeline, TheWaitsDeadlineGivesApprovalPendingNeverStillPending) {
    prefer(ApprovalPreference::remote);
    pair("dev-phone");
    relay_up();
    const auto outcome = route(input(), 10);
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->status, ToolStatus::approval_pending);
    ASSERT_TRUE(outcome->approval_id.has_value());
    EXPECT_EQ(row_state(*outcome->approval_id), "waiting");
    EXPECT_TRUE(production->confirmations.empty());
}

TEST_F(ApprovalPipeline, TheEnginesWaitIsTheApprovalWaitForTheRequestersAgentProcess) {
    prefer(ApprovalPreference::remote);
    pair("dev-phone");
    relay_up();
    const auto pending = route(input(), 10);
    ASSERT_TRUE(pending.ok()) << code_of(pending);
    ASSERT_TRUE(pending->approval_id.has_value());
    // Built from null: the runtime to work on comes with each call.
    RuntimeEngine engine(nullptr);
    const auto waited =
        run_task(engine.wait_for_decision(runtime, *pending->approval_id, 0, 600, RequesterKey{kAgentUid, kAgentPid}));
    ASSERT_TRUE(waited.ok()) << code_of(waited);
    EXPECT_EQ(waited->status, ToolStatus::still_pending);
    // Same user, but a process id one higher. Matching the uid is not enough, and the refusal is
    // an error, not a status.
    EXPECT_EQ(code_of(run_task(engine.wait_for_decision(runtime, *pending->approval_id, 0, 600,
                                                        RequesterKey{kAgentUid, kAgentPid + 1}))),
              "forbidden");
}

// The device has an approve capability, so there is somebody to ask, but a quick one does not
// satisfy T2 and the request is refused when it is created. The code is the same word as the
// `no_approver` status elsewhere, here as the call's error, and no row is left behind.
TEST_F(ApprovalPipeline, OnTheRemoteRoadACreationRefusalIsTheError) {
    prefer(ApprovalPreference::remote);
    pair_with_caps("dev-quick", {"approve_quick"});
    auto in = input();
    in.tier = ct::records::Tier::T2;  // needs a strong key, which no device holds
    EXPECT_EQ(code_of(route(std::move(in))), "no_approver");
    EXPECT_EQ(row_count(), 0);
}

// The use entry is written before the operation runs, so a failure cannot leave an attempt
// unrecorded.
TEST_F(ApprovalPipeline, AFailingOperationLeavesItsUseEntryAndFailsWithItsCode) {
    production->execution = ct::base::coded_error("credential_operation_failed");
    EXPECT_EQ(code_of(route(input())), "credential_operation_failed");
    EXPECT_EQ(entries("use"), 1);
    EXPECT_EQ(production->executions, 1);
}

TEST_F(ApprovalPipeline, ACoveringGrantComesFirstAndIsCharged) {
    prefer(ApprovalPreference::remote);
    auto& phone = pair("dev-phone");
    // Signed with the paired phone's key and stored with an authority of the same level, quick.
    ct::records::Grant grant = phone.sign_grant(phone_grant(phone.id()), ct::records::ApprovalLevel::quick);
    ASSERT_EQ(code_of(insert_grant(store(), grant,
                                   grant_authority_value(SignedGrantAuthority{ct::records::ApprovalLevel::quick}),
                                   std::nullopt, 1)),
              "ok");
    // The remote preference would ask the phone, but the grant settles it before either road is
    // taken: no confirmation and no row.
    const auto outcome = route(input());
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->status, ToolStatus::ok);
    EXPECT_EQ(production->executions, 1);
    EXPECT_TRUE(production->confirmations.empty());
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(number("SELECT uses_n FROM grant_use_stats WHERE jti=?1", {SqlValue(grant.jti)}), 1);
    const auto use = last_entry("use");
    ASSERT_TRUE(use);
    EXPECT_EQ((*use)["approval_path"], "grant_or_auto");

    // The grant was charged before the operation: a failing run keeps the charge.
    production->execution = ct::base::coded_error("credential_operation_failed");
    EXPECT_EQ(code_of(route(input())), "credential_operation_failed");
    // Two charges: the run that succeeded and the one that failed.
    EXPECT_EQ(number("SELECT uses_n FROM grant_use_stats WHERE jti=?1", {SqlValue(grant.jti)}), 2);
}

TEST_F(ApprovalPipeline, OnceItsGrantIsRevokedTheSameUseAsksAgain) {
    prefer(ApprovalPreference::remote);
    auto& phone = pair("dev-phone");
    relay_up();
    ct::records::Grant grant = phone.sign_grant(phone_grant(phone.id()), ct::records::ApprovalLevel::quick);
    ASSERT_EQ(code_of(insert_grant(store(), grant,
                                   grant_authority_value(SignedGrantAuthority{ct::records::ApprovalLevel::quick}),
                                   std::nullopt, 1)),
              "ok");
    // Shows first that the grant does cover this use; otherwise the question asked after the
    // revocation would prove nothing.
    const auto covered = route(input());
    ASSERT_TRUE(covered.ok()) << code_of(covered);
    EXPECT_EQ(covered->status, ToolStatus::ok);
    EXPECT_EQ(row_count(), 0);

    // Revoked on the running runtime, without a rebuild, so the next use has to see the change
    // straight away.
    ASSERT_EQ(code_of(revoke_grant_op(*runtime, grant.jti, "local")), "ok");
    // The input is the same as before, which leaves the revocation as the only difference. The
    // budget of ten seconds ends the unanswered wait.
    const auto asked = route(input(), 10);
    ASSERT_TRUE(asked.ok()) << code_of(asked);
    EXPECT_EQ(asked->status, ToolStatus::approval_pending);
    EXPECT_EQ(row_count(), 1);
    EXPECT_EQ(production->executions, 1);
    // Both counts stay at 1: the second use neither ran nor charged the revoked grant.
    EXPECT_EQ(number("SELECT uses_n FROM grant_use_stats WHERE jti=?1", {SqlValue(grant.jti)}), 1);
}

}  // namespace
}  // namespace ct::remote::store::testing
