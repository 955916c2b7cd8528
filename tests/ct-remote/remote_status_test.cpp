// The status report of a real runtime: the approvers and their reachability, the grant
// counts, the pending approvals, the settings and the approval timing, and the pending
// summaries the directive query lists.
#include "ct-remote/directives/status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directive_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// The tests build database rows and in-memory state through these helpers, then read everything
// back through one status() call. Grants are written as raw SQL, so a test can place a row in a
// state such as revoked or expired directly, while presence and relay state go into the maps of
// the locked remote state.
class RemoteStatus : public DirectiveTest {
  protected:
    // Runs remote_status while the state lock is held. The budget is passed through and comes back
    // as runtime_budget_s, so a caller that passes 77 expects 77 in the report.
    ct::base::Result<Json> status(std::uint64_t budget = 60) {
        return locked([&](StateGuard& state) { return remote_status(*runtime, state, budget); });
    }
    // An absent exp or revoked_at is stored as SQL NULL, meaning no expiry and not revoked. Times
    // are absolute, so callers derive them from clock->now.
    void received_grant(std::string jti, std::string max_tier, std::int64_t nbf, std::optional<std::int64_t> exp,
                        std::optional<std::int64_t> revoked_at = std::nullopt) {
        exec("INSERT INTO grants (jti, iss, iss_alg, aud, level, max_tier, nbf, exp, origin, sig, installed_at, "
             "revoked_at, object_json, authority_json) VALUES (?1, 'dev-phone', 'ES256', 'dev-own', 'credential', ?2, "
             "?3, ?4, 'agent', 's', 1, ?5, '{}', '{}')",
             {SqlValue(jti), SqlValue(max_tier), SqlValue(nbf), exp ? SqlValue(*exp) : SqlValue(nullptr),
              revoked_at ? SqlValue(*revoked_at) : SqlValue(nullptr)});
    }
    // Unlike a received grant, an issued one has no nbf, so only exp and revoked_at can make it
    // inactive. Reusing the jti of a received grant makes the two rows stand for one grant.
    void issued_grant(std::string jti, std::string max_tier, std::optional<std::int64_t> exp,
                      std::optional<std::int64_t> revoked_at = std::nullopt) {
        exec("INSERT INTO issued_grants (jti, peer, level, max_tier, exp, origin, issued_at, revoked_at) VALUES "
             "(?1, 'dev-phone', 'credential', ?2, ?3, 'agent', 1, ?4)",
             {SqlValue(jti), SqlValue(max_tier), exp ? SqlValue(*exp) : SqlValue(nullptr),
              revoked_at ? SqlValue(*revoked_at) : SqlValue(nullptr)});
    }
    // Age is turned into a receive time by subtracting it from the test clock, so 120 means
    // received 120 seconds ago. A second call for the same device overwrites its entry. The lock
    // is released on return, before status() takes it again.
    void hint(std::string device, ct::records::Presence presence, std::int64_t age) {
        auto state = runtime->lock_remote_state();
        auto& stored = state->maps().presence_hints[device];
        stored.hint.device_id = device;
        stored.hint.state = presence;
        stored.received_at = clock->now - age;
    }
    void relay(bool connected) { runtime->lock_remote_state()->maps().relay_connected = connected; }
};

TEST_F(RemoteStatus, TheObjectHoldsTheThirteenKeysAndTheConfiguredTiming) {
    // The four timings all differ, so a report that swapped two of them would fail the text
    // comparison below.
    ApprovalConfig config;
    config.progress_interval_s = 20;
    config.wait_in_call_s = 45;
    config.wait_tool_max_s = 500;
    config.default_exp_s = 300;
    build_runtime(config);
    const auto got = status(77);
    // An assertion that ends the test is needed here, because the lines below dereference the
    // result.
    ASSERT_TRUE(got.ok()) << code_of(got);
    std::vector<std::string> keys;
    for (const auto& [key, value] : got->items())
        keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "approval", "approvers", "device_id",
                                              "device_revocations_pending", "grants_n", "label", "mode", "pending_n",
                                              "relay", "runtime_budget_s", "unattended", "unlock_ttl_s"}));
    // The exact text also pins the values reported when nothing has been set: a null mode, an
    // offline relay, zero counts and an unlock time of 43200 seconds, which is 12 hours.
    EXPECT_EQ(ct::base::json::write_compact(*got),
              R"({"account_id":"acct-1","approval":{"default_exp_s":300,"progress_interval_s":20,"wait_in_call_s":45,)"
              R"("wait_tool_max_s":500},"approvers":[],"device_id":"dev-own","device_revocations_pending":0,)"
              R"("grants_n":0,"label":"Desk","mode":null,"pending_n":0,"relay":"offline","runtime_budget_s":77,)"
              R"("unattended":false,"unlock_ttl_s":43200})");
}

