// The open approvals as local programs list them and the agent hook's held-back stops, through
// the dispatcher over a real runtime and approvals database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::RemoteOp;

// By default the caller is the agent itself. Tests pass pid 0 for a command-line caller, and
// another pid or uid to act as a stranger.
RemotePeer peer_as(RemoteCaller kind, std::uint32_t pid = kAgentPid, std::uint32_t uid = kAgentUid) {
    return RemotePeer{kCallerRuntimeBudgetSeconds, uid, pid, kind};
}

class PendingOps : public EngineTest {
  protected:
    PendingOps() { pair("dev-phone"); }

    // Goes through the request entry as well as the dispatcher, so refusals that depend on who is
    // calling are tested along with the operations themselves.
    RemoteAnswer call(RemoteOp op, Json params, const RemotePeer& peer) {
        RemoteRequest request;
        request.op = op;
        request.params = JsonBox(std::move(params));
        request.extra = JsonBox(Json::object());
        return ct::test::run_task(enter_remote_request(std::move(request), runtime, peer, dispatch_remote_op));
    }
    // An approval of the agent `pid` running as `uid`.
    std::string approval_of(std::uint32_t pid = kAgentPid, std::uint32_t uid = kAgentUid, std::string session = "s-1") {
        Json canonical = use_canonical();
        canonical["agent"]["pid"] = pid;
        canonical["agent"]["uid"] = uid;
        // The purpose names pid, uid and session, so approvals made with different arguments are
        // different requests.
        canonical["purpose"] = "use " + std::to_string(pid) + "/" + std::to_string(uid) + "/" + session;
        OperationRequest input = use_input(session, std::move(canonical));
        // The requester has to name the same process and user as the canonical text above, because
        // the tests look approvals up by that owner.
        input.requester = RequesterKey{uid, pid};
        const std::string id = created(std::move(input)).approval_id;
        // Made within one second, the rows would list by their random ids; each gets its own.
        exec("UPDATE pending_approvals SET created_at=?1 WHERE id=?2", {SqlValue(kEngineStart - 1000 + ++made_), SqlValue(id)});
        return id;
    }
    // Counts the approvals made by this test. It gives the first row created_at = kEngineStart -
    // 999, the next one - 998 and so on, so listings come out in the order of creation.
    std::int64_t made_ = 0;
    // Writes the column directly, which lets a test reach any state without the steps that
    // normally lead there.
    void set_state(const std::string& id, std::string_view state) {
        exec("UPDATE pending_approvals SET state=?1 WHERE id=?2", {SqlValue(std::string(state)), SqlValue(id)});
    }
    // A missing member shows up as "(none)" in the comparison instead of throwing, so a failing
    // test prints the whole list.
    static std::vector<std::string> ids_of(const Json& items, std::string_view member = "approval_id") {
        std::vector<std::string> out;
        for (const Json& item : items)
            out.emplace_back(ct::base::json::text_member(item, member).value_or("(none)"));
        return out;
    }
    std::int64_t blocks_of(const std::string& id) {
        return number("SELECT stop_hook_blocks FROM pending_approvals WHERE id=?1", {SqlValue(id)});
    }
    std::size_t exhausted_entries() {
        const std::vector<std::string> ops = chain_ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "stop_hook_exhausted"));
    }
};

