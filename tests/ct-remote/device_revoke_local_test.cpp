// Revoking a paired device on this device: its row, the grants it issued with their
// tombstones, the approvals it allowed that were not used, the audit entry and the list of
// cancelled approvals, all inside the caller's transaction.
#include "ct-remote/directives/device_revoke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-remote/grants/grant_verify.hpp"
#include "grant_fixture.hpp"
#include "directive_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;

// Runs the local revocation inside a transaction that the test owns, with two paired devices:
// "dev-phone" is revoked and "dev-tab" shows what must stay untouched.
class DeviceRevokeLocal : public DirectiveTest {
  protected:
    // Member initialisers run after the base class is built, so pair can already use the runtime
    // and database set up there.
    ct::test::PairingTestDevice& phone = pair("dev-phone");
    ct::test::PairingTestDevice& tablet = pair("dev-tab");

    void install_from(ct::test::PairingTestDevice& device, std::string jti) {
        // The jti is set before signing because the signature covers the grant; changing it
        // afterwards would make the install fail.
        ct::records::Grant grant = phone_grant(device.id());
        grant.jti = std::move(jti);
        auto state = runtime->lock_remote_state();
        ASSERT_EQ(code_of(install_inbound_grant(*runtime, *state, device.sign_grant(std::move(grant), ApprovalLevel::quick),
                                                device.record(), ApprovalLevel::quick)),
                  "ok");
    }
    // A pending approval of this device in `state`, decided by `approver` (none: undecided).
    std::string approval(std::string session, std::string state, std::optional<std::string> approver) {
        const auto request = created(use_input(std::move(session)));
        // The state is written straight into the row, so an approval can be put in states such as
        // "executed" without running the whole flow that leads there.
        exec("UPDATE pending_approvals SET state=?1, approver=?2 WHERE id=?3",
             {SqlValue(state), approver ? SqlValue(*approver) : SqlValue(nullptr), SqlValue(request.approval_id)});
        // Each approval gets its own creation second, which gives the list of cancelled approvals
        // a definite order to compare against.
        clock->now += 1;
        return request.approval_id;
    }
    ct::base::Result<std::vector<std::string>> revoke(std::string_view id, std::string_view by = "local") {
        return in_transaction([&](StateGuard& state) { return revoke_device_locally(*runtime, state, id, by); });
    }
};

