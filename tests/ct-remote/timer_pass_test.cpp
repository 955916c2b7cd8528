// The store's part of the timer pass over a real approvals database: expiry, escalation once
// per approval to the silent approvers, the outbox's expiry, and a pass whose cost does not
// grow with the rows in final states.
#include "ct-remote/approvals/timer_pass.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// Rows are dated relative to this second, so ages and expiries are exact whatever the wall clock
// says.
constexpr std::int64_t kStart = 1'718'000'000;

// Gives the device exactly one capability, which later decides whether it may receive an
// escalation. `fill` selects the software key, so callers pass a different byte per device.
ct::records::DeviceRecord approver(std::string id, std::string_view os, std::string_view cap, std::uint8_t fill) {
    ct::records::DeviceRecord device;
    device.device_id = std::move(id);
    device.label = "device";
    device.os = ct::records::DeviceOs::parse(os);
    device.key_kind = ct::records::KeyKind::parse("software");
    device.dk_pub = device_key_public_jwk(*software_key_of(fill)).value();
    device.caps = {ct::records::DeviceCapability::parse(cap)};
    return device;
}

// The store holds two devices that can approve and one that can only execute, so a test can show
// that recipients are filtered by capability. The pass and the outbound context are given the same
// manual clock.
class RemoteTimer : public StoreTest {
  public:
    RemoteTimer() {
        clock->now = kStart;
        outbound = OutboundContext{"dev-self", "acct-1", clock, software_key_of(0x10)};
        for (const auto& device :
             {approver("dev-mac", "macos", "approve_quick", 0x21), approver("dev-ios", "ios", "approve_strong", 0x22),
              approver("dev-exec", "linux", "execute", 0x23)})
            EXPECT_EQ(code_of(insert_device(store(), device, "acct-1", 1)), "ok");
    }

    void add_row(const std::string& id, std::string_view state, std::int64_t created_at, std::int64_t exp) {
        // The id and expiry go into the request as well as the columns, so the two agree whichever
        // one is read. Digest, nonce and canonical text are fixed fillers that do not follow the
        // change.
        Json request = json_of(kApprovalRequestText);
        request["approval_id"] = ct::base::json::text(id);
        request["exp"] = exp;
        exec(
            "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
            "request_json, session_id, epoch) VALUES (?1, 'use', 'd', 'n', ?2, ?3, ?4, ?5, ?6, 's', 0)",
            {SqlValue(id), SqlValue(kCanonicalRequestText), SqlValue(exp), SqlValue(std::string(state)),
             SqlValue(created_at), SqlValue(compact(request))});
    }

    Status pass(bool& changed) {
        // The callbacks record the ids they get, copied into strings because a view may not
        // outlive the call. The first reports success, so it does not end the pass. Both lists
        // keep growing across the passes of one test.
        StoreTimerParts parts{store(), metadata, outbound,
                              [this](std::string_view id) {
                                  expired.emplace_back(id);
                                  return Status{};
                              },
                              [this](std::string_view id) { forgotten.emplace_back(id); }};
        return run_store_timer_steps(parts, clock->now, changed);
    }
    Status pass() {
        bool changed = false;
        return pass(changed);
    }

    // The outbox as "type to" per envelope, with ":push" for one that carries a push hint.
    std::vector<std::string> outbox() {
        std::vector<std::string> out;
        for (const std::string& text : texts("SELECT envelope_json FROM remote_outbox ORDER BY seq")) {
            const Json envelope = json_of(text);
            std::string line = std::string(*ct::base::json::text_member(envelope, "type")) + " " +
                               std::string(*ct::base::json::text_member(envelope, "to"));
            // A hint without a mode shows as ":?", so it cannot be mistaken for an envelope
            // without a hint.
            if (const Json* push = ct::base::json::find_member(envelope, "push"))
                line.append(":").append(ct::base::json::text_member(*push, "mode").value_or("?"));
            out.push_back(line);
        }
        return out;
    }

    std::shared_ptr<ManualRemoteClock> clock = std::make_shared<ManualRemoteClock>();
    OutboundContext outbound;
    std::vector<std::string> expired;
    std::vector<std::string> forgotten;
};

// Expiry is strict: at kStart, an `exp` of kStart - 1 is past while kStart itself still holds. The
// approved row shows that an answer does not stop expiry, the executed one that a final state
// does. "a-now" has age 0 and is not due for escalation, so `changed` comes from the expiry alone.
TEST_F(RemoteTimer, ARowWhoseRequestExpiredIsClosedAndItsStagedExecutionForgotten) {
    add_row("a-old", "approved", kStart - 100, kStart - 1);
    add_row("a-now", "waiting", kStart, kStart);
    add_row("a-done", "executed", kStart - 100, kStart - 50);
    bool changed = false;
    ASSERT_EQ(code_of(pass(changed)), "ok");
    EXPECT_TRUE(changed);
    EXPECT_EQ(expired, (std::vector<std::string>{"a-old"}));
    EXPECT_EQ(forgotten, (std::vector<std::string>{"a-old"}));
}