TEST_F(RemoteStatus, SettingsAndRevocationsAreReported) {
    set_mode("per_session");
    ASSERT_EQ(code_of(put_setting_u64(store(), "unlock_ttl", 120, "test", 1)), "ok");
    ASSERT_EQ(code_of(put_setting_text(store(), "device_label", "Laptop", "test", 1)), "ok");
    // Only rows with relay_done 0 are pending, so d1 and d3 count and d2 does not, giving 2.
    exec("INSERT INTO device_revocations (device_id, body_json, relay_done) VALUES ('d1','{}',0),('d2','{}',1),"
         "('d3','{}',0)");
    const auto got = status();
    ASSERT_TRUE(got.ok()) << code_of(got);
    EXPECT_EQ((*got)["mode"], "per_session");
    EXPECT_EQ((*got)["unlock_ttl_s"], 120);
    EXPECT_EQ((*got)["label"], "Laptop");
    EXPECT_EQ((*got)["device_revocations_pending"], 2);
    EXPECT_EQ(locked([](StateGuard& state) { return count_pending_device_revocations(state); }).value(), 2);
}

TEST_F(RemoteStatus, ApproversAreTrustedApprovingDevicesWithTheirPresence) {
    // Of the five devices only two may appear: dev-a-exec has no approving capability,
    // dev-d-revoked loses its trust below, and dev-e-other is stored under acct-2 while the
    // runtime belongs to acct-1.
    pair_with_caps("dev-a-exec", {"execute"});
    pair_with_caps("dev-b-quick", {"execute", "approve_quick"});
    pair_with_caps("dev-c-strong", {"approve_strong"});
    pair_with_caps("dev-d-revoked", {"approve_quick"});
    // Revoking after pairing leaves the approve_quick capability in place, so trust alone must
    // exclude this device.
    exec("UPDATE devices SET trust='revoked', revoked_at=1 WHERE id='dev-d-revoked'");
    ASSERT_EQ(code_of(insert_device(store(), device("dev-e-other"), "acct-2", 1)), "ok");
    using ct::records::Presence;
    // A hint counts up to and including 120 seconds; at 121 the presence falls back to away. Being
    // online needs both a fresh hint and a connected relay, so with the relay offline a device can
    // be idle and still not online.
    const struct {
        const char* name;
        bool relay;
        std::int64_t b_age;  // the quick device's hint; the strong one has none
        bool online;
        const char* presence;
    } cases[] = {
        {"fresh hint, relay connected", true, 0, true, "idle"},
        {"120 s old, relay connected", true, 120, true, "idle"},
        {"121 s old, relay connected", true, 121, false, "away"},
        {"fresh hint, relay offline", false, 5, false, "idle"},
        {"120 s old, relay offline", false, 120, false, "idle"},
    };
    for (const auto& c : cases) {
        relay(c.relay);
        hint("dev-b-quick", Presence::idle, c.b_age);
        const auto got = status();
        ASSERT_TRUE(got.ok()) << c.name;
        const Json& approvers = (*got)["approvers"];
        ASSERT_EQ(approvers.size(), 2U) << c.name;
        EXPECT_EQ(approvers[0]["device_id"], "dev-b-quick") << c.name;
        EXPECT_EQ(approvers[0]["online"], c.online) << c.name;
        EXPECT_EQ(approvers[0]["presence"], c.presence) << c.name;
        EXPECT_EQ(approvers[0]["attestation"], "unverified") << c.name;
        // With no hint stored, this device is away and not online even in the cases where the
        // relay is connected.
        EXPECT_EQ(approvers[1]["device_id"], "dev-c-strong") << c.name;
        EXPECT_EQ(approvers[1]["online"], false) << c.name;
        EXPECT_EQ(approvers[1]["presence"], "away") << c.name;
        EXPECT_EQ((*got)["relay"], c.relay ? "connected" : "offline") << c.name;
    }
    // The state left by the last case applies here: relay offline and a hint 120 seconds old,
    // hence online false with presence idle.
    EXPECT_EQ(ct::base::json::write_compact((*status())["approvers"][0]),
              R"({"attestation":"unverified","device_id":"dev-b-quick","label":"test device","online":false,)"
              R"("presence":"idle"})");
}

