/*
 * Checks how an approval is claimed, how a retry is bound to it, and how the remote state behind
 * both behaves, all against an in-memory store and a clock that stands still unless a test moves
 * it. Tests put rows, devices and settings straight into the store, while results, running work
 * and presence hints go into the runtime's maps under the remote state lock. They then call the
 * function under test and compare its answer with what the store holds afterwards. Where such a
 * call follows a change to the maps, the lock is held in a scope that ends before it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-i18n/language.hpp"
#include "support/in_memory_remote.hpp"
#include "support/json_text.hpp"

namespace {

using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::records::ToolStatus;
namespace remote = ct::remote;
using remote::PendingState;

constexpr std::int64_t kNow = 1'800'000'000;
// Later than the clock of every test here, so a row counts as expired only when its state says so.
constexpr std::int64_t kExp = kNow + 300;
// The requester of every row made below. The test for a foreign requester changes only the second
// number, so a comparison of the first alone would not pass.
const remote::RequesterKey kRequester{7, 9};

using ct::test::error_code;

String text(std::string_view s) { return String(s.data(), s.size()); }

// Only the name and the nonce vary. The same name with another nonce stands for a repeat of one
// operation, another name for a different operation.
Json canonical(std::string_view name, std::string_view nonce) {
    Json params = Json::object();
    params["name"] = text(name);
    params["type"] = "github";
    Json out = Json::object();
    out["op"] = "get";
    out["params"] = std::move(params);
    out["nonce"] = text(nonce);
    out["exp"] = kExp;
    return out;
}

// Builds an unclaimed row. The request and the operation carry the same expiry, so a claim is
// expected to report kExp for every row.
remote::PendingApproval row(std::string id, PendingState state) {
    remote::PendingApproval out;
    out.id = id;
    Json request = Json::object();
    request["approval_id"] = text(id);
    request["exp"] = kExp;
    request["digest"] = "d";
    out.approval_request = request;
    out.operation.requester = kRequester;
    out.operation.canonical = canonical("main", "n-1");
    out.state = state;
    out.created_at = kNow - 10;
    return out;
}

// The capabilities decide whether a device can be shown as the approver; sync alone is not enough.
Json device(std::string_view id, std::string_view label, std::vector<std::string_view> caps) {
    Json out = Json::object();
    out["device_id"] = text(id);
    out["label"] = text(label);
    Json list = Json::array();
    for (const auto cap : caps)
        list.push_back(text(cap));
    out["caps"] = std::move(list);
    return out;
}

// The order of the first two members matters: store refers into test, and members are initialised
// in the order of their declaration.
struct Fixture {
    ct::test::TestRuntime test = ct::test::make_test_runtime(kNow);
    ct::test::InMemoryStore& store = *test.store;

    // A row with the same id is replaced, not kept.
    void add(remote::PendingApproval value) { store.rows.insert_or_assign(value.id, std::move(value)); }
    // Takes the state lock for the length of the call, so it must not be called while the caller
    // holds that lock. It returns nothing because a failed ASSERT leaves the function with a plain
    // return.
    void set_result(const std::string& id, Json value) {
        auto state = test.runtime->lock_remote_state();
        ASSERT_TRUE(state);
        state->maps().results.insert_or_assign(id, JsonBox(std::move(value)));
    }
    // With flag set, a ready result is handed over and the row marked as claimed; with flag false
    // the claim only looks.
    ct::base::Result<ct::records::ToolResult> claim(const std::string& id, bool flag = true,
                                                 remote::RequesterKey key = kRequester) {
        return ct::remote::claim_approval(*test.runtime, id, key, flag);
    }
};

TEST(ApprovalClaim, EachRowStateHasItsStatus) {
    Fixture f;
    f.store.devices["dev-b"].record = device("dev-b", "Phone", {"approve_quick"});
    // The first flag puts the row's id among the running retries or executions, depending on its
    // state. The last says whether the answer should carry the members meant for a caller who has
    // to wait.
    struct Case {
        PendingState state;
        bool retry_or_execution_in_progress;
        bool claimed;
        ToolStatus status;
        bool waiting_members;
    };
    // The state alone does not settle the status. An approved row asks for a retry unless one is
    // already running, and an executed row is still pending while its execution runs. An executed
    // row without a stored result counts as consumed, since there is nothing left to hand over.
    // The waiting members go with approval_pending and still_pending and with no other status.
    const Case cases[] = {
        {PendingState::waiting, false, false, ToolStatus::approval_pending, true},
        {PendingState::approved, true, false, ToolStatus::still_pending, true},
        {PendingState::approved, false, false, ToolStatus::approved_retry_required, false},
        {PendingState::approved_unused, false, false, ToolStatus::approved_retry_required, false},
        {PendingState::executed, true, false, ToolStatus::still_pending, true},
        {PendingState::executed, false, true, ToolStatus::already_consumed, false},
        {PendingState::executed, false, false, ToolStatus::already_consumed, false},  // no stored result
        {PendingState::denied, false, false, ToolStatus::approval_denied, false},
        {PendingState::expired, false, false, ToolStatus::approval_expired, false},
        {PendingState::cancelled, false, false, ToolStatus::approval_expired, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "a-" + std::to_string(n++);
        auto value = row(id, c.state);
        if (c.claimed)
            value.claimed_at = kNow - 1;
        f.add(std::move(value));
        // The result is still in the map although the row was claimed, so the claim mark itself
        // has to stop it from being handed out again.
        if (c.claimed)
            f.set_result(id, Json::object());
        if (c.retry_or_execution_in_progress) {
            // The lock ends with this block, before the claim below.
            auto state = f.test.runtime->lock_remote_state();
            ASSERT_TRUE(state);
            if (c.state == PendingState::approved)
                state->maps().retries.emplace(id, remote::ExecutionBinding{"get", ct::base::SecretBuffer("x")});
            else
                state->maps().executions.insert(id);
        }
        const auto view = f.claim(id);
        ASSERT_TRUE(view) << id << ": " << error_code(view.error());
        const auto value_json = ct::records::tool_result_to_value(*view);
        SCOPED_TRACE(ct::base::json::to_std(ct::base::json::write_compact(value_json)));
        EXPECT_EQ(view->status, c.status);
        EXPECT_EQ(view->approval_id, id);
        EXPECT_EQ(view->expires_at, kExp);
        EXPECT_EQ(view->wait_tool.has_value(), c.waiting_members);
        EXPECT_EQ(view->next_steps.has_value(), c.waiting_members);
        EXPECT_EQ(view->approver.has_value(), c.waiting_members);
        if (c.waiting_members) {
            EXPECT_EQ(*view->wait_tool, "credential_wait_approval");
            EXPECT_EQ(*view->next_steps,
                      "Continue other work; call credential_wait_approval to retrieve this request's result. Do not "
                      "repeat the request or ask for keys.");
            EXPECT_EQ(view->approver->label, "Phone");
        }
        EXPECT_FALSE(value_json.contains("result"));
        const bool cancelled = c.state == PendingState::cancelled;
        // A cancelled row shares its status with an expired one, and the reason is what tells them
        // apart.
        EXPECT_EQ(value_json.contains("reason"), cancelled);
        if (cancelled) {
            EXPECT_EQ(value_json.at("reason"), "cancelled");
        }
    }
    // Every claim ran one tick of the timers first.
    EXPECT_EQ(f.store.timer_ticks, n);

    // The language is a global setting, so it goes back to English before any assertion can leave
    // the test. Row a-0 is the waiting one and therefore has next steps to translate.
    ct::i18n::set_language("zh");
    const auto zh = f.claim("a-0");
    ct::i18n::set_language("en");
    ASSERT_TRUE(zh && zh->next_steps);
    EXPECT_EQ(*zh->next_steps, "请继续其他工作，需要结果时调用 credential_wait_approval。不要重复请求，也不要索要密钥。");
}

// Goes through the life of one result: a look that leaves it in place, the claim that takes it,
// and a second claim that comes too late.
TEST(ApprovalClaim, AnExecutedResultIsCollectedOnce) {
    Fixture f;
    auto value = row("a-1", PendingState::executed);
    Json frontend = Json::object();
    frontend["tool"] = "credential_export_file";
    // The frontend member is stored with the operation, not with the result, and is expected to
    // come back beside the result.
    value.operation.extras["frontend"] = frontend;
    f.add(std::move(value));
    Json result = Json::object();
    result["value"] = "s3cr3t";
    f.set_result("a-1", result);

    const auto peek = f.claim("a-1", false);
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->status, ToolStatus::ok);
    // The look reports ok, so the caller learns that a result is ready without receiving it, and
    // the row stays unclaimed for the real claim.
    EXPECT_FALSE(peek->result);
    EXPECT_FALSE(f.store.rows.at("a-1").claimed_at);

    const auto first = f.claim("a-1");
    ASSERT_TRUE(first) << error_code(first.error());
    EXPECT_EQ(first->status, ToolStatus::ok);
    ASSERT_TRUE(first->result);
    // The first star opens the optional and the second the box around the JSON.
    EXPECT_EQ(**first->result, result);
    const auto value_json = ct::records::tool_result_to_value(*first);
    EXPECT_EQ(value_json.at("frontend"), frontend);
    EXPECT_EQ(f.store.rows.at("a-1").claimed_at, kNow);

    const auto second = f.claim("a-1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, ToolStatus::already_consumed);
    EXPECT_FALSE(second->result);
}

// Three refusals with three codes: a row of another requester, an id without a row, and a store
// that cannot answer. The last must not look like a missing row, or a caller would give up on a
// request that still exists.
TEST(ApprovalClaim, OnlyTheRequesterMayAskAndStoreTroubleIsReported) {
    Fixture f;
    f.add(row("a-1", PendingState::waiting));
    const auto other = f.claim("a-1", true, remote::RequesterKey{7, 10});
    ASSERT_FALSE(other);
    EXPECT_EQ(error_code(other.error()), "forbidden");
    const auto unknown = f.claim("a-2");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_code(unknown.error()), "not_waiting");
    f.store.fail_statements = true;
    const auto broken = f.claim("a-1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(error_code(broken.error()), "state_unavailable");
}

// Separates two questions: which device is shown as the approver, and whether it is online. dev-a
// comes first by id but cannot approve, so dev-b is chosen, and dev-c shows that the choice stops
// there.
TEST(ApprovalClaim, ApproverIsOnlineOnlyWithAFreshHintWhileTrackingIsOn) {
    Fixture f;
    f.store.devices["dev-a"].record = device("dev-a", "Sync only", {"sync"});
    f.store.devices["dev-b"].record = device("dev-b", "Phone", {"approve_strong"});
    f.store.devices["dev-c"].record = device("dev-c", "Laptop", {"approve_quick"});
    f.add(row("a-1", PendingState::waiting));
    // Sets the age of the hint for dev-b and the tracking switch, then claims the same waiting row
    // again. The inner block gives the lock back before the claim.
    const auto online_with = [&](std::int64_t age, bool tracking) {
        f.store.presence_tracking = tracking;
        {
            auto state = f.test.runtime->lock_remote_state();
            EXPECT_TRUE(state);
            state->maps().presence_hints["dev-b"].received_at = kNow - age;
        }
        const auto view = f.claim("a-1");
        EXPECT_TRUE(view && view->approver);
        EXPECT_EQ(view->approver->label, "Phone");  // the first able device by id
        return view->approver->online;
    };
    // The limit is inclusive: a hint of age 120 is fresh and one of 121 is not. With tracking off,
    // even a hint of age 0 does not count.
    EXPECT_TRUE(online_with(120, true));
    EXPECT_FALSE(online_with(121, true));
    EXPECT_FALSE(online_with(0, false));
    EXPECT_TRUE(online_with(-30, true));  // a hint from the future is fresh

    f.store.devices.erase("dev-b");
    f.store.devices.erase("dev-c");
    const auto none = f.claim("a-1");
    ASSERT_TRUE(none);
    // Only the sync device is left. The claim still succeeds, but without an approver instead of
    // with one shown as offline.
    EXPECT_FALSE(none->approver);
}

// Applies each statement to a row in each of three states. A statement whose condition is not met
// still reports success and leaves the row alone, so callers cannot tell from the return value
// whether anything changed.
TEST(ApprovalStore, RowStatementsChangeOnlyRowsMeetingTheirCondition) {
    Fixture f;
    for (const auto state : {PendingState::waiting, PendingState::approved, PendingState::executed})
        f.add(row(std::string(remote::pending_state_name(state)), state));
    auto locked = f.test.runtime->lock_remote_state();
    ASSERT_TRUE(locked);
    auto& store = locked->store();
    for (const auto* id : {"waiting", "approved", "executed"})
        ASSERT_TRUE(store.mark_executed(id));
    EXPECT_EQ(f.store.rows.at("waiting").state, PendingState::waiting);
    EXPECT_EQ(f.store.rows.at("approved").state, PendingState::executed);
    // Puts the row back by hand, because the first loop has just moved it to executed and the next
    // statement needs an approved one.
    f.store.rows.at("approved").state = PendingState::approved;
    for (const auto* id : {"waiting", "approved", "executed"})
        ASSERT_TRUE(store.mark_approved_unused(id));
    EXPECT_EQ(f.store.rows.at("waiting").state, PendingState::waiting);
    EXPECT_EQ(f.store.rows.at("approved").state, PendingState::approved_unused);
    EXPECT_EQ(f.store.rows.at("executed").state, PendingState::executed);
    ASSERT_TRUE(store.mark_claimed("executed", 5));
    // The second mark succeeds but does not move the time: the row keeps 5, the moment of the
    // first claim.
    ASSERT_TRUE(store.mark_claimed("executed", 6));
    EXPECT_EQ(f.store.rows.at("executed").claimed_at, 5);
    f.store.fail_statements = true;
    EXPECT_EQ(error_code(store.mark_executed("approved").error()), "state_unavailable");
}

TEST(RemoteState, AHolderEndingByAnExceptionPoisonsTheLockForGood) {
    Fixture f;
    // Kept from a time when the lock could still be taken, because no later call will hand out the
    // maps again.
    remote::RemoteMaps* maps = nullptr;  // the runtime's own maps, looked at once nobody can lock them
    {
        auto state = f.test.runtime->lock_remote_state();
        ASSERT_TRUE(state);
        maps = &state->maps();
        maps->retries.emplace("a-1", remote::ExecutionBinding{"get", ct::base::SecretBuffer("key")});
        maps->results.insert_or_assign("a-2", JsonBox(Json("result")));
        maps->successors.insert_or_assign("s-0", "s-1");
    }
    try {
        auto state = f.test.runtime->lock_remote_state();
        ASSERT_TRUE(state);
        // The exception leaves the scope while state holds the lock, so the holder is destroyed
        // during unwinding. That is what sets this apart from the normal release in the block
        // above.
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // Tried twice, to show that a refused attempt does not clear the condition for the next one.
    for (int i = 0; i < 2; ++i) {
        const auto again = f.test.runtime->lock_remote_state();
        ASSERT_FALSE(again);
        EXPECT_EQ(error_code(again.error()), "state_unavailable");
    }
    // The maps held an execution binding and a result, and none of it may remain once the state is
    // given up.
    EXPECT_TRUE(maps->retries.empty());
    EXPECT_TRUE(maps->results.empty());
    EXPECT_TRUE(maps->successors.empty());
    // The refusals are recorded in the vault's local log (RemoteRuntime tests), not the chain.
    EXPECT_TRUE(f.store.audit.empty());
    // The lifetime can still be read although the lock is refused.
    EXPECT_EQ(ct::remote::current_unlock_ttl(*f.test.runtime), 900u);  // the default
}

// The retry brings its own nonce and binding but no session or lifetime. Both have to come from
// the approved row, so that the retry runs under what was approved.
TEST(ApprovalBinding, ARetryTakesTheApprovedSessionAndItsExecutionDigest) {
    Fixture f;
    auto stored = row("a-1", PendingState::approved);
    stored.operation.extras["session_id"] = Json("s-1");
    stored.operation.extras["unlock_ttl_s"] = Json(600);
    f.add(std::move(stored));

    remote::OperationRequest retry;
    retry.requester = kRequester;
    retry.canonical = canonical("main", "n-2");  // a new nonce and the same operation
    retry.binding = remote::ExecutionBinding{"get", ct::base::SecretBuffer("github/main")};
    const auto bound = ct::remote::bind_retry_to_approval(*f.test.runtime, "a-1", retry);
    ASSERT_TRUE(bound) << error_code(bound.error());
    EXPECT_EQ(*bound->request.extras.at("session_id"), "s-1");
    EXPECT_EQ(*bound->request.extras.at("unlock_ttl_s"), 600);
    // The zero byte is added as a single char, since a literal holding it would be cut off there.
    // The digest covers 3 + 1 + 11 = 15 bytes: the operation, the separator and the secret part of
    // the binding.
    const std::string joined = std::string("get") + '\0' + "github/main";
    EXPECT_EQ(*bound->request.extras.at("execution_sha256"),
              ct::base::to_hex(ct::base::crypto::sha256(
                  std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()))));
    // The approved operation comes back as stored, with nonce n-1 and not the n-2 of the retry.
    EXPECT_EQ(*bound->approved.canonical, *f.store.rows.at("a-1").operation.canonical);

    // Binding decides nothing: a changed retry is refused, and audited, by the re-execution.
    retry.canonical = canonical("other", "n-2");
    const auto changed = ct::remote::bind_retry_to_approval(*f.test.runtime, "a-1", retry);
    ASSERT_TRUE(changed) << error_code(changed.error());
    // Neither call left a trace: no audit entry, and the row is still approved and open to a
    // proper retry.
    EXPECT_TRUE(f.store.audit.empty());
    EXPECT_EQ(f.store.rows.at("a-1").state, PendingState::approved);
    const auto missing = ct::remote::bind_retry_to_approval(*f.test.runtime, "a-2", retry);
    EXPECT_FALSE(missing);
}

// Reads two values that fall back when nothing better is known: presence goes from a hint to the
// local source, and the unlock lifetime from a setting to its default.
TEST(RemoteReads, OwnerAwayAndUnlockLifetime) {
    Fixture f;
    // The source says away from the start, so an answer of false below can come only from the
    // hint.
    f.test.presence->present = false;
    {
        auto state = f.test.runtime->lock_remote_state();
        ASSERT_TRUE(state);
        state->maps().local_presence =
            remote::StoredPresence{.hint = {.state = ct::records::Presence::present}, .received_at = kNow - 120};
    }
    EXPECT_EQ(ct::remote::read_owner_away(*f.test.runtime).value(), false);  // the fresh hint
    // Moving the clock by one takes the hint from age 120 to 121, just past the limit.
    f.test.clock->now = kNow + 1;
    EXPECT_EQ(ct::remote::read_owner_away(*f.test.runtime).value(), true);  // stale: the source says away

    EXPECT_EQ(ct::remote::current_unlock_ttl(*f.test.runtime), 900u);
    // The setting is read at each call, so the change shows on the same runtime without a restart.
    f.store.settings["unlock_ttl"] = Json(std::uint64_t{60});
    EXPECT_EQ(ct::remote::current_unlock_ttl(*f.test.runtime), 60u);
}

}  // namespace
