// The directive operations on a real runtime: the level each needs against the directive
// state, and what each does inside the directive's transaction with the state it reports.
#include "ct-remote/directives/operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/grants/grant_verify.hpp"
#include "directive_fixture.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::DirectiveOp;
using ct::records::DirectiveStateWire;

// Checks the directive operations from two sides. The level table asks required_directive_level
// about a directive over a state that wire builds in memory, so it needs no stored settings. The
// other tests execute operations through run, which opens one transaction per call, and then read
// back the reported state, the settings rows, the audit entries, the approval rows and the outbox.
// run passes no approval level, so a directive that widens access executes here without one.
class DirectiveOps : public DirectiveTest {
  protected:
    // Paired while the fixture is constructed, after the DirectiveTest base and before the test
    // body. Its id has to match the "remote:dev-phone" actor that run passes and the device named
    // in the SQL below.
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // The lambda's result is the operation's own outcome or error. The clock is read when the
    // operation runs, so a test that moves clock->now between calls gives each call its own time.
    ct::base::Result<DirectiveOutcome> run(DirectiveOp op, const std::string& args) {
        return in_transaction([&](StateGuard& state) {
            return run_directive_operation(*runtime, state, op, json_of(args), "remote:dev-phone", clock->now);
        });
    }
    // Gives the reported state alone, for operations expected to succeed. On failure it records
    // the code and returns a null Json, so the caller's comparison fails too instead of reading an
    // outcome that isn't there.
    Json state_of(DirectiveOp op, const std::string& args) {
        auto outcome = run(op, args);
        EXPECT_TRUE(outcome.ok()) << args << ": " << code_of(outcome);
        return outcome ? outcome->state : Json();
    }
    // Stores a quick-level grant signed by the phone, under the given jti. The guard is a local,
    // so the remote state is unlocked again before a test calls run. A failed ASSERT leaves this
    // helper but not the test that called it.
    void install(std::string jti) {
        ct::records::Grant grant = phone_grant(phone.id());
        grant.jti = std::move(jti);
        auto state = runtime->lock_remote_state();
        ASSERT_EQ(code_of(install_inbound_grant(*runtime, *state, phone.sign_grant(std::move(grant), ApprovalLevel::quick),
                                                phone.record(), ApprovalLevel::quick)),
                  "ok");
    }
    // Writes the end of a session's unlock window, in the clock's seconds, straight into the
    // settings under "unlock:" and the session, without going through a directive.
    void unlock_window(std::string session, std::int64_t until) {
        ASSERT_EQ(code_of(put_setting_json(store(), "unlock:" + session, Json(until), "test", 1)), "ok");
    }
    // Returns the stored JSON text unparsed: a string comes back with its quotes, as in
    // "remember:8h", and a number bare. A missing row gives an empty optional, which the lock test
    // uses to see that a window is gone.
    std::optional<std::string> setting(std::string key) {
        return text("SELECT value_json FROM settings WHERE key=?1", {SqlValue(std::move(key))});
    }
};