TEST_F(RemoteStatus, GrantCountsTakeActiveRowsAndASelfIssuedGrantOnce) {
    const std::int64_t now = clock->now;
    // The cases build on each other: rows stay in the database, so each grants_n is a running
    // total and the order matters. For example, "exp now" raises the count from 1 to 2 because a
    // grant is still active in the second it expires, and issuing g-a again leaves it at 2 because
    // the jti is already counted.
    const struct {
        const char* name;
        std::function<void()> add;
        std::int64_t grants_n;
        bool unattended;
    } cases[] = {
        {"nothing", [] {}, 0, false},
        {"received, active", [&] { received_grant("g-a", "T1", now - 10, now + 100); }, 1, false},
        {"received, nbf in the future", [&] { received_grant("g-future", "T2", now + 1, std::nullopt); }, 1, false},
        {"received, revoked", [&] { received_grant("g-gone", "T2", now - 10, std::nullopt, now - 1); }, 1, false},
        {"received, expired", [&] { received_grant("g-past", "T2", now - 10, now - 1); }, 1, false},
        {"received, exp now", [&] { received_grant("g-now", "T1", now - 10, now); }, 2, false},
        {"issued to self and received", [&] { issued_grant("g-a", "T1", now + 100); }, 2, false},
        {"issued, exp now", [&] { issued_grant("i-now", "T1", now); }, 3, false},
        {"issued, expired", [&] { issued_grant("i-past", "T2", now - 1); }, 3, false},
        {"issued, revoked T2", [&] { issued_grant("i-gone", "T2", std::nullopt, now - 1); }, 3, false},
        {"issued of a received future grant", [&] { issued_grant("g-future", "T1", std::nullopt); }, 4, false},
        {"issued T2", [&] { issued_grant("i-t2", "T2", std::nullopt); }, 5, true},
    };
    for (const auto& c : cases) {
        c.add();
        const auto got = status();
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ((*got)["grants_n"], c.grants_n) << c.name;
        EXPECT_EQ((*got)["unattended"], c.unattended) << c.name;
    }
    // Removing the issued rows takes away the active T2 grant, and the received T2 rows left are
    // future, revoked or expired. The new row must therefore turn unattended on by itself, and its
    // nbf equal to now shows that the start time is inclusive.
    exec("DELETE FROM issued_grants");
    received_grant("g-t2", "T2", now, std::nullopt);
    EXPECT_EQ((*status())["unattended"], true);
}

TEST_F(RemoteStatus, PendingCountsOpenApprovalsAndRequestsOfOtherDevices) {
    pair("dev-phone");
    const auto first = created(use_input("s-1"));
    // Moving the clock gives the approvals different creation times, and the summaries are
    // expected oldest first.
    clock->now += 1;
    const auto second = created(use_input("s-2"));
    clock->now += 1;
    const auto done = created(use_input("s-3"));
    exec("UPDATE pending_approvals SET state='executed' WHERE id=?1", {SqlValue(done.approval_id)});
    exec("UPDATE pending_approvals SET state='approved_unused' WHERE id=?1", {SqlValue(second.approval_id)});
    // A request from another device lives only in this map, not in pending_approvals, and its exp
    // lies 60 seconds ahead.
    runtime->lock_remote_state()->maps().inbound_requests["a-other"] =
        ct::records::ApprovalRequest{.approval_id = "a-other", .exp = clock->now + 60};

    const auto got = status();
    ASSERT_TRUE(got.ok()) << code_of(got);
    // Three is the waiting approval, the approved_unused one and the inbound request; the executed
    // approval is left out. The summaries below number two because they omit the inbound request.
    EXPECT_EQ((*got)["pending_n"], 3);
    const auto summaries = locked([](StateGuard& state) { return list_pending_summaries(state); });
    ASSERT_TRUE(summaries.ok()) << code_of(summaries);
    ASSERT_EQ(summaries->size(), 2U);
    EXPECT_EQ((*summaries)[1]["approval_id"], ct::base::json::text(second.approval_id));
    EXPECT_EQ((*summaries)[1]["state"], "approved_unused");
    // The whole object is compared, so an extra key would fail too. The id and expiry are filled
    // in from the created approval because they are set at run time.
    Json expected = json_of(R"({"agent_pid":4242,"kind":"use","state":"waiting","summary":"GET /repos/x","tier":"T0"})");
    expected["approval_id"] = ct::base::json::text(first.approval_id);
    expected["expires_at"] = first.exp;
    EXPECT_EQ((*summaries)[0], expected);
}

}  // namespace
}  // namespace ct::remote::store::testing
