// Directives from a paired device applied on a real runtime: the sender's signature and its
// level, the checks before the transaction, the one transaction that records the directive,
// the refusals that leave no trace, and the directives this device issues to itself.
#include "ct-remote/directives/application.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/canonical_request.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "directive_fixture.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::Directive;
using ct::records::DirectiveOp;

// Applies directives from three senders to one runtime. The phone and the tablet hold quick and
// strong keys, the watch a quick key alone, which is what the cases about levels turn on.
class DirectiveApply : public DirectiveTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");
    ct::test::PairingTestDevice& watch = pair("dev-watch", {.quick = true, .strong = false});
    ct::test::PairingTestDevice& tablet = pair("dev-tab");

    // A stored mode is a precondition for applying a directive: without it the answer is
    // "missing_state", as ChecksBeforeTheTransaction shows.
    DirectiveApply() { set_mode("per_use"); }

    // The issuer is set to the signing device before signing. Tests that need a mismatch change
    // the directive afterwards or apply it with another sender.
    Directive signed_by(ct::test::PairingTestDevice& device, DirectiveOp op, const std::string& args,
                        ApprovalLevel level = ApprovalLevel::strong) {
        return device.sign_directive(directive(op, args, device.id()), level);
    }
    // Without a level, apply_directive works it out from the signature's algorithm and the
    // sender's keys. With a level, the signature has to verify with the key of that level.
    ct::base::Result<ct::records::DirectiveResult> apply(const Directive& d, ct::test::PairingTestDevice& sender,
                                                         std::optional<ApprovalLevel> level = std::nullopt) {
        return locked([&](StateGuard& state) { return apply_directive(*runtime, state, d, sender.record(), level); });
    }
    std::string code(const Directive& d, ct::test::PairingTestDevice& sender,
                     std::optional<ApprovalLevel> level = std::nullopt) {
        return code_of(apply(d, sender, level));
    }
    std::int64_t directive_rows() { return number("SELECT COUNT(*) FROM directives"); }
    std::int64_t nonce_rows() { return number("SELECT COUNT(*) FROM nonces"); }
};

TEST_F(DirectiveApply, ADirectiveIsAppliedOnceWithItsNonceRowAndEntry) {
    // The extra "note" shows the difference between what is recorded and what is applied:
    // args_json keeps it, while the resulting state holds the mode alone.
    const Directive d = signed_by(phone, DirectiveOp::set_mode, R"({"mode":"per_credential","note":"kept"})");
    const auto applied = apply(d, phone);
    ASSERT_TRUE(applied.ok()) << code_of(applied);
    EXPECT_EQ(applied->id, d.id);
    EXPECT_TRUE(applied->ok);
    EXPECT_FALSE(applied->error);
    EXPECT_EQ(applied->state.value, json_of(R"({"mode":"per_credential"})"));

    // The digest is taken over the canonical JSON of the signed directive. The same value has to
    // appear in the nonce row and in the audit entry, which ties the two records to one directive.
    const std::string hash = ct::records::sha256_hex(ct::records::canonical_json_bytes(d).value());
    EXPECT_EQ(text("SELECT iss || ' ' || op || ' ' || args_json || ' ' || applied_at || ' ' || ok || ' ' || "
                   "(error IS NULL) FROM directives WHERE id=?1",
                   {SqlValue(d.id)}),
              "dev-phone set_mode {\"mode\":\"per_credential\",\"note\":\"kept\"} " + std::to_string(clock->now.load()) +
                  " 1 1");
    EXPECT_EQ(text("SELECT digest || ' ' || used_at || ' ' || exp FROM nonces WHERE nonce=?1", {SqlValue(d.nonce)}),
              hash + " " + std::to_string(clock->now.load()) + " " + std::to_string(d.exp));
    const auto entry = last_entry("directive_applied");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["id"], ct::base::json::text(d.id));
    EXPECT_EQ((*entry)["iss"], "dev-phone");
    EXPECT_EQ((*entry)["directive_op"], "set_mode");
    EXPECT_EQ((*entry)["ok"], true);
    EXPECT_EQ((*entry)["directive_hash"], ct::base::json::text(hash));
    EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='mode'"), "remote:dev-phone");
    EXPECT_EQ(number("SELECT COUNT(*) FROM directory_commits"), 1);

    const auto chain = chain_ops().size();
    // A replay is refused without a trace: neither the chain nor the directives table grows.
    EXPECT_EQ(code(d, phone), "replay");
    EXPECT_EQ(chain_ops().size(), chain);
    EXPECT_EQ(directive_rows(), 1);
    // Another directive under an applied id is refused at its row.
    Directive reused = directive(DirectiveOp::query_pending, "{}", "dev-phone");
    // The id is reused but the nonce is not, so this directive passes the replay check and fails
    // at the insert of its row. The single nonce row afterwards shows that its own nonce was
    // rolled back.
    reused.id = d.id;
    EXPECT_EQ(code(phone.sign_directive(reused, ApprovalLevel::quick), phone), "state_unavailable");
    EXPECT_EQ(nonce_rows(), 1);
}