TEST_F(DeviceRevokeLocal, TwiceKeepsTheFirstTimesAndWritesTwoEntries) {
    install_from(phone, "g-live");
    install_from(phone, "g-old");
    install_from(tablet, "g-tab");
    // Makes "g-old" a grant that was revoked earlier, with its tombstone, so the test can show
    // that the time 5 is not overwritten.
    exec("UPDATE grants SET revoked_at=5 WHERE jti='g-old'");
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES ('g-old', 5)");
    const std::string earlier = approval("s-1", "cancelled", "dev-tab");
    const std::string approved = approval("s-2", "approved", "dev-phone");
    const std::string waiting = approval("s-3", "waiting", std::nullopt);
    const std::string unused = approval("s-4", "approved_unused", "dev-phone");
    const std::string by_tablet = approval("s-5", "approved", "dev-tab");
    const std::string executed = approval("s-6", "executed", "dev-phone");

    const std::int64_t first = clock->now;
    const auto cancelled = revoke("dev-phone", "remote:dev-tab");
    ASSERT_TRUE(cancelled.ok()) << code_of(cancelled);
    // The list holds each cancelled approval whose approver is recorded, in order of creation.
    // "earlier" was already cancelled, by "dev-tab", and is still listed; the waiting, the
    // executed and the tablet's approval are not.
    EXPECT_EQ(*cancelled, (std::vector<std::string>{earlier, approved, unused}));
    EXPECT_EQ(text("SELECT trust || ' ' || revoked_at FROM devices WHERE id='dev-phone'"),
              "revoked " + std::to_string(first));
    EXPECT_EQ(text("SELECT trust FROM devices WHERE id='dev-tab'"), "verified_sas");
    EXPECT_EQ(row_state(waiting), "waiting");
    EXPECT_EQ(row_state(by_tablet), "approved");
    EXPECT_EQ(row_state(executed), "executed");
    EXPECT_EQ(number("SELECT resolved_at FROM pending_approvals WHERE id=?1", {SqlValue(approved)}), first);
    const struct {
        const char* jti;
        std::int64_t grant_revoked_at;  // -1: not revoked
        std::int64_t tombstone;         // -1: none
    } grants[] = {{"g-live", first, first}, {"g-old", 5, 5}, {"g-tab", -1, -1}};
    auto check_grants = [&] {
        for (const auto& g : grants) {
            const SqlValue jti{std::string(g.jti)};
            EXPECT_EQ(number("SELECT COALESCE(revoked_at, -1) FROM grants WHERE jti=?1", {jti}), g.grant_revoked_at)
                << g.jti;
            // The inner select gives null when there is no row, so the outer COALESCE turns a
            // missing tombstone into -1. A COALESCE inside it would return no row at all.
            EXPECT_EQ(number("SELECT COALESCE((SELECT revoked_at FROM revoked_jti WHERE jti=?1), -1)", {jti}),
                      g.tombstone)
                << g.jti;
        }
    };
    check_grants();

    // Moves time on so that a second revocation writing its own time would show as first + 100.
    clock->now += 100;
    const auto again = revoke("dev-phone", "local");
    ASSERT_TRUE(again.ok()) << code_of(again);
    // The repeat returns the same three ids though it cancels nothing new, so a caller can send
    // out the result again after an interruption.
    EXPECT_EQ(*again, (std::vector<std::string>{earlier, approved, unused}));
    EXPECT_EQ(number("SELECT revoked_at FROM devices WHERE id='dev-phone'"), first);
    check_grants();
    const auto revoked = entries("device_revoked");
    ASSERT_EQ(revoked.size(), 2U);
    EXPECT_EQ(revoked[0]["device_id"], "dev-phone");
    EXPECT_EQ(revoked[0]["by"], "remote:dev-tab");
    EXPECT_EQ(revoked[1]["by"], "local");
}

TEST_F(DeviceRevokeLocal, ADeviceOutsideTheAccountIsUnpairedAndNothingIsWritten) {
    // This row exists, but under another account; it must be answered exactly like "dev-none",
    // which has no row.
    ASSERT_EQ(code_of(insert_device(store(), device("dev-other"), "acct-2", 1)), "ok");
    const auto chain = chain_ops().size();
    for (std::string_view id : {"dev-none", "dev-other"}) {
        EXPECT_EQ(code_of(revoke(id)), "unpaired_device") << id;
    }
    EXPECT_EQ(text("SELECT trust FROM devices WHERE id='dev-other'"), "verified_sas");
    EXPECT_EQ(chain_ops().size(), chain);
}

TEST_F(DeviceRevokeLocal, ACallerRollbackLeavesNoHalfRevocation) {
    install_from(phone, "g-1");
    const std::string approved = approval("s-1", "approved", "dev-phone");
    const auto chain = chain_ops().size();
    {
        // The lock is declared before the transaction and so is released after it: the rollback at
        // the closing brace still runs under the lock. No commit is called, which is what undoes
        // the writes.
        auto state = runtime->lock_remote_state();
        auto tx = begin_state_transaction(sqlite->db(), sqlite->metadata());
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(revoke_device_locally(*runtime, *state, "dev-phone", "local").ok());
    }
    EXPECT_EQ(text("SELECT trust FROM devices WHERE id='dev-phone'"), "verified_sas");
    EXPECT_EQ(number("SELECT revoked_at IS NULL FROM grants WHERE jti='g-1'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM revoked_jti"), 0);
    EXPECT_EQ(row_state(approved), "approved");
    // The audit entry belongs to the same transaction, so the chain has to shrink back to its old
    // length with the rest.
    EXPECT_EQ(chain_ops().size(), chain);
}

}  // namespace
}  // namespace ct::remote::store::testing