TEST_F(PendingOps, ListingsOverTheEdgeCases) {
    const std::string waiting = approval_of();
    const std::string approved = approval_of(kAgentPid, kAgentUid, "s-2");
    const std::string unused = approval_of(kAgentPid, kAgentUid, "s-3");
    const std::string claimed = approval_of(kAgentPid, kAgentUid, "s-4");
    // Same user, other process: an mcp caller with the default pid must not see it, while the
    // command line of that user must.
    const std::string other_agent = approval_of(7);
    const std::string other_user = approval_of(kAgentPid, 1001);
    // These ids are in none of the expected lists, so a closed approval that appears for any
    // caller fails the comparison.
    std::vector<std::string> closed;
    for (std::string_view state : {"executed", "denied", "expired", "cancelled"}) {
        closed.push_back(approval_of(kAgentPid, kAgentUid, std::string("closed-") + std::string(state)));
        set_state(closed.back(), state);
    }
    set_state(approved, "approved");
    set_state(unused, "approved_unused");
    // Claimed but still open: this listing keeps showing it, whereas pending_for_agent leaves
    // claimed approvals out.
    exec("UPDATE pending_approvals SET claimed_at=?1 WHERE id=?2", {SqlValue(kEngineStart), SqlValue(claimed)});
    {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // Added as in-b, then in-a, while the expected lists have in-a first, so the result cannot
        // depend on the order of insertion.
        state->maps().inbound_requests["in-b"] = ct::records::ApprovalRequest{.approval_id = "in-b", .exp = kEngineStart + 300};
        state->maps().inbound_requests["in-a"] = ct::records::ApprovalRequest{.approval_id = "in-a", .exp = kEngineStart + 300};
    }
    // The one row behind "recent", which lists approvals already issued and is expected for
    // command-line callers only.
    exec("INSERT INTO issued_approvals (approval_id, peer, kind, digest, decision, level, scope_json, issued_at, "
         "summary_text) VALUES ('ap-1','dev-phone','use','d','allow','quick','{}',?1,'GET /x')",
         {SqlValue(kEngineStart)});
    const std::vector<std::string> own_open = {waiting, approved, unused, claimed};
    // The caller's own approvals come first and the inbound requests after them.
    std::vector<std::string> own_then_inbound = own_open;
    own_then_inbound.insert(own_then_inbound.end(), {"in-a", "in-b"});

    struct Case {
        const char* name;
        RemotePeer peer;
        Json params;
        std::string code;  // "ok" or the failure
        std::vector<std::string> pending;
        bool recent;
    };
    // An mcp caller is tied to its own process: it may leave the pid out or repeat it, but naming
    // another is forbidden. A command-line caller sees all agents of its user and may narrow that
    // down with a pid. Inbound requests go to command-line callers of either user. A pid given as
    // text is refused as invalid_json.
    const Case cases[] = {
        {"mcp without a pid", peer_as(RemoteCaller::mcp), Json::object(), "ok", own_open, false},
        {"mcp with its own pid", peer_as(RemoteCaller::mcp), json_of(R"({"agent_pid":4242})"), "ok", own_open, false},
        {"mcp with another pid", peer_as(RemoteCaller::mcp), json_of(R"({"agent_pid":7})"), "forbidden", {}, false},
        {"mcp of the other agent", peer_as(RemoteCaller::mcp, 7), Json::object(), "ok", {other_agent}, false},
        {"cli without a pid", peer_as(RemoteCaller::cli, 0), Json::object(), "ok",
         {waiting, approved, unused, claimed, other_agent, "in-a", "in-b"}, true},
        {"cli with a pid", peer_as(RemoteCaller::cli, 0), json_of(R"({"agent_pid":4242})"), "ok", own_then_inbound, true},
        {"cli of another user", peer_as(RemoteCaller::cli, 0, 1001), Json::object(), "ok", {other_user, "in-a", "in-b"},
         true},
        {"unreadable params", peer_as(RemoteCaller::cli, 0), json_of(R"({"agent_pid":"4242"})"), "invalid_json", {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteAnswer answer = call(RemoteOp::pending_list, c.params, c.peer);
        if (c.code != "ok") {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.code, c.code);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.code;
        EXPECT_EQ(ids_of(answer.result.at("pending")), c.pending);
        // For mcp callers the member has to be absent altogether, not merely empty.
        EXPECT_EQ(answer.result.contains("recent"), c.recent);
        if (c.recent) {
            EXPECT_EQ(ids_of(answer.result.at("recent")), std::vector<std::string>{"ap-1"});
        }
    }
}

// Six approvals, of which two must come back. Claimed, denied, another user's and expired each
// drop out for one reason alone, so a filter that goes missing shows up as one extra id.
TEST_F(PendingOps, TheAgentsOwnUnclaimedUnexpiredApprovalsWithTheirBlocks) {
    const std::string open = approval_of();
    const std::string claimed = approval_of(kAgentPid, kAgentUid, "s-2");
    const std::string denied = approval_of(kAgentPid, kAgentUid, "s-3");
    const std::string other_user = approval_of(kAgentPid, 1001);
    const std::string expired = approval_of(kAgentPid, kAgentUid, "s-5");
    const std::string at_now = approval_of(kAgentPid, kAgentUid, "s-6");
    exec("UPDATE pending_approvals SET claimed_at=?1 WHERE id=?2", {SqlValue(kEngineStart), SqlValue(claimed)});
    set_state(denied, "denied");
    exec("UPDATE pending_approvals SET stop_hook_blocks=2 WHERE id=?1", {SqlValue(open)});
    // The expiry lives in the row's column and in its stored request; both are moved.
    for (const auto& [id, exp] : {std::pair{expired, kEngineStart + 9}, std::pair{at_now, kEngineStart + 10}})
        exec("UPDATE pending_approvals SET exp=?1, request_json=json_set(request_json,'$.exp',?1) WHERE id=?2",
             {SqlValue(exp), SqlValue(id)});
    // Moved only after the rows are written. With the clock at kEngineStart + 10, an exp of + 9
    // has passed while an exp of + 10 still counts as open.
    clock->now = kEngineStart + 10;

    const RemoteAnswer answer = call(RemoteOp::pending_for_agent, json_of(R"({"agent_pid":4242})"),
                                     peer_as(RemoteCaller::hook));
    ASSERT_TRUE(answer.ok) << answer.code;
    const Json& pending = answer.result.at("pending");
    ASSERT_EQ(ids_of(pending), (std::vector<std::string>{open, at_now}));
    EXPECT_EQ(pending[0].at("stop_hook_blocks"), 2);
    EXPECT_EQ(pending[1].at("stop_hook_blocks"), 0);
    EXPECT_EQ(pending[1].at("expires_at"), kEngineStart + 10);

    // The hook's own pid is still the default, so asking about agent 7 is refused rather than
    // answered with an empty list.
    const RemoteAnswer other = call(RemoteOp::pending_for_agent, json_of(R"({"agent_pid":7})"),
                                    peer_as(RemoteCaller::hook));
    EXPECT_EQ(other.code, "forbidden");
}

TEST_F(PendingOps, StopsAreHeldBackUpToTheLimitAndTheEndIsRecordedOnce) {
    const std::string id = approval_of();
    const Json params = Json{{"approval_id", id}};
    // With the default limit of 3, the calls leave 2, 1 and 0 blocks. The fourth is refused and
    // writes the audit entry; the fifth is refused in the same way and adds none.
    const std::pair<bool, int> expected[] = {{true, 2}, {true, 1}, {true, 0}, {false, 0}, {false, 0}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const RemoteAnswer answer = call(RemoteOp::pending_stop_block, params, peer_as(RemoteCaller::hook));
        ASSERT_TRUE(answer.ok) << answer.code;
        EXPECT_EQ(answer.result, (Json{{"allowed", expected[i].first}, {"blocks_left", expected[i].second}}));
        EXPECT_EQ(exhausted_entries(), i >= 3 ? 1U : 0U);
    }
    // Refused calls do not raise the counter, so it stops at the limit.
    EXPECT_EQ(blocks_of(id), 3);
    const auto entry = last_entry("stop_hook_exhausted");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->at("approval_id"), id);
    EXPECT_EQ(entry->at("agent_pid"), kAgentPid);
    EXPECT_EQ(entry->at("blocks"), 3);
    // This settings row, keyed by the approval's id, marks that the end has been recorded.
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key=?1", {SqlValue("stop_exhausted:" + id)}), "true");
    EXPECT_EQ(text("SELECT set_by FROM settings WHERE key=?1", {SqlValue("stop_exhausted:" + id)}), "local");
}

TEST_F(PendingOps, ALimitOfNoneRefusesAtOnceAndRecordsTheEnd) {
    ApprovalConfig config;
    // The limit is part of the configuration, so the runtime has to be built anew before the
    // approval is made, and a device is paired again for it.
    config.stop_hook_max_blocks = 0;
    build_runtime(config);
    pair("dev-tablet");
    const std::string id = approval_of();
    const RemoteAnswer answer = call(RemoteOp::pending_stop_block, Json{{"approval_id", id}}, peer_as(RemoteCaller::hook));
    ASSERT_TRUE(answer.ok) << answer.code;
    EXPECT_EQ(answer.result, (Json{{"allowed", false}, {"blocks_left", 0}}));
    EXPECT_EQ(exhausted_entries(), 1U);
    // The entry reports the blocks really used, which is 0 here: the first call is already past
    // the limit.
    EXPECT_EQ(last_entry("stop_hook_exhausted")->at("blocks"), 0);
}

TEST_F(PendingOps, OnlyAnOpenUnclaimedUnexpiredApprovalOfTheCallerIsBlocked) {
    struct Case {
        const char* name;
        std::string sql;  // run on the approval (its id is ?1), may be empty
        // Seconds added to the approval's exp to set the clock for the call: 0 is the last valid
        // second, 1 the first expired one.
        std::int64_t now_offset;
        RemotePeer peer;
        std::string code;
        bool allowed;
    };
    // Two kinds of refusal are told apart. An approval of the caller that is closed, claimed or
    // expired gives a normal answer with allowed false, so the hook lets the agent stop; an
    // approval of another process or user gives the error forbidden.
    const Case cases[] = {
        {"exp equal to now", "", 0, peer_as(RemoteCaller::hook), "ok", true},
        {"expired by its exp", "", 1, peer_as(RemoteCaller::hook), "ok", false},
        {"claimed", "UPDATE pending_approvals SET claimed_at=1 WHERE id=?1", 0, peer_as(RemoteCaller::hook), "ok", false},
        {"denied", "UPDATE pending_approvals SET state='denied' WHERE id=?1", 0, peer_as(RemoteCaller::hook), "ok",
         false},
        {"executed", "UPDATE pending_approvals SET state='executed' WHERE id=?1", 0, peer_as(RemoteCaller::hook), "ok",
         false},
        {"another agent", "", 0, peer_as(RemoteCaller::hook, 7), "forbidden", false},
        {"another user", "", 0, peer_as(RemoteCaller::hook, kAgentPid, 1001), "forbidden", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the clock past its own expiry, so it goes back first and each
        // approval is created at the same time.
        clock->now = kEngineStart;
        const std::string id = approval_of(kAgentPid, kAgentUid, "s-" + std::to_string(++n));
        const std::int64_t exp = kEngineStart + 100;
        // The expiry is stored twice, in the column and inside the request's JSON, and both must
        // agree for the case to test one single expiry.
        exec("UPDATE pending_approvals SET exp=?1, request_json=json_set(request_json,'$.exp',?1) WHERE id=?2",
             {SqlValue(exp), SqlValue(id)});
        if (!c.sql.empty())
            exec(c.sql, {SqlValue(id)});
        clock->now = exp + c.now_offset;
        const RemoteAnswer answer = call(RemoteOp::pending_stop_block, Json{{"approval_id", id}}, c.peer);
        if (c.code != "ok") {
            EXPECT_EQ(answer.code, c.code);
        } else {
            ASSERT_TRUE(answer.ok) << answer.code;
            EXPECT_EQ(answer.result.at("allowed"), c.allowed);
        }
        // A refused call must not use up a block.
        EXPECT_EQ(blocks_of(id), c.allowed ? 1 : 0);
        // None of these refusals comes from the limit, so none may be recorded as exhausted. The
        // count covers all cases so far.
        EXPECT_EQ(exhausted_entries(), 0U);
    }
    // An id that does not exist has an error of its own and is not reported as forbidden.
    EXPECT_EQ(call(RemoteOp::pending_stop_block, Json{{"approval_id", "nope"}}, peer_as(RemoteCaller::hook)).code,
              "not_waiting");
}

// Eight callers compete for three blocks. Reading the counter and raising it must be one step: if
// two hooks could both read 2, both would be allowed and the total would pass 3.
TEST_F(PendingOps, RacingHooksNeverPassTheLimit) {
    const std::string id = approval_of();
    std::atomic<int> allowed{0};
    std::vector<std::thread> hooks;
    for (int i = 0; i < 8; ++i)
        hooks.emplace_back([&] {
            const RemoteAnswer answer =
                call(RemoteOp::pending_stop_block, Json{{"approval_id", id}}, peer_as(RemoteCaller::hook));
            // Only an answer that succeeded is searched for "allowed"; an error simply does not
            // count.
            if (answer.ok && answer.result.at("allowed") == true)
                ++allowed;
        });
    // All threads are joined before the checks, as they use id, allowed and the fixture by
    // reference.
    for (std::thread& hook : hooks)
        hook.join();
    EXPECT_EQ(allowed.load(), 3);
    EXPECT_EQ(blocks_of(id), 3);
    // Five of the eight calls are refused, possibly at the same moment, and still just one of them
    // may write the entry.
    EXPECT_EQ(exhausted_entries(), 1U);
}

}  // namespace
}  // namespace ct::remote::store::testing