TEST_F(DirectiveApply, TheSignatureDecidesTheLevel) {
    // Directives are built by a function, so each is made and signed when its case runs. The cases
    // without a level let the signature decide; those with one check that the given level is held
    // to.
    const struct {
        const char* name;
        std::function<Directive()> make;
        ct::test::PairingTestDevice* sender;
        std::optional<ApprovalLevel> level;
        const char* code;
    } cases[] = {
        {"strong key, strong op", [&] { return signed_by(phone, DirectiveOp::set_device_label, R"({"label":"X"})"); },
         &phone, std::nullopt, "unpaired_device"},  // the level passed; the own row is missing
        {"quick-only sender, quick op",
         [&] { return signed_by(watch, DirectiveOp::notify, R"({"policy":"both"})", ApprovalLevel::quick); }, &watch,
         std::nullopt, "ok"},
        {"quick-only sender, strong op",
         [&] { return signed_by(watch, DirectiveOp::set_device_label, R"({"label":"X"})", ApprovalLevel::quick); },
         &watch, std::nullopt, "insufficient_level"},
        {"quick key on a strong op",
         [&] { return signed_by(phone, DirectiveOp::set_unlock_ttl, R"({"seconds":86400})", ApprovalLevel::quick); },
         &phone, std::nullopt, "insufficient_level"},
        {"algorithm of neither key",
         [&] {
             Directive d = signed_by(phone, DirectiveOp::lock, "{}");
             // Changed after signing to an algorithm that neither of the phone's keys uses. The
             // answer names the algorithm, so it is judged before the signature is verified.
             d.iss_alg = ct::records::SignatureAlgorithm::RS256;
             return d;
         },
         &phone, std::nullopt, "unsupported_algorithm"},
        {"strong algorithm, bad signature",
         [&] {
             Directive d = signed_by(phone, DirectiveOp::lock, "{}");
             // Swaps one character for another of the alphabet, so the text still decodes and the
             // refusal comes from verification. The choice between A and B makes sure that it
             // really changes.
             d.sig[10] = d.sig[10] == 'A' ? 'B' : 'A';
             return d;
         },
         &phone, std::nullopt, "invalid_signature"},
        {"signed by another device",
         [&] {
             Directive d = signed_by(tablet, DirectiveOp::lock, "{}");
             // Renaming the issuer gets the directive past the sender check; the tablet's
             // signature then fails against the phone's key.
             d.iss = "dev-phone";
             return d;
         },
         &phone, std::nullopt, "invalid_signature"},
        {"given strong, quick-only sender",
         [&] { return signed_by(watch, DirectiveOp::lock, "{}", ApprovalLevel::quick); }, &watch,
         ApprovalLevel::strong, "unsupported_authority"},
        {"given quick, signed strong",
         [&] { return signed_by(phone, DirectiveOp::lock, "{}", ApprovalLevel::strong); }, &phone,
         ApprovalLevel::quick, "invalid_signature"},
        {"given quick, sig not base64url",
         [&] {
             Directive d = signed_by(phone, DirectiveOp::lock, "{}", ApprovalLevel::quick);
             // The star is outside the base64url alphabet, so decoding fails before there is a
             // signature to verify.
             d.sig = "not*base64";
             return d;
         },
         &phone, ApprovalLevel::quick, "invalid_encoding"},
        {"given quick, algorithm differs",
         [&] {
             Directive d = signed_by(phone, DirectiveOp::lock, "{}", ApprovalLevel::quick);
             d.iss_alg = ct::records::SignatureAlgorithm::RS256;
             return d;
         },
         &phone, ApprovalLevel::quick, "unsupported_algorithm"},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, as the one that succeeds adds a row which the later cases
        // must not be blamed for.
        const auto rows = directive_rows();
        const std::string got = code(c.make(), *c.sender, c.level);
        EXPECT_EQ(got, c.code) << c.name;
        EXPECT_EQ(directive_rows(), rows + (got == "ok" ? 1 : 0)) << c.name;
    }
}

