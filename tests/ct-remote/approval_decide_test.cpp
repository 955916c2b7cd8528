// Devices' signed decisions on pending approvals over a real runtime and approvals database:
// the checks before anything is written, the one transaction that settles a row, and what it
// leaves in the chain, the outbox and the staged executions.
#include "ct-remote/approvals/decide.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalDecision;
using ct::records::ApprovalLevel;
using ct::records::ApprovalRequest;
using ct::records::Decision;

// Fixture for the decide step. A test creates a request, has a device sign a decision with
// decision_for, and passes it to apply, which answers "ok" or a refusal code. What the decision
// left behind is then read from the database, the chain and the staged maps. No execution is
// scheduled here, so an approved row stays approved.
class ApprovalDecide : public EngineTest {
  protected:
    // Initialised after the EngineTest base is built and before the test body runs, so the phone
    // is already paired when a request is created. Outbox counts below depend on it: with no other
    // device paired, one withdrawal message is queued.
    ct::test::PairingTestDevice& phone = pair("dev-phone");


    // Holds the remote-state lock for the length of one decision and releases it on return, so the
    // checks that follow can take it again. A failed lock comes back as its code, in the same form
    // as a refusal.
    std::string apply(const ApprovalDecision& decision, const ct::test::PairingTestDevice& sender) {
        auto state = runtime->lock_remote_state();
        if (!state)
            return code_of(state);
        // The two times differ by 2 seconds on purpose; the chain entry must report exactly that
        // as relay_clock_skew_s.
        return code_of(apply_remote_decision(*runtime, *state, sender.record(), decision, clock->now - 2, clock->now));
    }
};

TEST_F(ApprovalDecide, AnAllowSettlesTheRowInOneTransaction) {
    const ApprovalRequest request = created(use_input());
    // The gap between creation and decision: 4 seconds here become approval_latency_ms 4000 in the
    // chain entry, and resolved_at must equal this later time.
    clock->now += 4;
    const auto decision = decision_for(phone, request);
    // Counted after creation, so messages queued for the new request do not blur the one that the
    // decision adds.
    const std::int64_t outbox_before = outbox_count();
    EXPECT_EQ(apply(decision, phone), "ok");

    EXPECT_EQ(row_state(request.approval_id), "approved");
    EXPECT_EQ(text("SELECT approver FROM pending_approvals"), "dev-phone");
    EXPECT_EQ(text("SELECT level FROM pending_approvals"), "quick");
    EXPECT_EQ(text("SELECT scope_json FROM pending_approvals"), R"({"level":"credential","mode":"per_use","until":0})");
    // The row keeps the canonical text of the signed decision, and decision_hash in the chain is
    // the SHA-256 of that same text, so the two can be matched later.
    EXPECT_EQ(text("SELECT decision_json FROM pending_approvals"),
              ct::records::decision_canonical_text(decision).value());
    EXPECT_EQ(number("SELECT resolved_at FROM pending_approvals"), clock->now);
    EXPECT_EQ(number("SELECT COUNT(*) FROM nonces WHERE nonce=?1", {SqlValue(request.nonce)}), 1);

    const auto accepted = last_entry("remote_approval_accepted");
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)["approval_id"], ct::base::json::text(request.approval_id));
    EXPECT_EQ((*accepted)["digest"], ct::base::json::text(request.digest));
    EXPECT_EQ((*accepted)["approver_device"], "dev-phone");
    EXPECT_EQ((*accepted)["decision"], "allow");
    EXPECT_EQ((*accepted)["decision_hash"],
              ct::base::json::text(ct::records::sha256_hex(ct::records::decision_canonical_text(decision).value())));
    EXPECT_EQ((*accepted)["approval_level"], "quick");
    EXPECT_EQ((*accepted)["approval_latency_ms"], 4000);
    EXPECT_EQ((*accepted)["approval_path"], "remote");
    EXPECT_EQ((*accepted)["unattended_t2"], false);
    EXPECT_EQ((*accepted)["relay_clock_skew_s"], 2);
    EXPECT_EQ((*accepted)["state"], "approved");

    EXPECT_EQ(outbox_count(), outbox_before + 1);
    EXPECT_EQ(text("SELECT json_extract(envelope_json,'$.type') FROM remote_outbox ORDER BY seq DESC LIMIT 1"),
              "approval_cancel");
    EXPECT_TRUE(staged(request.approval_id));  // the execution task takes it
}

