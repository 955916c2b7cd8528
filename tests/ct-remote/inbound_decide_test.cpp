// The owner deciding here ("dev-b") a request another device ("dev-own") sent: the checks of
// the choice against the request, the owner's confirmation, the level and the scope signed,
// the rows, the sealed answer and the audit entry written together or not at all; and the
// whole round trip between two devices with their own databases and keys.
#include "ct-remote/relay/inbound_decide.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/ops/relay_ops.hpp"
#include "decide_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::DecideIntent;

// The default B is built before each test body. The tests that need other keys drop that device
// and build it again with their own arguments.
class DecideApproval : public TwoDevices {
  protected:
    void SetUp() override { build_b(); }

    // With no row, or more than one, the result is a null Json, which matches none of the expected
    // values. scope_json comes back as text inside the object, so a caller that wants its members
    // has to parse it a second time.
    Json issued_row(const std::string& id) {
        const auto rows = b_texts(
            "SELECT json_object('peer',peer,'kind',kind,'digest',digest,'decision',decision,'level',level,"
            "'scope_json',scope_json,'issued_at',issued_at,'summary_text',summary_text) FROM issued_approvals "
            "WHERE approval_id=?1",
            {SqlValue(id)});
        return rows.size() == 1 ? json_of(rows[0]) : Json();
    }
};

// Starts from the fixture's request, which B can decide as it stands, and applies one edit to a
// copy, so that a case is refused or passed for its edit and not for some other difference.
Json request_with(const std::string& id, const std::function<void(Json&)>& edit) {
    Json value = inbound_request_value(id);
    edit(value);
    return value;
}

DecideIntent intent_with(const std::string& id, const std::function<void(DecideIntent&)>& edit) {
    DecideIntent intent = decide_intent(id);
    edit(intent);
    return intent;
}