TEST_F(DirectiveApply, ChecksBeforeTheTransactionLeaveNoTrace) {
    const auto chain = chain_ops().size();
    Directive org = directive(DirectiveOp::lock, "{}", "dev-phone");
    // Set before signing, so the signature is valid and the issuer kind is the one reason left for
    // the refusal.
    org.iss_kind = ct::records::ApproverKind::parse("org");
    EXPECT_EQ(code(phone.sign_directive(org, ApprovalLevel::strong), phone), "unsupported_authority");
    // Signed correctly by the phone but handed over as if the tablet had sent it.
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::lock, "{}"), tablet), "wrong_sender");
    EXPECT_EQ(code(phone.sign_directive(directive(DirectiveOp::lock, "{}", "dev-phone", "dev-tab"),
                                        ApprovalLevel::strong),
                   phone),
              "wrong_recipient");
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::set_mode, R"({"mode":"all"})"), phone), "invalid_directive");
    // The member is named "approval" instead of "approval_id". Arguments of the wrong shape are
    // refused as an invalid directive, before the operation runs.
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::cancel_approval, R"({"approval":"a"})"), phone), "invalid_directive");
    // Removes what the constructor stored, to show that a missing setting stops even a plain
    // query. It is put back below before the directive that should pass.
    exec("DELETE FROM settings WHERE key='mode'");
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::query_pending, "{}"), phone), "missing_state");
    EXPECT_EQ(chain_ops().size(), chain);
    EXPECT_EQ(nonce_rows(), 0);
    set_mode("per_use");
    // The recipient "*" is accepted by this device, unlike "dev-tab" above.
    EXPECT_EQ(code(phone.sign_directive(directive(DirectiveOp::query_pending, "{}", "dev-phone", "*"),
                                        ApprovalLevel::quick),
                   phone),
              "ok");
}

TEST_F(DirectiveApply, ExpiryIsJudgedAfterTheNonceWhichStaysUnspent) {
    Directive late = directive(DirectiveOp::query_pending, "{}", "dev-phone");
    // One second past its end. exp is changed before signing, so the signature stays valid and
    // expiry is what decides.
    late.exp = clock->now - 1;
    late = phone.sign_directive(late, ApprovalLevel::quick);
    EXPECT_EQ(code(late, phone), "expired");
    EXPECT_EQ(nonce_rows(), 0);
    EXPECT_EQ(directive_rows(), 0);
    EXPECT_EQ(code(late, phone), "expired");  // judged afresh, not a replay
    // With the clock set back by one, now equals exp. The same directive passes this time, which
    // it could not if the first refusal had spent its nonce.
    clock->now -= 1;
    EXPECT_EQ(code(late, phone), "ok");  // exp equal to now passes
    EXPECT_EQ(code(late, phone), "replay");
}

TEST_F(DirectiveApply, AFailingOperationRollsBackNonceRowAndSettings) {
    const auto chain = chain_ops().size();
    // This mode has a valid form, so it gets past the argument check and is refused by the
    // operation itself. "all" in the test above fails earlier, as "invalid_directive".
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::set_mode, R"({"mode":"remember:9000h"})"), phone), "invalid_settings");
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::cancel_approval, R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4"})"),
                   phone),
              "not_waiting");
    // An approval id of another form is refused with the directive, before any operation runs.
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::cancel_approval, R"({"approval_id":"none"})"), phone),
              "invalid_directive");
    // Both failures above came from inside the transaction, after the nonce was checked, so empty
    // tables show the rollback and not an early exit.
    EXPECT_EQ(nonce_rows(), 0);
    EXPECT_EQ(directive_rows(), 0);
    EXPECT_EQ(chain_ops().size(), chain);
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='mode'"), R"("per_use")");
}