DirectiveStateWire wire(std::optional<std::string> mode, std::optional<std::uint64_t> ttl = 3600) {
    DirectiveStateWire state;
    state.mode = std::move(mode);
    state.unlock_ttl_s = ttl;
    state.classes["deploy"] = ct::records::DirectiveClass{json_of(R"({"credential":"prod/*"})"), 300};
    return state;
}

// For mode, TTL and class the level follows the direction of the change: what widens access needs
// strong, what keeps or narrows it is quick. A changed match on an existing class needs strong
// even with a shorter exp_s, as with prod/x at 60 seconds.
TEST_F(DirectiveOps, RequiredLevelsFollowTheTable) {
    // Among modes, per_session is wider than per_use and any remember is wider than per_session.
    // Zero hours rank as the widest: going from 8h to 0h needs strong, going back is quick. Hours
    // are read as an unsigned 64-bit number, so 18446744073709551615 is accepted and one more is
    // invalid_directive. A leading plus is accepted, and +8h over 8h counts as no change.
    const struct {
        DirectiveOp op;
        const char* args;
        // Empty shows which operations need the state: set_mode then gives missing_state, while
        // lock, revoke_all_grants and the queries stay quick. A mode in the state that can't be
        // read, such as "all", is refused as well.
        std::optional<std::string> mode;  // the state's mode
        const char* want;                 // "quick", "strong" or the code
    } cases[] = {
        {DirectiveOp::set_mode, R"({"mode":"per_session"})", "per_use", "strong"},
        {DirectiveOp::set_mode, R"({"mode":"per_use"})", "per_session", "quick"},
        {DirectiveOp::set_mode, R"({"mode":"per_credential"})", "per_credential", "quick"},
        {DirectiveOp::set_mode, R"({"mode":"remember:24h"})", "remember:8h", "strong"},
        {DirectiveOp::set_mode, R"({"mode":"remember:8h"})", "remember:24h", "quick"},
        {DirectiveOp::set_mode, R"({"mode":"remember:0h"})", "remember:8h", "strong"},
        {DirectiveOp::set_mode, R"({"mode":"remember:8h"})", "remember:0h", "quick"},
        {DirectiveOp::set_mode, R"({"mode":"remember:1h"})", "per_session", "strong"},
        {DirectiveOp::set_mode, R"({"mode":"per_session"})", "remember:1h", "quick"},
        {DirectiveOp::set_mode, R"({"mode":"remember:+8h"})", "remember:8h", "quick"},
        {DirectiveOp::set_mode, R"({"mode":"remember:9000h"})", "per_use", "strong"},
        {DirectiveOp::set_mode, R"({"mode":"remember:18446744073709551615h"})", "remember:1h", "strong"},
        {DirectiveOp::set_mode, R"({"mode":"remember:18446744073709551616h"})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":"all"})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":"remember"})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":"remember:1.5h"})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":"remember:-1h"})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":"remember:h"})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":8})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({})", "per_use", "invalid_directive"},
        {DirectiveOp::set_mode, R"({"mode":"per_use"})", std::nullopt, "missing_state"},
        {DirectiveOp::set_mode, R"({"mode":"per_use"})", "all", "invalid_directive"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":0})", "per_use", "invalid_directive"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":86401})", "per_use", "invalid_directive"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":3600})", "per_use", "quick"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":3601})", "per_use", "strong"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":86400})", "per_use", "strong"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":1})", "per_use", "quick"},
        {DirectiveOp::set_unlock_ttl, R"({"seconds":60.0})", "per_use", "invalid_directive"},
        {DirectiveOp::set_class, R"({"name":"ci","match":{"host":"ci.example"},"exp_s":60})", "per_use", "strong"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":{"credential":"prod/*"},"exp_s":200})", "per_use", "quick"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":{"credential":"prod/*"},"exp_s":300})", "per_use", "quick"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":{"credential":"prod/*"},"exp_s":301})", "per_use", "strong"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":{"credential":"prod/x"},"exp_s":60})", "per_use", "strong"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":{"path":"/x"},"exp_s":60})", "per_use", "strong"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":{},"exp_s":0})", "per_use", "invalid_directive"},
        {DirectiveOp::set_class, R"({"name":"deploy","match":"prod","exp_s":60})", "per_use", "invalid_directive"},
        {DirectiveOp::set_device_label, R"({"label":"Desk 2"})", "per_use", "strong"},
        {DirectiveOp::set_device_label, R"({"label":""})", "per_use", "invalid_directive"},
        {DirectiveOp::revoke_device, R"({"device_id":"dev-x"})", "per_use", "strong"},
        {DirectiveOp::revoke_device, R"({"device_id":7})", "per_use", "invalid_directive"},
        {DirectiveOp::revoke_grant, R"({"jti":"g"})", "per_use", "quick"},
        {DirectiveOp::revoke_grant, R"({})", "per_use", "invalid_directive"},
        {DirectiveOp::notify, R"({"policy":"both"})", "per_use", "quick"},
        {DirectiveOp::notify, R"({"policy":"sometimes"})", "per_use", "invalid_directive"},
        {DirectiveOp::query_audit, R"({"since":0,"limit":200,"after":9007199254740991})", "per_use", "quick"},
        {DirectiveOp::query_audit, R"({"since":0,"limit":201})", "per_use", "invalid_directive"},
        {DirectiveOp::query_audit, R"({"since":1.5,"limit":2})", "per_use", "invalid_directive"},
        {DirectiveOp::query_audit, R"({"since":0,"limit":2,"through":9007199254740992})", "per_use", "invalid_directive"},
        {DirectiveOp::cancel_approval, R"({"approval_id":"a"})", "per_use", "quick"},
        {DirectiveOp::cancel_approval, R"({"approval_id":null})", "per_use", "invalid_directive"},
        {DirectiveOp::lock, R"({})", std::nullopt, "quick"},
        {DirectiveOp::revoke_all_grants, R"({})", std::nullopt, "quick"},
        {DirectiveOp::query_status, R"({})", std::nullopt, "quick"},
        {DirectiveOp::query_pending, R"({})", std::nullopt, "quick"},
        {DirectiveOp::query_grants, R"({})", std::nullopt, "quick"},
    };
    for (const auto& c : cases) {
        const auto level = required_directive_level(directive(c.op, c.args, "dev-phone"), wire(c.mode));
        // Folds a failure code and a level into one text, so a single column can expect either.
        // Any level other than strong reads as quick.
        const std::string got = !level ? code_of(level) : *level == ApprovalLevel::strong ? "strong" : "quick";
        EXPECT_EQ(got, c.want) << ct::records::enum_text(c.op) << " " << c.args << " over " << c.mode.value_or("-");
    }
    // Checked apart because the table's states all carry a TTL. Five seconds would be quick over
    // 3600, but with no current TTL there is nothing to compare with, and the answer is
    // missing_state rather than a guess.
    EXPECT_EQ(code_of(required_directive_level(directive(DirectiveOp::set_unlock_ttl, R"({"seconds":5})", "dev-phone"),
                                               wire("per_use", std::nullopt))),
              "missing_state");
}

// Mixes accepted and refused operations on purpose: the audit list at the end must hold the
// accepted ones alone, in the order they ran.
TEST_F(DirectiveOps, SettingsOperationsWriteAndReportTheirState) {
    // Copies the phone's row under the id dev-own, the row whose label set_device_label changes
    // below. The id is replaced inside record_json as well, so that the record and its column
    // agree.
    exec("INSERT INTO devices SELECT 'dev-own', account_id, 'Desk', os, key_kind, dk_pub, akq_pub, akq_alg, aks_pub, "
         "aks_alg, caps, attestation, trust, added_at, revoked_at, replace(record_json, '\"dev-phone\"', "
         "'\"dev-own\"') FROM devices WHERE id='dev-phone'");
    // The report echoes the directive's own text with the plus sign, while the settings row gets
    // the normalised form remember:8h.
    EXPECT_EQ(state_of(DirectiveOp::set_mode, R"({"mode":"remember:+8h"})"), json_of(R"({"mode":"remember:+8h"})"));
    EXPECT_EQ(setting("mode"), R"("remember:8h")");
    // The level table accepts 9000 hours as a strong change. The limit on the hours applies when
    // the setting is written, hence invalid_settings and not invalid_directive.
    EXPECT_EQ(code_of(run(DirectiveOp::set_mode, R"({"mode":"remember:9000h"})")), "invalid_settings");
    EXPECT_EQ(state_of(DirectiveOp::notify, R"({"policy":"always-phone"})"), json_of(R"({"notify":"always-phone"})"));
    EXPECT_EQ(setting("notify"), R"("always-phone")");
    EXPECT_EQ(state_of(DirectiveOp::set_class, R"({"name":"ci","match":{"host":"ci.example"},"exp_s":60})"),
              json_of(R"({"classes":{"ci":{"exp_s":60,"match":{"host":"ci.example"}}}})"));
    // The report is the whole class map after the write. Adding "a" has to keep "ci", so a class
    // is merged by name into the stored map.
    EXPECT_EQ(state_of(DirectiveOp::set_class, R"({"name":"a","match":{"credential":"x/*"},"exp_s":5})"),
              json_of(R"({"classes":{"a":{"exp_s":5,"match":{"credential":"x/*"}},)"
                      R"("ci":{"exp_s":60,"match":{"host":"ci.example"}}}})"));
    // All four are well formed enough to reach the class check: a match on path alone, an empty
    // match, an empty name and a host that isn't text. A path match even gets a level in the table
    // above and is refused here, when it runs.
    for (const char* bad : {R"({"name":"b","match":{"path":"/x"},"exp_s":5})", R"({"name":"b","match":{},"exp_s":5})",
                            R"({"name":"","match":{"host":"h"},"exp_s":5})",
                            R"({"name":"b","match":{"host":7},"exp_s":5})"})
        EXPECT_EQ(code_of(run(DirectiveOp::set_class, bad)), "invalid_approval_class") << bad;
    EXPECT_EQ(state_of(DirectiveOp::set_device_label, R"({"label":"Desk 2"})"), json_of(R"({"label":"Desk 2"})"));
    // A label lands in two places, the device row and the device_label setting, and the setting
    // names the acting phone rather than the device being renamed.
    EXPECT_EQ(text("SELECT label FROM devices WHERE id='dev-own'"), "Desk 2");
    EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='device_label'"), "remote:dev-phone");
    // The JSON parser turns the escape in the raw literal into a real control character, and that
    // is what the label check refuses.
    EXPECT_EQ(code_of(run(DirectiveOp::set_device_label, R"({"label":"a\u0001b"})")), "invalid_device_label");
    EXPECT_EQ(code_of(run(DirectiveOp::set_mode, R"({"mode":7})")), "invalid_directive");

    // Collects the keys in the order the entries were written.
    std::vector<std::string> keys;
    for (const Json& entry : entries("setting_changed")) {
        EXPECT_EQ(entry["by"], "remote:dev-phone");
        keys.push_back(ct::base::json::to_std(entry["key"].get<ct::base::json::String>()));
    }
    // Five accepted writes give five entries, with classes twice for the two set_class calls. The
    // seven refused runs leave none.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "notify", "classes", "classes", "device_label"}));
}

// Each window ends at the earlier of its old end and now plus the new TTL.
TEST_F(DirectiveOps, ALowerUnlockTtlShortensLongerWindowsOnly) {
    const std::int64_t now = clock->now;
    unlock_window("s-long", now + 7200);
    unlock_window("s-short", now + 300);
    // With 600 seconds the long window drops from now + 7200 to now + 600. The short one, at now +
    // 300, already ends sooner and must not be extended.
    EXPECT_EQ(state_of(DirectiveOp::set_unlock_ttl, R"({"seconds":600})"), json_of(R"({"unlock_ttl_s":600})"));
    EXPECT_EQ(setting("unlock:s-long"), std::to_string(now + 600));
    EXPECT_EQ(setting("unlock:s-short"), std::to_string(now + 300));
    EXPECT_EQ(setting("unlock_ttl"), "600");
}

// The steps build on each other: the counts after revoke_all_grants hold because g-1 and g-2 are
// both revoked by then.
TEST_F(DirectiveOps, GrantRevocationsAndQueriesReport) {
    install("g-1");
    install("g-2");
    EXPECT_EQ(state_of(DirectiveOp::revoke_grant, R"({"jti":"g-1"})"), Json::object());
    EXPECT_EQ(text("SELECT json_extract(entry_json,'$.by') FROM remote_audit WHERE "
                   "json_extract(entry_json,'$.op')='grant_revoked'"),
              "remote:dev-phone");
    const Json grants = state_of(DirectiveOp::query_grants, R"({"limit":1})");
    ASSERT_EQ(grants["grants"].size(), 1U);
    // With a limit of one the cursor is the jti g-1, the grant revoked just above, although g-2 is
    // the one still live.
    EXPECT_EQ(grants["next_cursor"], "g-1");
    // grants_n is the number of grants left, not the number this call revoked: g-2 was still live
    // and the answer is 0.
    EXPECT_EQ(state_of(DirectiveOp::revoke_all_grants, "{}"), json_of(R"({"grants_n":0})"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE revoked_at IS NULL"), 0);
    EXPECT_EQ(code_of(run(DirectiveOp::query_grants, R"({"limit":0})")), "invalid_page");

    const Json status = state_of(DirectiveOp::query_status, "{}");
    EXPECT_EQ(status["runtime_budget_s"], 60);
    EXPECT_EQ(status["grants_n"], 0);
    const Json pending = state_of(DirectiveOp::query_pending, "{}");
    EXPECT_EQ(pending, json_of(R"({"pending":[]})"));
    const Json page = state_of(DirectiveOp::query_audit, R"({"since":0,"limit":2})");
    EXPECT_EQ(page["entries"].size(), 2U);
    // The audit cursor is a number, unlike the jti that pages through the grants.
    EXPECT_EQ(page["next_cursor"], 2);
    EXPECT_EQ(page["checkpoint"], "vault_authenticated_metadata");
    EXPECT_EQ(page["history_complete"], true);
    EXPECT_EQ(code_of(run(DirectiveOp::query_audit, R"({"since":0,"limit":0})")), "invalid_page");
}

// Covers everything one lock has to do together: cancel approvals, revoke grants, drop unlock
// windows and raise the epoch.
TEST_F(DirectiveOps, LockCancelsOpenApprovalsAndRaisesTheEpochEachTime) {
    install("g-1");
    std::vector<std::string> open;
    for (const char* session : {"s-1", "s-2", "s-3"}) {
        open.push_back(created(use_input(session)).approval_id);
        // Gives each approval a later time than the one before, as released is compared with this
        // list in order below.
        clock->now += 1;
    }
    const std::string done = created(use_input("s-4")).approval_id;
    // States are set by SQL, which skips the approval flow. An executed approval is past
    // cancelling, whereas the approved one in the next statement can still be cancelled.
    exec("UPDATE pending_approvals SET state='executed' WHERE id=?1", {SqlValue(done)});
    exec("UPDATE pending_approvals SET state='approved', approver='dev-phone' WHERE id=?1", {SqlValue(open[1])});
    unlock_window("s-1", clock->now + 100);
    // Taken after the setup, because the check below counts what the lock alone adds.
    const auto outbox_before = outbox_count();

    const auto outcome = run(DirectiveOp::lock, "{}");
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->state, json_of(R"({"locked":true})"));
    EXPECT_EQ(outcome->released, open);
    for (const std::string& id : open)
        EXPECT_EQ(row_state(id), "cancelled") << id;
    EXPECT_EQ(row_state(done), "executed");
    // No test step wrote an epoch before, and the first lock stores 1.
    EXPECT_EQ(setting("epoch"), "1");
    EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='epoch'"), "remote:dev-phone");
    EXPECT_FALSE(setting("unlock:s-1"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE revoked_at IS NULL"), 0);
    EXPECT_EQ(production->clears, 1);
    EXPECT_EQ(entries("approval_cancelled").size(), 3U);
    EXPECT_EQ(outbox_count(), outbox_before + 3);  // one cancel per approval to the phone

    // With nothing left to cancel the lock still succeeds and raises the epoch from 1 to 2.
    const auto again = run(DirectiveOp::lock, "{}");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->released.empty());
    EXPECT_EQ(setting("epoch"), "2");
    // The largest unsigned 64-bit value has no successor. The lock must fail here, since wrapping
    // to 0 would bring back an epoch already passed.
    exec("UPDATE settings SET value_json='18446744073709551615' WHERE key='epoch'");
    EXPECT_EQ(code_of(run(DirectiveOp::lock, "{}")), "state_unavailable");
}

TEST_F(DirectiveOps, CancellingAnExecutedApprovalChangesNothing) {
    const std::string id = created(use_input()).approval_id;
    exec("UPDATE pending_approvals SET state='executed' WHERE id=?1", {SqlValue(id)});
    // Baselines for the audit chain and the outbox: a refused cancel may add to neither.
    const auto chain = chain_ops().size();
    const auto outbox = outbox_count();
    // The first raw literal ends with the quote that opens the id, and the last begins with the
    // quote that closes it, so the id becomes a JSON string.
    EXPECT_EQ(code_of(run(DirectiveOp::cancel_approval, R"({"approval_id":")" + id + R"("})")), "already_consumed");
    EXPECT_EQ(row_state(id), "executed");
    EXPECT_EQ(chain_ops().size(), chain);
    EXPECT_EQ(outbox_count(), outbox);

    // The counterpart: an approval still waiting is cancelled, and it is reported both in released
    // and in the state.
    const std::string waiting = created(use_input("s-2")).approval_id;
    const auto cancelled = run(DirectiveOp::cancel_approval, R"({"approval_id":")" + waiting + R"("})");
    ASSERT_TRUE(cancelled.ok()) << code_of(cancelled);
    EXPECT_EQ(cancelled->released, std::vector<std::string>{waiting});
    EXPECT_EQ(cancelled->state["cancelled"], ct::base::json::text(waiting));
    EXPECT_EQ(row_state(waiting), "cancelled");
}

TEST_F(DirectiveOps, RevokeDeviceReleasesEveryCancelledApproval) {
    const std::string approved = created(use_input("s-1")).approval_id;
    // An approval already granted by the phone must fall with the phone, so revoking the device
    // has to release it as well as mark the device.
    exec("UPDATE pending_approvals SET state='approved', approver='dev-phone' WHERE id=?1", {SqlValue(approved)});
    const auto outcome = run(DirectiveOp::revoke_device, R"({"device_id":"dev-phone","confirm":"Desk"})");
    ASSERT_TRUE(outcome.ok()) << code_of(outcome);
    EXPECT_EQ(outcome->state, json_of(R"({"revoked":"dev-phone"})"));
    EXPECT_EQ(outcome->released, std::vector<std::string>{approved});
    EXPECT_EQ(code_of(run(DirectiveOp::revoke_device, R"({"device_id":"dev-none"})")), "unpaired_device");
}

}  // namespace
}  // namespace ct::remote::store::testing