// Refused requests stay held in B for the rest of the loop, so the cases need distinct approval
// ids; with a shared id one case would replace another's request.
TEST_F(DecideApproval, AChoiceThatDoesNotFitTheRequestIsRefusedAndNothingIsWritten) {
    // The lambda copies the pointer, which is enough because the kinds passed in are string
    // literals.
    const auto strong_kind = [](const char* kind) {
        return [kind](Json& v) {
            v["kind"] = kind;
            v["operation"] = nullptr;
        };
    };
    const auto t2 = [](Json& v) { v["tier"] = "T2"; };
    // Asks for quick outright. An intent left as decide_intent made it is not refused for a
    // stricter request but raised to the level it needs: the plain unlock in the next test ends up
    // signed at strong.
    const auto quick = [](DecideIntent& i) { i.level = ApprovalLevel::quick; };
    struct Case {
        const char* name;
        Json request;
        DecideIntent intent;
        const char* code;
        // What the owner's confirmation yields: the level reached, or an error code when it fails.
        // Strong is the default, so that a refusal in the other cases cannot come from the
        // confirmation.
        std::variant<ct::core::ApprovalLevel, std::string> confirmation = ct::core::ApprovalLevel::strong;
    };
    // The tab and U+0085 cases go together: in UTF-8, U+0085 is the bytes C2 85, both above 0x20,
    // so a test of single bytes against the ASCII control range would miss it.
    const std::vector<Case> cases = {
        {"an unlock needs strong", request_with("r-unlock", strong_kind("unlock")), intent_with("r-unlock", quick),
         "insufficient_level"},
        {"an admin action needs strong", request_with("r-admin", strong_kind("admin")), intent_with("r-admin", quick),
         "insufficient_level"},
        {"T2 needs strong", request_with("r-t2", t2), intent_with("r-t2", quick), "insufficient_level"},
        {"a standing scope needs strong", request_with("r-standing", [](Json&) {}),
         intent_with("r-standing",
                     [](DecideIntent& i) {
                         i.scope_option = "standing:credential";
                         i.level = ApprovalLevel::quick;
                     }),
         "insufficient_level"},
        {"a remembered span of 7200 s", request_with("r-7200", [](Json&) {}),
         intent_with("r-7200",
                     [](DecideIntent& i) {
                         // Without an option the intent's own scope counts. Its end lies 7200 s,
                         // two hours, after the engine's start, and that span is refused, while
                         // remember:8h, 28800 s, passes in a later test.
                         i.scope_option.reset();
                         i.scope.mode = ct::records::ScopeMode::remember;
                         i.scope.until = kEngineStart + 7200;
                     }),
         "invalid_scope"},
        {"T2 with per_session", request_with("r-t2-session", t2),
         intent_with("r-t2-session", [](DecideIntent& i) { i.scope_option = "per_session"; }), "invalid_scope"},
        {"an option the request does not offer", request_with("r-24h", [](Json&) {}),
         intent_with("r-24h", [](DecideIntent& i) { i.scope_option = "remember:24h"; }), "invalid_scope"},
        {"an option text that is none", request_with("r-bad-option", [](Json&) {}),
         intent_with("r-bad-option", [](DecideIntent& i) { i.scope_option = "remember"; }), "invalid_scope"},
        {"a reason of 513 characters", request_with("r-513", [](Json&) {}),
         intent_with("r-513", [](DecideIntent& i) { i.reason = std::string(513, 'x'); }), "invalid_approval_request"},
        {"a reason with a tab", request_with("r-tab", [](Json&) {}),
         intent_with("r-tab", [](DecideIntent& i) { i.reason = "ok\tthen"; }), "invalid_approval_request"},
        {"a reason with U+0085", request_with("r-nel", [](Json&) {}),
         intent_with("r-nel", [](DecideIntent& i) { i.reason = "ok\xC2\x85then"; }), "invalid_approval_request"},
        {"a request that expired a second ago", request_with("r-past", [](Json& v) { v["exp"] = kEngineStart - 1; }),
         decide_intent("r-past"), "expired"},
        {"a request never received", request_with("r-held", [](Json&) {}), decide_intent("r-unknown"), "not_waiting"},
        {"a confirmation at quick for a strong decision", request_with("r-conf-quick", strong_kind("unlock")),
         decide_intent("r-conf-quick"), "insufficient_level", ct::core::ApprovalLevel::quick},
        {"a cancelled confirmation", request_with("r-cancel", [](Json&) {}), decide_intent("r-cancel"),
         "user_cancelled",
         std::string("user_cancelled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hold_in_b(c.request);
        // Set in each round because B's scripted production is shared by the whole loop; a quick
        // or cancelled confirmation would otherwise carry over into the next case.
        b->production->confirmation = c.confirmation;
        const Written before = b_written();
        const int signed_before = b_quick->calls + b_strong->calls;
        EXPECT_EQ(decide(c.intent), c.code);
        EXPECT_EQ(b_written(), before);
        // The two counters are added up so that a signature by either key shows. No refusal, the
        // cancelled confirmation included, may get as far as signing.
        EXPECT_EQ(b_quick->calls + b_strong->calls, signed_before);
        // Looks up the id of the held request, not the intent's. They differ in the never-received
        // case, where r-held is held and r-unknown is decided, and r-held has to survive that.
        EXPECT_TRUE(b_holds(c.request["approval_id"].get<std::string>()));
    }
}

TEST_F(DecideApproval, TheEdgesThatPassAreSignedRecordedAndSent) {
    struct Case {
        const char* name;
        Json request;
        DecideIntent intent;
        const char* level;
        const char* decision;
        const char* summary;
    };
    // The first reason is 510 letters plus two é of two bytes each: 512 characters but 514 bytes,
    // so the limit counts characters. In the second case exp equals the current second and still
    // passes, whereas kEngineStart - 1 was refused; a request is good through its exp second.
    const std::vector<Case> cases = {
        {"a reason of 512 characters", request_with("r-512", [](Json&) {}),
         intent_with("r-512", [](DecideIntent& i) { i.reason = std::string(510, 'x') + "\xC3\xA9\xC3\xA9"; }), "quick",
         "allow", "GET /user"},
        {"exp at this second", request_with("r-now", [](Json& v) { v["exp"] = kEngineStart; }), decide_intent("r-now"),
         "quick", "allow", "GET /user"},
        {"a deny", request_with("r-deny", [](Json&) {}),
         intent_with("r-deny", [](DecideIntent& i) { i.decision = ct::records::Decision::deny; }), "quick", "deny",
         "GET /user"},
        {"an unlock without an operation", request_with("r-unlock",
                                                [](Json& v) {
                                                    v["kind"] = "unlock";
                                                    v["operation"] = nullptr;
                                                }),
         decide_intent("r-unlock"), "strong", "allow", ""},
        {"no option: the intent's own scope", request_with("r-own-scope", [](Json&) {}),
         intent_with("r-own-scope",
                     [](DecideIntent& i) {
                         // Clears the option so that the scope set below is the one used.
                         // per_session was refused for a T2 request; this one keeps the fixture's
                         // tier.
                         i.scope_option.reset();
                         i.scope.mode = ct::records::ScopeMode::per_session;
                         i.scope.level = ct::records::DecisionScopeLevel::device;
                     }),
         "quick", "allow", "GET /user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.request["approval_id"].get<std::string>();
        hold_in_b(c.request);
        const Written before = b_written();
        EXPECT_EQ(decide(c.intent), "ok");
        // Four counters, one step each: a row without its envelope, or a decision recorded twice,
        // would break the equality.
        EXPECT_EQ(b_written(), (Written{before.issued + 1, before.history + 1, before.outbox + 1, before.audit + 1}));
        EXPECT_FALSE(b_holds(id));
        const Json row = issued_row(id);
        EXPECT_EQ(row["peer"], "dev-own");
        EXPECT_EQ(row["kind"], c.request["kind"]);
        EXPECT_EQ(row["digest"], std::string(64, 'a'));
        EXPECT_EQ(row["decision"], c.decision);
        EXPECT_EQ(row["level"], c.level);
        EXPECT_EQ(row["issued_at"], kEngineStart);
        EXPECT_EQ(row["summary_text"], c.summary);
        const auto issued = ct::test::real_audit_entries(*b->runtime, "remote_approval_issued");
        ASSERT_FALSE(issued.empty());
        EXPECT_EQ(issued.back()["approval_id"], id);
        EXPECT_EQ(issued.back()["decision"], c.decision);
        EXPECT_EQ(issued.back()["approval_level"], c.level);
        EXPECT_EQ(issued.back()["peer"], "dev-own");
        const auto sent = b_outbox("approval_decision");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().id, id);
        EXPECT_EQ(sent.back().to, "dev-own");
        // The answer lives exactly as long as the request it answers, not for a span counted from
        // the decision.
        EXPECT_EQ(sent.back().exp, c.request["exp"].get<std::int64_t>());
    }
}

TEST_F(DecideApproval, ARememberedAllowKeepsItsSpanHoweverLongTheConfirmationTook) {
    hold_in_b(request_with(kDecideId, [](Json& v) { v["exp"] = kEngineStart + 3600; }));
    // Runs inside the confirmation, so the decision is written 100 s after its scope was shown.
    // The hour to expiry set above keeps the request itself alive meanwhile.
    b->production->during_confirmation = [&] { advance(100); };
    EXPECT_EQ(decide(intent_with(kDecideId, [](DecideIntent& i) { i.scope_option = "remember:8h"; })), "ok");
    ASSERT_EQ(b->production->confirmations.size(), 1u);
    const Json& asked = b->production->confirmations[0].second;
    EXPECT_EQ(b->production->confirmations[0].first, "remote_decide");
    EXPECT_EQ(asked["scope_option"], "remember:8h");
    EXPECT_EQ(asked["scope"]["until"], kEngineStart + 28800);
    const Json row = issued_row(kDecideId);
    EXPECT_EQ(row["issued_at"], kEngineStart + 100);
    const Json scope = json_of(row["scope_json"].get<std::string>());
    EXPECT_EQ(scope["mode"], "remember");
    // The end is worked out anew at signing: issued_at is start + 100 and until is start + 28900,
    // 100 s later than the end the owner was shown. Keeping the shown end would leave a span of
    // 28700 s.
    EXPECT_EQ(scope["until"].get<std::int64_t>() - row["issued_at"].get<std::int64_t>(), 28800);
}

TEST_F(DecideApproval, TheOwnerConfirmsWhatIsDecidedUnlessTheChoiceCameFromTheDialog) {
    hold_in_b(inbound_request_value());
    EXPECT_EQ(decide(decide_intent()), "ok");
    ASSERT_EQ(b->production->confirmations.size(), 1u);
    const Json& asked = b->production->confirmations[0].second;
    EXPECT_EQ(asked["request"]["approval_id"], kDecideId);
    EXPECT_EQ(asked["request"]["merged_count"], 1);
    EXPECT_EQ(asked["decision"], "allow");
    // The payload holds the resolved scope beside the option it came from: per_use becomes mode
    // per_use at credential level with until 0.
    EXPECT_EQ(asked["scope"], json_of(R"({"mode":"per_use","level":"credential","until":0})"));
    EXPECT_EQ(asked["scope_option"], "per_use");
    EXPECT_EQ(asked["minimum_level"], "quick");
    EXPECT_EQ(asked["unattended"], false);
    EXPECT_EQ(b_quick->calls, 1);

    // Once decided, the request is gone: a second decision finds nothing.
    EXPECT_EQ(decide(decide_intent()), "not_waiting");
    EXPECT_EQ(b_outbox("approval_decision").size(), 1u);
    EXPECT_EQ(b_number("SELECT COUNT(*) FROM approval_history WHERE approval_id=?1", {SqlValue(kDecideId)}), 1);

    // From the dialog: the owner chose there already.
    hold_in_b(inbound_request_value("r-dialog"));
    EXPECT_EQ(decide(decide_intent("r-dialog"), true), "ok");
    EXPECT_EQ(b->production->confirmations.size(), 1u);
}

TEST_F(DecideApproval, ARequestReplacedWhileTheOwnerConfirmsIsNoLongerTheOneDecided) {
    hold_in_b(inbound_request_value());
    // Holds a changed request under the same id while the question is open. Checking the id alone
    // after the confirmation would miss this; merged_count going from 1 to 2 is what makes it a
    // different request from the one the owner saw.
    b->production->during_confirmation = [&] {
        Json changed = inbound_request_value();
        changed["merged_count"] = 2;
        hold_in_b(changed);
    };
    const Written before = b_written();
    EXPECT_EQ(decide(decide_intent()), "not_waiting");
    EXPECT_EQ(b_written(), before);
    EXPECT_TRUE(b_holds(kDecideId));
}

TEST_F(DecideApproval, ARequestThatExpiresWhileTheOwnerConfirmsIsNotDecided) {
    // An exp equal to the current second passes the check made before asking, as an edge case
    // above shows. One second later it is past, so the refusal depends on a second check after the
    // confirmation.
    hold_in_b(request_with(kDecideId, [](Json& v) { v["exp"] = kEngineStart; }));
    b->production->during_confirmation = [&] { advance(1); };
    const Written before = b_written();
    EXPECT_EQ(decide(decide_intent()), "expired");
    EXPECT_EQ(b_written(), before);
}

TEST_F(DecideApproval, AFailedWriteLeavesNoRowNoEnvelopeAndTheRequestDecidable) {
    hold_in_b(inbound_request_value());
    // Makes the audit append the step that fails. The issued row, the history row and the envelope
    // have to be undone with it; an envelope left behind would tell the requester of a decision B
    // has no record of.
    ct::test::refuse_real_audit_appends(*b->runtime);
    const Written before = b_written();
    EXPECT_NE(decide(decide_intent()), "ok");
    EXPECT_EQ(b_written(), before);
    EXPECT_TRUE(b_holds(kDecideId));
}

TEST_F(DecideApproval, TheRequesterMustStillBeAPairedDevice) {
    hold_in_b(inbound_request_value());
    {
        auto state = b->runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        auto db = sqlite_store_of(state->store());
        ASSERT_TRUE(db.ok());
        // Marks the device revoked but leaves its row, so the refusal comes from the revocation
        // and not from an unknown peer.
        ASSERT_TRUE(execute_sql_params((*db)->db(), "UPDATE devices SET revoked_at=1 WHERE id='dev-own'", {}));
    }
    const Written before = b_written();
    EXPECT_EQ(decide(decide_intent()), "revoked_device");
    EXPECT_EQ(b_written(), before);
}

TEST_F(DecideApproval, WithoutAQuickKeyTheDecisionIsSignedAtStrong) {
    b.reset();
    build_b(false);
    hold_in_b(inbound_request_value());
    // The intent is the ordinary one that elsewhere passes at quick. With no quick key the minimum
    // rises to strong, so a quick confirmation falls short.
    b->production->confirmation = ct::core::ApprovalLevel::quick;
    EXPECT_EQ(decide(decide_intent()), "insufficient_level");
    b->production->confirmation = ct::core::ApprovalLevel::strong;
    EXPECT_EQ(decide(decide_intent()), "ok");
    EXPECT_EQ(b->production->confirmations.back().second["minimum_level"], "strong");
    EXPECT_EQ(issued_row(kDecideId)["level"], "strong");
    EXPECT_EQ(b_strong->calls, 1);
    EXPECT_EQ(b_quick->calls, 0);
}

TEST_F(DecideApproval, AQuickKeyThatIsNotAtHandSignsNothing) {
    b.reset();
    // Unlike the missing key above, B here has a quick key whose signer cannot be used. The
    // decision then fails with key_unavailable and does not climb to strong unasked.
    build_b(true, false);
    hold_in_b(inbound_request_value());
    const Written before = b_written();
    EXPECT_EQ(decide(decide_intent()), "key_unavailable");
    EXPECT_EQ(b_written(), before);
    EXPECT_TRUE(b_holds(kDecideId));
    // A strong decision still has its signer.
    EXPECT_EQ(decide(intent_with(kDecideId, [](DecideIntent& i) { i.level = ApprovalLevel::strong; })), "ok");
    EXPECT_EQ(issued_row(kDecideId)["level"], "strong");
}

TEST_F(DecideApproval, ADecisionMadeHereApprovesTheRequestersPendingApproval) {
    introduce_b_to_a();
    const ct::records::ApprovalRequest request = created(use_input());
    const auto asked = a_outbox("approval_request");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].to, "dev-b");
    ASSERT_EQ(code_of(handle_inbound_envelope(*b->runtime, asked[0])), "ok");
    ASSERT_TRUE(b_holds(request.approval_id));

    advance(5);
    DecideIntent intent = decide_intent(request.approval_id);
    // Picks from the options the created request offers; a fixed option could be one it lacks and
    // end in invalid_scope.
    intent.scope_option = std::string(ct::records::enum_text(request.scope_options.front()));
    EXPECT_EQ(decide(intent), "ok");
    const auto answered = b_outbox("approval_decision");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].to, "dev-own");
    EXPECT_EQ(answered[0].id, request.approval_id);
    EXPECT_EQ(answered[0].exp, request.exp);

    advance(1);
    ASSERT_EQ(code_of(handle_inbound_envelope(*runtime, answered[0])), "ok");
    EXPECT_EQ(row_state(request.approval_id), "approved");
    const auto issued = ct::test::real_audit_entries(*b->runtime, "remote_approval_issued");
    ASSERT_EQ(issued.size(), 1u);
    const auto accepted = last_entry("remote_approval_accepted");
    ASSERT_TRUE(accepted.has_value());
    // The same hash in both audit logs ties A's acceptance to the very decision B signed.
    EXPECT_EQ((*accepted)["decision_hash"], issued[0]["decision_hash"]);
    EXPECT_EQ((*accepted)["approver_device"], "dev-b");
}