TEST_F(DirectiveApply, CancellingAnExecutedApprovalLeavesEvenTheNonce) {
    const std::string id = created(use_input()).approval_id;
    exec("UPDATE pending_approvals SET state='executed' WHERE id=?1", {SqlValue(id)});
    const auto chain = chain_ops().size();
    // Both counts are taken after the approval is created, so whatever the setup itself wrote is
    // not mistaken for a trace of the directive.
    const auto nonces = nonce_rows();
    const Directive d =
        signed_by(phone, DirectiveOp::cancel_approval, R"({"approval_id":")" + id + R"("})", ApprovalLevel::quick);
    EXPECT_EQ(code(d, phone), "already_consumed");
    EXPECT_EQ(row_state(id), "executed");
    EXPECT_EQ(nonce_rows(), nonces);
    EXPECT_EQ(directive_rows(), 0);
    EXPECT_EQ(chain_ops().size(), chain);
}

TEST_F(DirectiveApply, RevokeDeviceNeedsThisDevicesLabelExactly) {
    // The label of this device is "Desk". The four arguments leave the confirmation out, give a
    // number, differ in case and add a blank: nothing is converted, folded or trimmed before the
    // comparison.
    for (const char* args : {R"({"device_id":"dev-tab"})", R"({"device_id":"dev-tab","confirm":7})",
                             R"({"device_id":"dev-tab","confirm":"desk"})", R"({"device_id":"dev-tab","confirm":"Desk "})"})
        EXPECT_EQ(code(signed_by(phone, DirectiveOp::revoke_device, args), phone), "secondary_confirmation_required")
            << args;
    EXPECT_EQ(text("SELECT trust FROM devices WHERE id='dev-tab'"), "verified_sas");
    const auto applied = apply(signed_by(phone, DirectiveOp::revoke_device, R"({"device_id":"dev-tab","confirm":"Desk"})"),
                               phone);
    ASSERT_TRUE(applied.ok()) << code_of(applied);
    EXPECT_EQ(applied->state.value, json_of(R"({"revoked":"dev-tab"})"));
    EXPECT_EQ(text("SELECT trust FROM devices WHERE id='dev-tab'"), "revoked");
    EXPECT_EQ(last_entry("device_revoked")->at("by"), "remote:dev-phone");
    // After the label changes, the old "Desk" must no longer confirm. The label in force counts,
    // and one with a letter outside ASCII has to match as well.
    ASSERT_EQ(code_of(put_setting_text(store(), "device_label", "Büro", "test", 1)), "ok");
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::revoke_device, R"({"device_id":"dev-watch","confirm":"Desk"})"), phone),
              "secondary_confirmation_required");
    EXPECT_EQ(code(signed_by(phone, DirectiveOp::revoke_device, R"({"device_id":"dev-watch","confirm":"Büro"})"), phone),
              "ok");
}

