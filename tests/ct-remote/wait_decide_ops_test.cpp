// The requester's bounded wait and the owner's decision on a request of another device,
// through the dispatcher over real runtimes and approvals databases.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/approvals/wait.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "ct-remote/ops/wait_decide_ops.hpp"
#include "decide_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

namespace asio = boost::asio;
using ct::records::RemoteOp;

// The uid is the same for all callers; tests vary the kind, the pid and the ceiling. A different
// pid is enough to make the caller another agent.
RemotePeer caller_of(RemoteCaller kind, std::uint32_t pid = kAgentPid, std::uint64_t ceiling = kCallerRuntimeBudgetSeconds) {
    return RemotePeer{ceiling, kAgentUid, pid, kind};
}

RemoteRequest request_of(RemoteOp op, Json params) {
    RemoteRequest request;
    request.op = op;
    request.params = JsonBox(std::move(params));
    request.extra = JsonBox(Json::object());
    return request;
}

// Not a coroutine itself: it hands on the lazy awaitable, so nothing runs until that is spawned or
// awaited. The arguments are moved in, which spares the caller from keeping them alive.
asio::awaitable<RemoteAnswer> entered(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer) {
    return enter_remote_request(std::move(request), std::move(runtime), peer, dispatch_remote_op);
}

// Starts a request on `context`; its answer lands in `out`.
void start(asio::io_context& context, asio::awaitable<RemoteAnswer> call, std::optional<RemoteAnswer>& out,
           asio::cancellation_signal* cancel = nullptr) {
    // The lambda owns `call` and is itself kept alive by co_spawn, but `out` is a reference, so
    // the caller's optional must outlive the run of the context. If the call ends in an exception,
    // detached discards it and `out` stays empty.
    auto task = [&out, call = std::move(call)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(call)); };
    // The slot is bound to the completion token, which is how co_spawn passes a later emit on to
    // the coroutine. The signal has to outlive the operation.
    if (cancel)
        asio::co_spawn(context, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    else
        asio::co_spawn(context, std::move(task), asio::detached);
}

// The expected deadline is the smallest of three bounds: the wait asked for, the tool's maximum,
// and the budget less 10 seconds. Budget 40 gives 30000 ms although 60000 were asked; a budget of
// 9000 with 9000000 ms asked stops at the tool's 600000. Text, negative and fractional budgets
// count as absent and give the default of 50, hence 40000.
TEST(WaitDecideOps, TheWaitBudgetAndItsDeadline) {
    struct Case {
        const char* name;
        Json params;
        std::uint64_t ceiling;
        std::uint64_t budget;
        std::uint64_t deadline_ms;  // with wait_tool_max_s 600
    };
    const Case cases[] = {
        {"budget 40", json_of(R"({"approval_id":"a","max_wait_ms":60000,"runtime_budget_s":40})"), 86400, 40, 30000},
        {"budget as text", json_of(R"({"approval_id":"a","max_wait_ms":60000,"runtime_budget_s":"40"})"), 86400, 50,
         40000},
        {"no budget", json_of(R"({"approval_id":"a","max_wait_ms":60000})"), 86400, 50, 40000},
        {"a negative budget", json_of(R"({"approval_id":"a","max_wait_ms":60000,"runtime_budget_s":-5})"), 86400, 50,
         40000},
        {"a fractional budget", json_of(R"({"approval_id":"a","max_wait_ms":60000,"runtime_budget_s":40.5})"), 86400,
         50, 40000},
        {"budget 10", json_of(R"({"approval_id":"a","max_wait_ms":60000,"runtime_budget_s":10})"), 86400, 10, 0},
        {"above the ceiling", json_of(R"({"approval_id":"a","max_wait_ms":900000,"runtime_budget_s":100000})"), 300,
         300, 290000},
        {"no wait asked", json_of(R"({"approval_id":"a","max_wait_ms":0,"runtime_budget_s":400})"), 86400, 400, 0},
        {"the tool's own bound", json_of(R"({"approval_id":"a","max_wait_ms":9000000,"runtime_budget_s":9000})"),
         86400, 9000, 600000},
    };
    ApprovalConfig config;
    config.wait_tool_max_s = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = ct::records::read_params<ct::records::WaitParams>(c.params);
        ASSERT_TRUE(params.ok());
        // The ceiling comes from the peer, not from the parameters: a request for 100000 under a
        // ceiling of 300 gets 300, and so 290000 ms.
        const std::uint64_t budget = wait_budget_s(*params, caller_of(RemoteCaller::mcp, kAgentPid, c.ceiling));
        EXPECT_EQ(budget, c.budget);
        EXPECT_EQ(compute_wait_deadline_ms(config, params->max_wait_ms, budget), c.deadline_ms);
    }
}