TEST_F(RemoteTimer, AWaitingApprovalIsEscalatedOnceToItsSilentApproversAfterTheThreshold) {
    struct Case {
        const char* label;
        std::optional<std::uint64_t> escalate_after;
        std::int64_t age;
        bool escalated;
    };
    const std::vector<Case> cases = {
        {"0 counts as 1: not at once", 0, 0, false},
        {"0 counts as 1: one second later", 0, 1, true},
        {"absent is 30: not at 29", std::nullopt, 29, false},
        {"absent is 30: at 30", std::nullopt, 30, true},
        {"set 5: at 5", 5, 5, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Removes the previous case's threshold and delivery list together; otherwise the first
        // "absent" case would read the 0 left by the case before it.
        exec("DELETE FROM settings");
        exec("DELETE FROM remote_outbox");
        if (c.escalate_after) {
            ASSERT_EQ(code_of(put_setting_u64(store(), "presence.escalate_after_s", *c.escalate_after, "local", 1)),
                      "ok");
        }
        const std::string id = "w-" + std::to_string(n++);
        exec("DELETE FROM pending_approvals");
        // The age comes from backdating the row, not from moving the clock: age 30 gives kStart -
        // 30, which meets the default of 30 because the comparison is inclusive. The expiry lies
        // beyond the second pass at kStart + 100.
        add_row(id, "waiting", kStart - c.age, kStart + 600);
        ASSERT_EQ(code_of(put_setting_texts(store(), "delivery:" + id, {"dev-mac", "dev-ios", "dev-exec", "dev-gone"},
                                            "local", 1)),
                  "ok");
        bool changed = false;
        ASSERT_EQ(code_of(pass(changed)), "ok") << c.label;
        EXPECT_EQ(changed, c.escalated) << c.label;
        // The outer optional must be filled because the row exists; the inner one is the
        // escalation time, empty until the row is escalated.
        const auto at = read_escalated_at(store(), id);
        ASSERT_TRUE(at.ok() && at->has_value());
        EXPECT_EQ(at->value(), c.escalated ? std::optional<std::int64_t>(kStart) : std::nullopt) << c.label;
        // The order is not that of the delivery list, which names dev-mac first.
        const std::vector<std::string> sent =
            c.escalated ? std::vector<std::string>{"approval_escalate dev-ios:banner", "approval_escalate dev-mac"}
                        : std::vector<std::string>{};
        EXPECT_EQ(outbox(), sent) << c.label << ": the executor and the unknown device get nothing";
        if (c.escalated) {
            // 100 seconds is past each threshold in the table, so age alone would escalate again.
            // The clock is set back afterwards because the next case dates its row from kStart.
            clock->now += 100;
            changed = false;
            ASSERT_EQ(code_of(pass(changed)), "ok");
            EXPECT_FALSE(changed) << "never a second escalation";
            EXPECT_EQ(outbox().size(), 2u);
            clock->now -= 100;
        }
    }
}

TEST_F(RemoteTimer, AnApprovalWithoutSilentRecipientsIsMarkedEscalatedWithoutEnvelopes) {
    // Both rows are past the default of 30 seconds. The first has no delivery setting at all, the
    // second an empty list.
    add_row("w-1", "waiting", kStart - 60, kStart + 600);
    add_row("w-2", "waiting", kStart - 60, kStart + 600);
    ASSERT_EQ(code_of(put_setting_texts(store(), "delivery:w-2", {}, "local", 1)), "ok");
    ASSERT_EQ(code_of(pass()), "ok");
    // group_concat skips NULL, so an unmarked row would leave one time here instead of two.
    EXPECT_EQ(text("SELECT group_concat(escalated_at) FROM pending_approvals"),
              std::to_string(kStart) + "," + std::to_string(kStart));
    EXPECT_TRUE(outbox().empty());
}

TEST_F(RemoteTimer, OutboxEnvelopesLeaveOnceTheirExpiryIsPast) {
    // The envelope texts are not JSON, so the step has to go by the `exp` column. An expiry equal
    // to the clock is kept, as for approvals.
    exec("INSERT INTO remote_outbox (envelope_json, exp) VALUES ('past', ?1), ('now', ?2), ('later', ?3)",
         {SqlValue(kStart - 1), SqlValue(kStart), SqlValue(kStart + 1)});
    ASSERT_EQ(code_of(pass()), "ok");
    EXPECT_EQ(texts("SELECT envelope_json FROM remote_outbox ORDER BY seq"),
              (std::vector<std::string>{"now", "later"}));
}

TEST_F(RemoteTimer, APassReadsOnlyTheRowsStillInPlay) {
    Json request = json_of(kApprovalRequestText);
    // Makes 100000 rows in the three final states in turn, all with `exp` 1: a pass that chose by
    // expiry without the state would load every one.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
        "request_json, session_id, epoch) SELECT 'f-' || i, 'use', 'd', 'n', ?1, 1, "
        "CASE i % 3 WHEN 0 THEN 'executed' WHEN 1 THEN 'denied' ELSE 'expired' END, i, ?2, 's', 0 FROM n",
        {SqlValue(kCanonicalRequestText), SqlValue(compact(request))});
    for (int i = 0; i < 10; ++i)
        add_row("w-" + std::to_string(i), "waiting", kStart, kStart + 600);
    // Read after the inserts, so the difference counts the pass alone: one load per waiting row.
    const std::uint64_t before = pending_approval_loads_for_tests();
    ASSERT_EQ(code_of(pass()), "ok");
    EXPECT_EQ(pending_approval_loads_for_tests() - before, 10u);
    EXPECT_TRUE(expired.empty());
}

TEST_F(RemoteTimer, AStoreThatFailsInsideThePassEndsItWithStateUnavailable) {
    // The row is neither expired nor due for escalation, so the error comes from the missing
    // outbox table and not from the row.
    add_row("w-1", "waiting", kStart, kStart + 600);
    exec("DROP TABLE remote_outbox");
    EXPECT_EQ(code_of(pass()), "state_unavailable");
}

}  // namespace
}  // namespace ct::remote::store::testing