TEST_F(DirectiveApply, LockCancelsOpenApprovalsAndWakesTheirWaitersAfterTheCommit) {
    // Gives the lock a live grant to revoke; without one, the count of unrevoked grants would be 0
    // from the start and prove nothing.
    ct::records::Grant grant = phone_grant(phone.id());
    {
        auto state = runtime->lock_remote_state();
        ASSERT_EQ(code_of(install_inbound_grant(*runtime, *state, phone.sign_grant(grant, ApprovalLevel::quick),
                                                phone.record(), ApprovalLevel::quick)),
                  "ok");
    }
    std::vector<std::string> open;
    for (const char* session : {"s-1", "s-2", "s-3"}) {
        open.push_back(created(use_input(session)).approval_id);
        clock->now += 1;
    }
    std::vector<std::string> seen_at_wake;
    // The waiter reads the rows at the moment it is woken. A wake before the approvals were
    // cancelled would record "waiting" here, and the final state alone would not show that.
    runtime->add_waiter([&] {
        for (const std::string& id : open)
            seen_at_wake.push_back(row_state(id).value_or("?"));
    });
    const auto applied = apply(signed_by(phone, DirectiveOp::lock, "{}", ApprovalLevel::quick), phone);
    ASSERT_TRUE(applied.ok()) << code_of(applied);
    EXPECT_EQ(applied->state.value, json_of(R"({"locked":true})"));
    EXPECT_EQ(seen_at_wake, (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants WHERE revoked_at IS NULL"), 0);
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='epoch'"), "1");
    // A second lock finds no open approval and no live grant, yet it succeeds and raises the epoch
    // again, from 1 to 2.
    ASSERT_TRUE(apply(signed_by(phone, DirectiveOp::lock, "{}", ApprovalLevel::quick), phone).ok());
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='epoch'"), "2");
}

TEST_F(DirectiveApply, AStatusQuerySpendsItsNonceAndIsRecorded) {
    const Directive d = signed_by(phone, DirectiveOp::query_status, "{}", ApprovalLevel::quick);
    const auto applied = apply(d, phone);
    ASSERT_TRUE(applied.ok()) << code_of(applied);
    EXPECT_EQ(applied->state.value["device_id"], "dev-own");
    EXPECT_EQ(applied->state.value["runtime_budget_s"], 60);
    EXPECT_EQ(applied->state.value["mode"], "per_use");
    // A query changes no setting but is treated like any other directive: it gets a row, spends
    // its nonce and is audited, so it cannot be replayed either.
    EXPECT_EQ(text("SELECT op FROM directives WHERE id=?1", {SqlValue(d.id)}), "query_status");
    EXPECT_EQ(nonce_rows(), 1);
    EXPECT_EQ(last_entry("directive_applied")->at("directive_op"), "query_status");
}

TEST_F(DirectiveApply, LocalDirectivesAuditTheirRefusalAndWake) {
    // The issuer is looked up among the paired devices even when it is this device, so it needs a
    // row of its own. "dev-gone" at the end shows the answer without one.
    ct::test::PairingTestDevice& self = pair("dev-own");
    const int woken_before = woken;
    Directive d = self.sign_directive(directive(DirectiveOp::notify, R"({"policy":"both"})", "dev-own"),
                                      ApprovalLevel::quick);
    const auto applied = apply_local_directive(*runtime, d, ApprovalLevel::quick);
    ASSERT_TRUE(applied.ok()) << code_of(applied);
    EXPECT_EQ(applied->state.value, json_of(R"({"notify":"both"})"));
    EXPECT_EQ(woken, woken_before + 1);

    Directive elsewhere = self.sign_directive(directive(DirectiveOp::lock, "{}", "dev-own", "dev-tab"),
                                              ApprovalLevel::quick);
    EXPECT_EQ(code_of(apply_local_directive(*runtime, elsewhere, ApprovalLevel::quick)), "wrong_recipient");
    // A refused local directive wakes the waiters too, unlike a refused revocation by the owner,
    // so a count of wakes says nothing about success here.
    EXPECT_EQ(woken, woken_before + 2);
    // The refusal is audited with the directive's id, issuer and operation, while directives
    // applied for a remote sender leave no entry when refused.
    auto rejected = last_entry("directive_rejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["id"], ct::base::json::text(elsewhere.id));
    EXPECT_EQ((*rejected)["iss"], "dev-own");
    EXPECT_EQ((*rejected)["directive_op"], "lock");
    EXPECT_EQ((*rejected)["reason"], "wrong_recipient");
    EXPECT_EQ((*rejected)["ok"], false);

    // Left unsigned: the issuer is looked up first, so the missing signature is never reached.
    Directive stranger = directive(DirectiveOp::lock, "{}", "dev-gone");
    EXPECT_EQ(code_of(apply_local_directive(*runtime, stranger, ApprovalLevel::quick)), "unpaired_device");
    EXPECT_EQ(last_entry("directive_rejected")->at("reason"), "unpaired_device");
    // The one row is the notify directive; the two refusals are found in the audit and not in this
    // table.
    EXPECT_EQ(number("SELECT COUNT(*) FROM directives"), 1);
}

}  // namespace
}  // namespace ct::remote::store::testing