// Each row breaks one honest decision and names the code it must give. Refusal must leave no
// trace: the request still waits, and the chain, the outbox and the nonces are unchanged.
TEST_F(ApprovalDecide, RefusedDecisionsTable) {
    struct Case {
        const char* name;
        std::function<void(OperationRequest&)> input;  // how the request is made
        // The decision from the phone's honest one (re-signed by the phone unless `raw`).
        std::function<void(ApprovalDecision&)> edit;
        bool raw;
        const char* code;
    };
    const auto none = [](OperationRequest&) {};
    // decision_for signs at the quick level unless told otherwise, so raising the tier is enough
    // to make the honest decision too weak.
    const auto strong_needed = [](OperationRequest& input) { input.tier = ct::records::Tier::T2; };
    // Builds an input edit that changes the canonical kind. It captures only the pointer, which is
    // fine for the string literals passed below.
    const auto kind = [](const char* text) {
        return [text](OperationRequest& input) {
            Json canonical = *input.canonical;
            canonical["kind"] = ct::base::json::text(text);
            // An unlock carries no credential or operation, so both the canonical form and the
            // request's own fields drop them and stay in agreement.
            if (std::string(text) == "unlock") {
                canonical.erase("credential");
                input.credential.reset();
                input.operation.reset();
            }
            input.canonical = JsonBox(std::move(canonical));
        };
    };
    // Several rows also pin the order of the checks, because the decision is wrong in more than
    // one way and only the first code is returned.
    const Case cases[] = {
        {"unknown id", none, [](ApprovalDecision& d) { d.approval_id = "01AAAAAAAAAAAAAAAAAAAAAAAA"; }, false,
         "not_waiting"},
        {"another digest", none, [](ApprovalDecision& d) { d.digest = std::string(64, 'a'); }, false,
         "digest_mismatch"},
        {"another nonce", none, [](ApprovalDecision& d) { d.nonce = "AAAAAAAAAAAAAAAAAAAAAA"; }, false,
         "nonce_mismatch"},
        {"quick on T2", strong_needed, [](ApprovalDecision&) {}, false, "insufficient_level"},
        {"quick on unlock", kind("unlock"), [](ApprovalDecision&) {}, false, "insufficient_level"},
        {"quick on admin", kind("admin"), [](ApprovalDecision&) {}, false, "insufficient_level"},
        {"quick standing", none, [](ApprovalDecision& d) { d.scope.mode = ct::records::ScopeMode::standing; }, false,
         "insufficient_level"},
        {"org approver, another sender", none,
         [](ApprovalDecision& d) {
             // Wrong in two ways, an org approver and a name that is not the sender. The expected
             // code shows that the kind of authority is checked before the sender.
             d.approver_kind = ct::records::DecisionApproverKind::parse("org");
             d.approver = "dev-else";
         },
         false, "unsupported_authority"},
        {"quorum, another sender", none,
         [](ApprovalDecision& d) {
             // Same pairing for a quorum: unsupported_authority must win over wrong_sender.
             d.quorum = ct::records::Quorum{1, 2, {}, Json::object()};
             d.approver = "dev-else";
         },
         false, "unsupported_authority"},
        {"another approver", none, [](ApprovalDecision& d) { d.approver = "dev-else"; }, false, "wrong_sender"},
        {"a flipped signature byte", none,
         [](ApprovalDecision& d) {
             // Flipping one bit of the decoded bytes keeps the length and the encoding valid, so
             // the decision gets as far as signature verification. The "***" row below stops
             // earlier, at decoding.
             auto sig = ct::base::base64url_decode(d.sig).value();
             sig[5] ^= 0x01;
             d.sig = ct::base::base64url_encode(sig);
         },
         true, "invalid_signature"},
        {"signature not base64url", none, [](ApprovalDecision& d) { d.sig = "***"; }, true, "invalid_encoding"},
        {"a scope the request does not offer", none,
         [](ApprovalDecision& d) {
             // The until value is the right one for eight hours, so the refusal comes from the
             // mode: this request was created without the remember_8h choice.
             d.scope.mode = ct::records::ScopeMode::remember;
             d.scope.until = d.issued_at + 8 * 3600;
         },
         false, "invalid_scope"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Refused requests stay waiting in the same database, so every case gets its own input
        // string: s-0, s-1 and so on.
        OperationRequest input = use_input("s-" + std::to_string(n++));
        c.input(input);
        const ApprovalRequest request = created(std::move(input));
        ApprovalDecision decision = decision_for(phone, request);
        c.edit(decision);
        // Signing again after the edit makes the edited field the reason for refusal. Without it
        // these rows would carry a signature over the old content.
        if (!c.raw)
            decision = phone.sign_decision(std::move(decision));
        const auto chain = chain_ops().size();
        const auto outbox = outbox_count();
        EXPECT_EQ(apply(decision, phone), c.code) << c.name;
        EXPECT_EQ(row_state(request.approval_id), "waiting") << c.name;
        EXPECT_EQ(chain_ops().size(), chain) << c.name;
        EXPECT_EQ(outbox_count(), outbox) << c.name;
        // Counts the whole table, which works because no case in this test may record a nonce.
        EXPECT_EQ(number("SELECT COUNT(*) FROM nonces"), 0) << c.name;
    }
}

// The expiry bound is inclusive: at now == exp a decision still settles the row, at exp + 1 it is
// refused. Two requests are used so that neither outcome affects the other.
TEST_F(ApprovalDecide, TheSecondOfExpIsStillDecidableAndTheNextIsNot) {
    const ApprovalRequest late = created(use_input("s-1"));
    const ApprovalRequest in_time = created(use_input("s-2"));
    clock->now = late.exp + 1;
    EXPECT_EQ(apply(decision_for(phone, late), phone), "expired");
    clock->now = in_time.exp;
    EXPECT_EQ(apply(decision_for(phone, in_time), phone), "ok");
}

TEST_F(ApprovalDecide, AReusedNonceFindsTheRowDecidedAndARolledBackNonceIsFree) {
    OperationRequest input = use_input();
    // Offering remember_8h lets the remembered scope pass the scope check, so the refusal comes
    // later, when the grant is installed.
    input.scope_choices = {ct::records::ScopeOption::remember_8h};
    const ApprovalRequest request = created(std::move(input));

    // A remembered allow whose grant id was revoked cannot install its grant: refused whole,
    // the nonce it recorded rolled back with it.
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES (?1, 5)", {SqlValue("approval:" + request.approval_id)});
    ApprovalDecision remembered = decision_for(phone, request);
    remembered.scope.mode = ct::records::ScopeMode::remember;
    // Eight hours is 28800 seconds after issued_at, the length that the offered choice names.
    remembered.scope.until = remembered.issued_at + 8 * 3600;
    remembered = phone.sign_decision(std::move(remembered));
    EXPECT_EQ(apply(remembered, phone), "revoked_grant");
    EXPECT_EQ(number("SELECT COUNT(*) FROM nonces"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 0);
    EXPECT_EQ(row_state(request.approval_id), "waiting");

    // A fresh decision for the same request carries the same nonce. It is accepted only because
    // the refused attempt left no nonce behind.
    const auto decision = decision_for(phone, request);
    EXPECT_EQ(apply(decision, phone), "ok");
    // The replay is stopped by the row's state, so the code is not_waiting rather than one about
    // the nonce.
    EXPECT_EQ(apply(decision, phone), "not_waiting");
}

TEST_F(ApprovalDecide, AnAllowForAnAgentThatEndedIsApprovedUnused) {
    const ApprovalRequest request = created(use_input());
    // The agent ends after the request was made. The allow is still accepted and recorded, but the
    // row settles in a state that scheduling does not run.
    production->alive = false;
    EXPECT_EQ(apply(decision_for(phone, request), phone), "ok");
    EXPECT_EQ(row_state(request.approval_id), "approved_unused");
    EXPECT_EQ((*last_entry("remote_approval_accepted"))["state"], "approved_unused");
}

TEST_F(ApprovalDecide, ADenyWipesTheStagedExecutionAfterTheCommit) {
    const ApprovalRequest request = created(use_input());
    // Checked first, so that the absence asserted after the deny proves a removal.
    ASSERT_TRUE(staged(request.approval_id));
    EXPECT_EQ(apply(decision_for(phone, request, Decision::deny), phone), "ok");
    EXPECT_EQ(row_state(request.approval_id), "denied");
    EXPECT_FALSE(staged(request.approval_id));
    EXPECT_EQ((*last_entry("remote_approval_denied"))["decision"], "deny");
    EXPECT_EQ((*last_entry("remote_approval_denied"))["state"], "denied");
}

TEST_F(ApprovalDecide, EveryApproverIsToldToWithdrawItsPromptTheSenderIncluded) {
    pair("dev-tablet");
    // This device may execute but has neither approval level, so it must not appear among the
    // recipients below.
    pair("dev-runner", {.quick = false, .strong = false, .rsa_strong = false, .execute = true});
    const ApprovalRequest request = created(use_input());
    // Clears what creation queued, leaving only the messages that the decision adds.
    exec("DELETE FROM remote_outbox");
    EXPECT_EQ(apply(decision_for(phone, request), phone), "ok");
    EXPECT_EQ(texts("SELECT json_extract(envelope_json,'$.to') FROM remote_outbox ORDER BY seq"),
              (std::vector<std::string>{"dev-phone", "dev-tablet"}));
    // Each withdrawal is kept for 60 seconds from the decision.
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_outbox WHERE exp=?1", {SqlValue(clock->now + 60)}), 2);
}

TEST_F(ApprovalDecide, StrongDecisionsSignedWithES256AndRS256Table) {
    auto& rsa = pair("dev-rsa", {.quick = true, .strong = true, .rsa_strong = true, .execute = false});
    int n = 0;
    for (ct::test::PairingTestDevice* device : {&phone, &rsa}) {
        OperationRequest input = use_input("s-" + std::to_string(n++));
        input.tier = ct::records::Tier::T2;
        const ApprovalRequest request = created(std::move(input));
        EXPECT_EQ(apply(decision_for(*device, request, Decision::allow, ApprovalLevel::strong), *device), "ok")
            << device->id();
        EXPECT_EQ(row_state(request.approval_id), "approved") << device->id();
        // Selects by id because the second pass finds two rows in the table.
        EXPECT_EQ(text("SELECT level FROM pending_approvals WHERE id=?1", {SqlValue(request.approval_id)}), "strong");
    }
}

TEST_F(ApprovalDecide, ADeviceWithoutTheLevelsCapabilityIsRefused) {
    auto& quick_only = pair("dev-quick", {.quick = true, .strong = false, .rsa_strong = false, .execute = false});
    // An ordinary request, for which quick would do. The strong level is enough for the request,
    // but this device may not give it, hence unsupported_authority and not insufficient_level.
    const ApprovalRequest request = created(use_input());
    EXPECT_EQ(apply(decision_for(quick_only, request, Decision::allow, ApprovalLevel::strong), quick_only),
              "unsupported_authority");
}

}  // namespace
}  // namespace ct::remote::store::testing