class WaitDecideOpsTest : public TwoDevices {
  protected:
    // Members are initialised in this order, so the phone is already paired when the request below
    // is created and can answer it.
    ct::test::PairingTestDevice& phone = pair("dev-phone");
    ct::records::ApprovalRequest request = created(use_input());

    // A wait with the relay offline answers at once, so tests that need a pending wait rely on the
    // relay being up. The work sits in a helper because gtest's ASSERT macros cannot be used in a
    // constructor.
    WaitDecideOpsTest() { set_relay(true); }

    void set_relay(bool connected) {
        // The state lock ends with this scope, before a request is entered that may need the state
        // itself.
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().relay_connected = connected;
    }
    // Runs the request to its end before returning, so it suits calls that answer without outside
    // help. `on` chooses which device's runtime handles it.
    RemoteAnswer call(std::shared_ptr<RemoteRuntime> on, RemoteOp op, Json params, const RemotePeer& peer) {
        return ct::test::run_task(
            enter_remote_request(request_of(op, std::move(params)), std::move(on), peer, dispatch_remote_op));
    }
    // The budget is taken as Json so that it can have a type other than a number; without one the
    // member is left out altogether, which is not the same as null.
    Json wait_params(std::uint64_t max_wait_ms, std::optional<Json> budget = std::nullopt) {
        Json params{{"approval_id", request.approval_id}, {"max_wait_ms", max_wait_ms}};
        if (budget)
            params["runtime_budget_s"] = *budget;
        return params;
    }
    // Applies the phone's decision straight to the runtime under its state lock, with no envelope
    // or relay in between. An open wait can then be woken by the state change alone.
    void deny_from_phone() {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        ASSERT_EQ(code_of(apply_remote_decision(*runtime, *state, phone.record(),
                                                decision_for(phone, request, ct::records::Decision::deny), clock->now,
                                                clock->now)),
                  "ok");
    }
    // Counts the audit entries that record a client leaving during its wait.
    std::int64_t abandoned() {
        return number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')='client_timeout_observed'");
    }
    std::int64_t claims() { return number("SELECT COUNT(*) FROM pending_approvals WHERE claimed_at IS NOT NULL"); }
};