// The relay client's road: a request delivered while this computer's agent is connected is
// put before the owner at once; with no agent it waits for the owner's next look.
TEST_F(DecideApproval, ARequestRelayedWhileTheAgentIsConnectedOpensTheOwnersDialog) {
    introduce_b_to_a();
    // The agent's answer defers the choice, so the dialog opens without deciding anything and the
    // request has to remain held.
    b->production->dialog_reply = JsonBox(json_of(R"({"ok":true,"deferred":true})"));
    const auto relay = [&](const ct::records::Envelope& envelope) {
        return ct::test::run_task(relay_inbound(b->runtime, Json{{"envelope", ct::records::to_value(envelope)}}));
    };

    const ct::records::ApprovalRequest first = created(use_input());
    auto asked = a_outbox("approval_request");
    ASSERT_EQ(asked.size(), 1u);
    b->production->connected = false;
    const RemoteAnswer unseen = relay(asked[0]);
    ASSERT_TRUE(unseen.ok) << unseen.code;
    EXPECT_TRUE(b_holds(first.approval_id));
    EXPECT_TRUE(b->production->dialogs.empty());

    const ct::records::ApprovalRequest second = created(use_input("s-2"));
    asked = a_outbox("approval_request");
    // a_outbox reads without emptying, so the first request is still there and the new one is at
    // index 1.
    ASSERT_EQ(asked.size(), 2u);
    b->production->connected = true;
    const RemoteAnswer shown = relay(asked[1]);
    ASSERT_TRUE(shown.ok) << shown.code;
    ASSERT_EQ(b->production->dialogs.size(), 1u);
    const auto& [kind, payload] = b->production->dialogs[0];
    EXPECT_EQ(kind, "remote_approval");
    EXPECT_EQ(payload["request"]["approval_id"], second.approval_id);
    // Shelved by the agent: still here to decide.
    EXPECT_TRUE(b_holds(second.approval_id));
}

}  // namespace
}  // namespace ct::remote::store::testing