TEST_F(WaitDecideOpsTest, WaitsThatAnswerAtOnce) {
    struct Case {
        const char* name;
        Json params;
        bool relay;
        RemotePeer peer;
        std::string code;  // "ok": still_pending
    };
    // Budget 3 is below the 10 seconds held back, so the bound has to stop at 0; an unsigned 3 -
    // 10 would wrap to a huge wait. In the offline case 590 seconds would be left, yet the answer
    // comes at once.
    const Case cases[] = {
        {"no wait asked", wait_params(0), true, caller_of(RemoteCaller::mcp), "ok"},
        {"budget 10", wait_params(600000, Json(10)), true, caller_of(RemoteCaller::mcp), "ok"},
        {"budget 3", wait_params(600000, Json(3)), true, caller_of(RemoteCaller::mcp), "ok"},
        {"relay offline and the device still to answer", wait_params(600000, Json(600)), false,
         caller_of(RemoteCaller::mcp), "ok"},
        {"another agent", wait_params(600000), true, caller_of(RemoteCaller::mcp, 7), "forbidden"},
        {"an unknown approval", Json{{"approval_id", "01AAAAAAAAAAAAAAAAAAAAAAAA"}, {"max_wait_ms", 1}}, true,
         caller_of(RemoteCaller::mcp), "not_waiting"},
        {"no bound given", Json{{"approval_id", request.approval_id}}, true, caller_of(RemoteCaller::mcp),
         "invalid_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, so the offline one does not carry over into those after it.
        set_relay(c.relay);
        const RemoteAnswer answer = call(runtime, RemoteOp::wait, c.params, c.peer);
        if (c.code != "ok") {
            EXPECT_EQ(answer.code, c.code);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.code;
        EXPECT_EQ(answer.result.at("status"), "still_pending");
        EXPECT_EQ(answer.result.at("approval_id"), request.approval_id);
    }
    // Neither an immediate answer nor a refused call may change the approval or count as a client
    // that left.
    EXPECT_EQ(row_state(request.approval_id), "waiting");
    EXPECT_EQ(abandoned(), 0);
}

TEST_F(WaitDecideOpsTest, ADenialWakesTheWaitBeforeItsBound) {
    asio::io_context context;
    std::optional<RemoteAnswer> answer;
    start(context, entered(request_of(RemoteOp::wait, wait_params(600000, Json(600))), runtime,
                                      caller_of(RemoteCaller::mcp)),
          answer);
    // poll runs what is ready without blocking, which brings the wait to the point where it
    // suspends. Denying earlier would test a request already decided, not a wake-up.
    context.poll();
    ASSERT_FALSE(answer);
    deny_from_phone();
    // Returns soon only if the denial wakes the coroutine; otherwise it would block here until the
    // wait's own bound.
    context.run();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->code;
    EXPECT_EQ(answer->result.at("status"), "approval_denied");
    EXPECT_EQ(abandoned(), 0);
}

TEST_F(WaitDecideOpsTest, AClientThatLeavesIsRecordedOnceAndAWaitThatRunsOutIsNot) {
    {
        // This part has its own context because an io_context that ran out of work must be
        // restarted before it can run again. The wait of 1 ms ends by itself and must leave no
        // entry.
        asio::io_context context;
        std::optional<RemoteAnswer> answer;
        start(context, entered(request_of(RemoteOp::wait, wait_params(1, Json(600))), runtime,
                                          caller_of(RemoteCaller::mcp)),
              answer);
        context.run();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->ok) << answer->code;
        EXPECT_EQ(answer->result.at("status"), "still_pending");
        EXPECT_EQ(abandoned(), 0);
    }
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::optional<RemoteAnswer> answer;
    start(context, entered(request_of(RemoteOp::wait, wait_params(600000, Json(600))), runtime,
                                      caller_of(RemoteCaller::mcp)),
          answer, &cancel);
    context.poll();
    ASSERT_FALSE(answer);
    // Emitted while no thread runs the context, so it cannot race with the coroutine. The run that
    // follows lets the wait unwind and write its entry.
    cancel.emit(asio::cancellation_type::terminal);
    context.run();
    EXPECT_EQ(abandoned(), 1);
    expect_client_gone_entry(50);
}

TEST_F(WaitDecideOpsTest, TheDecisionReachesTheRequesterOnceAndOnlyTheOwnerMayDecide) {
    build_b();
    introduce_b_to_a();
    // Created after B is introduced, so that B is among its recipients; the fixture's own request
    // is older than that.
    const ct::records::ApprovalRequest asked_for = created(use_input("s-9"));
    std::optional<ct::records::Envelope> to_b;
    // The outbox can also hold envelopes for the phone and for the earlier request, so both
    // recipient and approval id must match.
    for (const ct::records::Envelope& envelope : a_outbox("approval_request"))
        if (envelope.to == "dev-b" && envelope.id == asked_for.approval_id)
            to_b = envelope;
    ASSERT_TRUE(to_b);
    ASSERT_EQ(code_of(handle_inbound_envelope(*b->runtime, *to_b)), "ok");
    ASSERT_TRUE(b_holds(asked_for.approval_id));

    // The scope option is taken from those the request offers, so the choice is a valid one for
    // it.
    Json params{{"approval_id", asked_for.approval_id}, {"decision", "allow"},
                {"scope", json_of(R"({"mode":"per_use","level":"credential","until":0})")},
                {"scope_option", std::string(ct::records::enum_text(asked_for.scope_options.front()))}};
    const RemoteAnswer sent = call(b->runtime, RemoteOp::decide, params, caller_of(RemoteCaller::cli, 0));
    ASSERT_TRUE(sent.ok) << sent.code;
    // "sent" means just that B has queued its decision. A's row changes when A handles the
    // envelope, which the test delivers by hand.
    EXPECT_EQ(sent.result, (Json{{"sent", true}}));
    const auto answered = b_outbox("approval_decision");
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_EQ(code_of(handle_inbound_envelope(*runtime, answered[0])), "ok");
    EXPECT_EQ(row_state(asked_for.approval_id), "approved");

    // The agent gets past the check of the caller and finds nothing left to decide. The mcp caller
    // sends the same parameters and gets "forbidden" instead, so the caller is checked before the
    // approval is looked up.
    EXPECT_EQ(call(b->runtime, RemoteOp::decide, params, caller_of(RemoteCaller::agent, 0)).code, "not_waiting");
    const RemoteAnswer from_mcp = call(b->runtime, RemoteOp::decide, params, caller_of(RemoteCaller::mcp));
    EXPECT_EQ(from_mcp.code, "forbidden");
    const auto rejected = ct::test::real_audit_entries(*b->runtime, "ipc_rejected");
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(rejected.back()["remote_op"], "remote.decide");
    EXPECT_EQ(rejected.back()["reason"], "forbidden");
    // Neither the repeated nor the refused call may queue a second envelope or add to the history.
    EXPECT_EQ(b_outbox("approval_decision").size(), 1u);
    EXPECT_EQ(b_number("SELECT COUNT(*) FROM approval_history"), 1);
    EXPECT_EQ(call(b->runtime, RemoteOp::decide, Json{{"approval_id", 5}}, caller_of(RemoteCaller::cli, 0)).code,
              "invalid_json");
}

}  // namespace
}  // namespace ct::remote::store::testing
