// The owner's grant operations through the request entry and the dispatcher into a real
// runtime ("dev-a", which signs at the strong level), with its peers' real runtimes as the
// recipients: issuing from an intent or an unsigned grant, the second confirmation of a grant
// for sensitive operations, the listing of issued and held grants, and revocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/canonical_request.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_issue.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/ops/grant_ops.hpp"
#include "owner_ops_peers.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RemoteOp;
using ct::test::code_of;

// Folds an answer into one string so that success and each refusal can be compared with the same
// EXPECT_EQ. The code is read only when `ok` is false.
std::string answer_code(const RemoteAnswer& answer) { return answer.ok ? "ok" : answer.code; }

// A credential grant of one hour for `aud` at `tier`, valid from ten seconds ago.
Json intent_value(const std::string& aud, const std::string& level = "credential", const std::string& tier = "T1") {
    // The template has no `aud`, `nbf` or `exp`; they are added below, and the scope's level and
    // tier are overwritten with the arguments.
    Json intent = Json::parse(R"({"source":"settings","kind":"grant","origin":"settings",)"
                              R"("scope":{"level":"credential","credential":"github/main","max_tier":"T1"}})");
    intent["aud"] = ct::base::json::text(aud);
    intent["scope"]["level"] = ct::base::json::text(level);
    intent["scope"]["max_tier"] = ct::base::json::text(tier);
    // Only a credential scope names a credential. The "*" intent at the global level is accepted
    // in this reduced form, with just a level and a tier.
    if (level != "credential")
        intent["scope"].erase("credential");
    // Start and end are fixed against kIssueNow and not against the runtime's clock, so a test
    // that moves the clock and sends the same intent again still sends identical times.
    intent["nbf"] = kIssueNow - 10;
    intent["exp"] = kIssueNow + 3600;
    return intent;
}

// Takes the intent by value, so the caller's parameters stay as they were and can serve the next
// call. `at` throws when the confirmation carries no token, which is why callers first assert that
// the earlier answer was ok.
Json with_confirmation(Json intent, const Json& confirmation, const std::string& typed) {
    intent["confirmation_token"] = confirmation.at("confirmation_token");
    intent["confirm"] = ct::base::json::text(typed);
    return intent;
}

// Issuing and listing go through `call`, the full request path, while `revoke` runs its operation
// directly. The helpers look at the state behind the answers: the pending confirmations in memory
// and the ledgers in the database of `a`.
class GrantOps : public OwnerOpsPeersTest {
  protected:
    RemoteAnswer issue(Json params, RemotePeer peer = owner_cli()) {
        return call(RemoteOp::grant_issue, std::move(params), peer);
    }
    // The lock is held until the return, so the size is read from a settled map. Expired entries
    // are still counted here, because looking at the map does not sweep it.
    std::size_t pending_confirmations() {
        auto state = a.runtime().lock_remote_state();
        return state->maps().grant_confirmations.size();
    }
    // The unsigned grant kept for the confirmation whose token is `token`.
    std::optional<ct::records::Grant> prepared_for(const Json& confirmation) {
        const std::string token(ct::base::json::text_member(confirmation, "confirmation_token").value_or(""));
        auto state = a.runtime().lock_remote_state();
        const auto& pending = state->maps().grant_confirmations;
        EXPECT_FALSE(pending.contains(token));  // never kept as it is given out
        // The map is keyed by the SHA-256 hex of the token, so the token has to be hashed before
        // the lookup. The raw token must not be a key itself, which the check above pins down.
        const auto found = pending.find(ct::records::sha256_hex(token));
        if (found == pending.end())
            return std::nullopt;
        // Returns a copy taken under the lock, so it stays usable after a later confirmation call
        // has replaced or removed the entry.
        return found->second.grant;
    }
    std::int64_t issued_rows() { return a.number("SELECT COUNT(*) FROM issued_grants"); }
    // A grant "dev-c" gave this device, installed here as a verified one would be.
    void hold_grant_of_c(const std::string& jti) {
        // The grant is addressed to this device but names "dev-c" as its issuer, so it lands only
        // in the held ledger and has no row in issued_grants.
        ct::records::Grant held = grant(jti, "dev-a");
        held.iss = "dev-c";
        a.with_db([&](store::RemoteStore& db, StateGuard&) {
            // A failing ASSERT leaves only the lambda, not the test. The failure is still
            // recorded, and the test goes on without the held grant.
            ASSERT_EQ(code_of(insert_grant(db, held,
                                           grant_authority_value(SignedGrantAuthority{ct::records::ApprovalLevel::quick}),
                                           std::nullopt, kIssueNow)),
                      "ok");
        });
    }
    // Runs the operation itself because it needs a wait clock of the test's choosing. With
    // `carrying` true the recipients' answers arrive during the wait; with false none arrives and
    // the wait runs out, while the directive stays in the outbox.
    RemoteAnswer revoke(const std::string& jti, bool carrying = true) {
        Json params = Json::object();
        params["jti"] = ct::base::json::text(jti);
        return ct::test::run_task(grant_revoke_op(params, runtime_a(), wait_clock(carrying)));
    }
    // Issues a grant and lets "dev-b" and "dev-c" take what was queued for them. A peer for which
    // nothing was queued yields no codes and so checks nothing here; a test that relies on the
    // installation has to look at the peer itself.
    std::string issue_to(const std::string& jti, const std::string& aud, const std::vector<ct::records::DeviceRecord>& to) {
        EXPECT_TRUE(issue_grant(a.runtime(), grant(jti, aud), to).ok());
        for (IssuingPeer* peer : {&b, &c})
            for (const std::string& code : deliver(a, *peer))
                EXPECT_EQ(code, "ok");
        // Empties the outbox so that whatever a test finds there later was queued by the
        // revocation and not by the issuing.
        take_outbox(a);
        return jti;
    }
    std::string revocation_state(const std::string& jti) {
        // Gives four times in one string, with "-" for null: revoked in the grant row, revoked in
        // the object row, requested, confirmed. A revocation that was asked for at time T but not
        // finished reads "- - T -". The LEFT JOIN keeps the row when no revocation was requested,
        // and `at(0)` throws when the grant was not issued here.
        return a.texts("SELECT ifnull(g.revoked_at,'-')||' '||ifnull(o.revoked_at,'-')||' '||ifnull(r.requested_at,'-')||"
                       "' '||ifnull(r.confirmed_at,'-') FROM issued_grants g JOIN issued_grant_objects o ON o.jti=g.jti "
                       "LEFT JOIN issued_grant_revocations r ON r.jti=g.jti WHERE g.jti=?1",
                       {jti})
            .at(0);
    }
    // Keeps only the action names, in the order in which the owner was asked, so that a whole
    // sequence of prompts can be compared at once.
    std::vector<std::string> asked_actions() {
        std::vector<std::string> out;
        for (const auto& [action, details] : owner().confirmations)
            out.push_back(action);
        return out;
    }
};

TEST_F(GrantOps, TheIntentRulesAndTheFirstRefusals) {
    // `edit` changes a valid intent or replaces it outright. `prompted` tells a refusal made
    // before the owner is bothered from an outcome reached after the prompt.
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        const char* code;
        bool prompted;
    };
    // The rows pin the borders of the rules: a start equal to now is accepted and one second later
    // is not, an end equal to now is already over, a null end means no end, and zero calls or zero
    // bytes are refused while null bytes are allowed.
    const std::vector<Case> cases = {
        {"all peers at the device level", [](Json& i) { i = intent_value("*", "device"); }, "invalid_grant", false},
        {"all peers at the global level", [](Json& i) { i = intent_value("*", "global"); }, "ok", true},
        {"one character, not the star, global", [](Json& i) { i = intent_value("x", "global"); }, "invalid_grant",
         false},
        // Past the audience rule, no such peer.
        {"one character, not the star, device", [](Json& i) { i = intent_value("x", "device"); }, "wrong_recipient",
         false},
        {"a device id at the global level", [](Json& i) { i = intent_value("dev-b", "global"); }, "invalid_grant",
         false},
        {"another origin", [](Json& i) { i["origin"] = "agent"; }, "invalid_grant", false},
        {"valid from the next second", [](Json& i) { i["nbf"] = kIssueNow + 1; }, "invalid_grant", false},
        {"valid from now", [](Json& i) { i["nbf"] = kIssueNow; }, "ok", true},
        {"ending now", [](Json& i) { i["exp"] = kIssueNow; }, "invalid_grant", false},
        {"without an end", [](Json& i) { i["exp"] = nullptr; }, "ok", true},
        {"a credential scope naming none", [](Json& i) { i["scope"]["credential"] = ""; }, "invalid_grant", false},
        {"a credential scope without its credential", [](Json& i) { i["scope"].erase("credential"); },
         "invalid_grant", false},
        {"no calls", [](Json& i) { i["budget"] = Json::parse(R"({"calls":0,"per":"1h"})"); }, "invalid_grant", false},
        {"no bytes", [](Json& i) { i["budget"] = Json::parse(R"({"calls":3,"per":"1h","bytes":0})"); },
         "invalid_grant", false},
        {"bytes null", [](Json& i) { i["budget"] = Json::parse(R"({"calls":3,"per":"1h","bytes":null})"); }, "ok",
         true},
        {"a budget", [](Json& i) { i["budget"] = Json::parse(R"({"calls":3,"per":"24h","bytes":5})"); }, "ok", true},
        {"sensitive for all peers", [](Json& i) { i = intent_value("*", "global", "T2"); },
         "secondary_confirmation_required", false},
        {"sensitive from a preauthorization",
         [](Json& i) {
             // The tier is what calls for the further confirmation. The same T2 intent from
             // "settings" is prepared in the later tests; from this source it is refused without a
             // prompt.
             i = intent_value("dev-b", "credential", "T2");
             i["source"] = "preauthorization";
         },
         "secondary_confirmation_required", false},
        {"sensitive with a typed label and no token",
         [](Json& i) {
             // A label without a token is not taken as a first call. Only a T2 intent with neither
             // member starts a confirmation.
             i = intent_value("dev-b", "credential", "T2");
             i["confirm"] = "Laptop B";
         },
         "secondary_confirmation_required", false},
        {"a token below the sensitive tier", [](Json& i) { i["confirmation_token"] = "t"; }, "invalid_grant", false},
        {"a typed label below the sensitive tier", [](Json& i) { i["confirm"] = "Laptop B"; }, "invalid_grant",
         false},
        {"a member the intent does not have", [](Json& i) { i["extra"] = 1; }, "invalid_json", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row starts from a fresh intent that would be accepted, so the outcome comes from
        // its one edit.
        Json params = intent_value("dev-b");
        k.edit(params);
        // The rows share one runtime and accepted ones leave prompts and rows behind, so the
        // counts are compared with those taken just before the call.
        const std::size_t asked = owner().confirmations.size();
        const std::int64_t rows = issued_rows();
        const RemoteAnswer answer = issue(params);
        EXPECT_EQ(answer_code(answer), k.code);
        EXPECT_EQ(owner().confirmations.size(), asked + (k.prompted ? 1 : 0));
        EXPECT_EQ(issued_rows(), rows + (answer.ok ? 1 : 0));
        // Neither a refusal nor an issue below the sensitive tier may leave a half-finished
        // confirmation in memory.
        EXPECT_EQ(pending_confirmations(), 0u);
    }
}

TEST_F(GrantOps, AnIntentBelowTheSensitiveTierIsConfirmedAtStrongAndReachesItsPeer) {
    // The owner's answer decides, and a weaker one issues nothing.
    for (const auto& [answer, code] : std::vector<std::pair<std::variant<ct::core::ApprovalLevel, std::string>, std::string>>{
             {ct::core::ApprovalLevel::quick, "insufficient_level"}, {std::string("user_cancelled"), "user_cancelled"}}) {
        // A quick approval is an answer, but too low a level for issuing. A string stands for a
        // prompt that failed, and its code comes back unchanged.
        owner().confirmation = answer;
        EXPECT_EQ(answer_code(issue(intent_value("dev-b"))), code);
    }
    // Compares only the first four figures of the ledger summary, which must still be zero after
    // both refusals.
    EXPECT_EQ(a.ledger().substr(0, 8), "0/0/0/0/");

    owner().confirmation = ct::core::ApprovalLevel::strong;
    // Both clocks move. The grant will start at kIssueNow + 5, and that start would lie ahead of
    // the recipient's clock if `b` stayed behind.
    a.set_now(kIssueNow + 5);
    b.set_now(kIssueNow + 5);
    Json params = intent_value("dev-b");
    params["budget"] = Json::parse(R"({"calls":3,"per":"1h"})");
    // The agent may ask for a grant, but it is still the owner's strong answer that lets it
    // through.
    const RemoteAnswer answer = issue(params, owner_agent());
    ASSERT_TRUE(answer.ok) << answer.code;
    ASSERT_EQ(answer.result.size(), 1u);
    const ct::records::Grant grant =
        ct::records::from_value<ct::records::Grant>(answer.result.at("grant")).value();
    // The id is generated during the call, so only its length can be known in advance.
    EXPECT_EQ(grant.jti.size(), 26u);
    EXPECT_EQ(grant.iss, "dev-a");
    EXPECT_EQ(answer.result.at("grant").at("iss_kind"), "device");
    EXPECT_EQ(grant.iss_alg, a.strong->record_key().alg);
    EXPECT_EQ(grant.nbf, kIssueNow + 5);  // the request's time, not the intent's
    EXPECT_EQ(grant.exp, std::optional<std::int64_t>(kIssueNow + 3600));
    EXPECT_EQ(grant.origin, "settings");
    // The typed confirmation belongs to sensitive grants; a T1 grant must go out without that
    // member.
    EXPECT_TRUE(grant.confirm.absent());
    EXPECT_EQ(grant.budget->calls, 3u);
    // Checks the grant as "dev-b" would, with its own id and label and the issuer's record, and
    // demands that the signature counts as strong.
    EXPECT_EQ(code_of(verify_grant(grant, "dev-b", "Laptop B", a.record, ct::records::ApprovalLevel::strong,
                                   kIssueNow + 5)),
              "ok");

    // The prompt must show the owner what is being granted, budget included, and nothing else. The
    // two confirmation members have to be absent from it, not present as null.
    const auto& [action, details] = owner().confirmations.back();
    EXPECT_EQ(action, "issue_grant");
    EXPECT_EQ(details.size(), 1u);
    EXPECT_EQ(details.at("intent").at("aud"), "dev-b");
    EXPECT_EQ(details.at("intent").at("budget").at("calls"), 3);
    EXPECT_FALSE(details.at("intent").contains("confirm"));
    EXPECT_FALSE(details.at("intent").contains("confirmation_token"));

    // Follows the grant to its end: it is accepted by the peer's own runtime and stored there
    // under the same id.
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"ok"});
    EXPECT_EQ(b.installed_jtis(), std::vector<std::string>{grant.jti});
}

TEST_F(GrantOps, ASensitiveGrantTakesThreeCallsAndIssuesTheFirstCallsJti) {
    // The same intent goes into all three calls, because a confirmation call repeats the whole
    // intent and is matched against the first one.
    const Json params = intent_value("dev-b", "credential", "T2");
    const RemoteAnswer first = issue(params, owner_agent());
    ASSERT_TRUE(first.ok) << first.code;
    // The count runs 2, then 1, and the third call returns the grant in place of a count.
    EXPECT_EQ(first.result.at("confirmations_left"), 2);
    EXPECT_EQ(first.result.at("device_id"), "dev-b");
    EXPECT_EQ(first.result.at("label"), "Laptop B");
    // A confirmation lives 120 seconds from the first call, here until kIssueNow + 120.
    EXPECT_EQ(first.result.at("expires_at"), kIssueNow + 120);
    ASSERT_EQ(owner().confirmations.size(), 1u);
    EXPECT_EQ(owner().confirmations[0].first, "prepare_grant");
    EXPECT_EQ(owner().confirmations[0].second.at("intent").at("scope").at("max_tier"), "T2");
    // Copied out now because the third call must issue this very grant, and its entry will be gone
    // by then.
    const auto prepared = prepared_for(first.result);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->nbf, kIssueNow);
    // Preparing only keeps the grant in memory; the ledger stays empty until the last
    // confirmation.
    EXPECT_EQ(issued_rows(), 0);

    a.set_now(kIssueNow + 30);
    const RemoteAnswer second = issue(with_confirmation(params, first.result, "Laptop B"), owner_agent());
    ASSERT_TRUE(second.ok) << second.code;
    EXPECT_EQ(second.result.at("confirmations_left"), 1);
    // Each step hands out a new token in place of the one it consumed. The expiry does not move,
    // although 30 seconds have passed, and the count of one shows that the old entry was replaced
    // and not joined by a second.
    EXPECT_NE(second.result.at("confirmation_token"), first.result.at("confirmation_token"));
    EXPECT_EQ(second.result.at("expires_at"), kIssueNow + 120);
    EXPECT_EQ(pending_confirmations(), 1u);

    a.set_now(kIssueNow + 60);
    const RemoteAnswer third = issue(with_confirmation(params, second.result, "Laptop B"), owner_agent());
    ASSERT_TRUE(third.ok) << third.code;
    const ct::records::Grant grant = ct::records::from_value<ct::records::Grant>(third.result.at("grant")).value();
    // Id and start come from the grant prepared in the first call. Although the third call comes
    // at kIssueNow + 60, `nbf` is still kIssueNow.
    EXPECT_EQ(grant.jti, prepared->jti);
    EXPECT_EQ(grant.nbf, kIssueNow);
    EXPECT_EQ(grant.scope.max_tier, ct::records::Tier::T2);
    EXPECT_EQ(owner().confirmations.size(), 1u);  // the confirmation calls ask no one
    EXPECT_EQ(pending_confirmations(), 0u);
    EXPECT_EQ(issued_rows(), 1);
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"ok"});

    // Used up: the last token serves no second call.
    EXPECT_EQ(answer_code(issue(with_confirmation(params, second.result, "Laptop B"), owner_agent())),
              "secondary_confirmation_required");
    // No token is written down anywhere in the chain, refusals included.
    for (const Json& entry : ct::test::real_audit_entries(a.runtime())) {
        // The whole entry is turned into text, so a token would be found in whichever member it
        // had ended up.
        const std::string text = ct::base::json::to_std(ct::base::json::write_compact(entry));
        for (const Json* answer : {&first.result, &second.result}) {
            const std::string token(ct::base::json::text_member(*answer, "confirmation_token").value_or("?"));
            EXPECT_EQ(text.find(token), std::string::npos) << text;
        }
    }
}

TEST_F(GrantOps, EveryMismatchInAConfirmationCallConsumesItsToken) {
    // The lambdas below capture this by reference, so it has to outlive the table.
    const Json params = intent_value("dev-b", "credential", "T2");
    struct Case {
        const char* name;
        std::function<Json(const Json& confirmation)> next;
        // The first call of each row comes from `owner_cli()`. Rows with another peer here repeat
        // the right intent, token and label and differ only in who is calling.
        RemotePeer peer;
    };
    const std::vector<Case> cases = {
        {"another credential", [&](const Json& f) {
             Json changed = with_confirmation(params, f, "Laptop B");
             changed["scope"]["credential"] = "github/other";
             return changed;
         }, owner_cli()},
        {"another end", [&](const Json& f) {
             Json changed = with_confirmation(params, f, "Laptop B");
             // One second less than the intent's 3600 is enough to make it another intent.
             changed["exp"] = kIssueNow + 3599;
             return changed;
         }, owner_cli()},
        {"another label typed", [&](const Json& f) { return with_confirmation(params, f, "Laptop"); }, owner_cli()},
        {"no label typed", [&](const Json& f) {
             Json changed = with_confirmation(params, f, "Laptop B");
             changed.erase("confirm");
             return changed;
         }, owner_cli()},
        {"another agent", [&](const Json& f) { return with_confirmation(params, f, "Laptop B"); }, owner_agent(7)},
        {"another kind of caller", [&](const Json& f) { return with_confirmation(params, f, "Laptop B"); },
         owner_agent(0)},
        {"a token never given out", [&](const Json& f) {
             Json changed = with_confirmation(params, f, "Laptop B");
             // This token matches no entry, so the call has nothing to consume.
             changed["confirmation_token"] = "AAAAAAAAAAAAAAAAAAAAAA";
             return changed;
         }, owner_cli()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const RemoteAnswer first = issue(params);
        ASSERT_TRUE(first.ok) << first.code;
        // Counted after the first call, so it includes the entry this row is about to spend.
        const std::size_t pending = pending_confirmations();
        EXPECT_EQ(answer_code(issue(k.next(first.result), k.peer)), "secondary_confirmation_required");
        // The real token was never presented here, so its entry must survive a wrong one. The
        // follow-up below is skipped, since it expects that entry to be gone.
        if (std::string(k.name) == "a token never given out") {
            EXPECT_EQ(pending_confirmations(), pending);
            continue;
        }
        // A refused call still removes the entry it named. A wrong label therefore costs the
        // token, and the owner has to start again from the first call.
        EXPECT_EQ(pending_confirmations(), pending - 1);
        // The right call afterwards finds nothing left.
        EXPECT_EQ(answer_code(issue(with_confirmation(params, first.result, "Laptop B"))),
                  "secondary_confirmation_required");
    }
    EXPECT_EQ(issued_rows(), 0);
}

TEST_F(GrantOps, ConfirmationTokensKeepTheFirstExpiry) {
    const Json params = intent_value("dev-b", "credential", "T2");
    const RemoteAnswer first = issue(params);
    ASSERT_TRUE(first.ok);
    // One second before the end the token still works, and the new one gets just that remaining
    // second: the expiry stays at kIssueNow + 120 and does not become kIssueNow + 239.
    a.set_now(kIssueNow + 119);
    const RemoteAnswer second = issue(with_confirmation(params, first.result, "Laptop B"));
    ASSERT_TRUE(second.ok) << second.code;
    EXPECT_EQ(second.result.at("expires_at"), kIssueNow + 120);
    a.set_now(kIssueNow + 120);
    // Taken before any timer pass, the late token is refused by the confirmation itself...
    EXPECT_EQ(answer_code(ct::test::run_task(
                  grant_issue_op(with_confirmation(params, second.result, "Laptop B"), runtime_a(), owner_cli()))),
              "expired");
    // The refused token is removed as well, so the next part starts with no pending entries.
    EXPECT_EQ(pending_confirmations(), 0u);

    // ...while a request's own timer pass drops it before the operation looks.
    const RemoteAnswer late = issue(params);
    ASSERT_TRUE(late.ok);
    EXPECT_EQ(late.result.at("expires_at"), kIssueNow + 240);
    a.set_now(kIssueNow + 240);
    // Moving the clock alone drops nothing. The expired entry is still there, so it is the
    // following request that removes it, and the answer is then the one for an unknown token and
    // not "expired".
    EXPECT_EQ(pending_confirmations(), 1u);
    EXPECT_EQ(answer_code(issue(with_confirmation(params, late.result, "Laptop B"))),
              "secondary_confirmation_required");
    EXPECT_EQ(pending_confirmations(), 0u);

    // A grant ending sooner ends its confirmation with it.
    Json short_lived = params;
    // The clock stands at kIssueNow + 240, so a confirmation would usually last until + 360. The
    // grant ends at + 300, which is sooner and therefore wins.
    short_lived["exp"] = kIssueNow + 300;
    const RemoteAnswer soon = issue(short_lived);
    ASSERT_TRUE(soon.ok) << soon.code;
    EXPECT_EQ(soon.result.at("expires_at"), kIssueNow + 300);
    EXPECT_EQ(issued_rows(), 0);
}

TEST_F(GrantOps, WhatChangesWhileTheOwnerPreparesIsCaught) {
    const Json params = intent_value("dev-b", "credential", "T2");
    // The grant's end passes while the owner confirms.
    Json ending = params;
    ending["exp"] = kIssueNow + 30;
    // The callback runs while the prompt is open. It moves the clock exactly to the grant's end,
    // which already counts as over, so the time has to be looked at again after the owner has
    // answered.
    owner().during_confirmation = [&] { a.set_now(kIssueNow + 30); };
    EXPECT_EQ(answer_code(issue(ending)), "expired");
    // The peer is relabelled meanwhile.
    a.set_now(kIssueNow);
    owner().during_confirmation = [&] {
        // The label is stored both as a column and inside the record, and both are changed so that
        // the row stays consistent with itself.
        a.exec("UPDATE devices SET label='Laptop C', record_json=json_set(record_json,'$.label','Laptop C') "
               "WHERE id='dev-b'");
    };
    EXPECT_EQ(answer_code(issue(params)), "secondary_confirmation_required");
    // Cleared so that later prompts on this runtime do not run the update again.
    owner().during_confirmation = nullptr;
    EXPECT_EQ(pending_confirmations(), 0u);

    // Without the strong signer the owner's proof cannot be made, after the prompt.
    IssuingPeer lone;
    // A second runtime with the same device id but without the strong signer; `a` has one and
    // could not show this refusal.
    make_peer(lone, "dev-a", "Desk A", {"approve_strong", "execute"});
    lone.rt = ct::test::make_real_test_runtime(kIssueNow, ct::records::to_value(lone.record), 900, lone.identity);
    // The new runtime starts with its own database, so it is given both its own record and that of
    // the peer the intent names.
    add_row(lone, lone.record);
    add_row(lone, b.record);
    // Built by hand and sent through the same entry and dispatcher, because the fixture's `call`
    // goes to the runtime of `a`.
    RemoteRequest request;
    request.op = RemoteOp::grant_issue;
    request.params = JsonBox(Json(params));
    request.extra = JsonBox(Json::object());
    const RemoteAnswer unsigned_answer = ct::test::run_task(
        enter_remote_request(std::move(request), lone.rt->runtime, owner_cli(), dispatch_remote_op));
    EXPECT_EQ(answer_code(unsigned_answer), "key_unavailable");
    // One prompt was made, so the missing key shows up only after the owner has been asked.
    EXPECT_EQ(lone.rt->production->confirmations.size(), 1u);
}

TEST_F(GrantOps, TheHundredAndFirstPendingConfirmationIsRefused) {
    const Json params = intent_value("dev-b", "credential", "T2");
    for (std::size_t n = 0; n < kGrantConfirmationLimit; ++n) {
        // The first 50 calls are made at kIssueNow and the rest one second later (n / 50 is 0 for
        // 0 to 49 and 1 for 50 to 99), so the entries expire in two groups, at + 120 and + 121.
        a.set_now(kIssueNow + static_cast<std::int64_t>(n / 50));
        ASSERT_TRUE(issue(params).ok) << n;
    }
    EXPECT_EQ(answer_code(issue(params)), "rate_limited");
    // The refused call neither adds an entry nor pushes out an older one.
    EXPECT_EQ(pending_confirmations(), kGrantConfirmationLimit);
    // Once the first fifty expired they make room.
    a.set_now(kIssueNow + 120);
    const RemoteAnswer room = issue(params);
    ASSERT_TRUE(room.ok) << room.code;
    // At + 120 the first 50 are gone, the 50 that end at + 121 remain, and the new one makes 51.
    EXPECT_EQ(pending_confirmations(), 51u);
}

TEST_F(GrantOps, AnUnsignedGrantOfThisDevice) {
    // Builds a grant that would be issued, lets the row change one thing, and writes it without a
    // signature.
    const auto unsigned_value = [&](const std::function<void(ct::records::Grant&)>& edit) {
        ct::records::Grant g = grant("01JOPSUNSIGNED000000000001", "dev-b");
        // The grant has to name the algorithm of the key that will sign it, which is the strong
        // one of `a`.
        g.iss_alg = a.strong->record_key().alg;
        edit(g);
        return ct::records::unsigned_grant_to_value(g);
    };
    struct Case {
        const char* name;
        Json params;
        const char* code;
        bool prompted;
    };
    // The rows share one id. This works because only the last row is issued, so that id is still
    // unused when its turn comes.
    const std::vector<Case> cases = {
        {"sensitive", unsigned_value([](auto& g) { g.scope.max_tier = ct::records::Tier::T2; }),
         "secondary_confirmation_required", false},
        {"another issuer", unsigned_value([](auto& g) { g.iss = "dev-b"; }), "wrong_sender", false},
        {"issued as an account", unsigned_value([](auto& g) { g.iss_kind = ct::records::ApproverKind::parse("account"); }),
         "wrong_sender", false},
        {"no such peer", unsigned_value([](auto& g) { g.aud = "dev-z"; }), "wrong_recipient", false},
        {"another algorithm", unsigned_value([](auto& g) { g.iss_alg = ct::records::SignatureAlgorithm::RS256; }),
         "unsupported_algorithm", true},
        {"signed already", [&] {
             // The lambda is called on the spot to give the row its value. A signature is not a
             // member of an unsigned grant, so the parameters are refused as malformed before
             // anyone is asked.
             Json v = unsigned_value([](auto&) {});
             v["sig"] = "abc";
             return v;
         }(), "invalid_json", false},
        {"issued", unsigned_value([](auto&) {}), "ok", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t asked = owner().confirmations.size();
        const RemoteAnswer answer = issue(k.params);
        EXPECT_EQ(answer_code(answer), k.code);
        // An ASSERT and not an EXPECT, because `back()` below needs at least one recorded prompt.
        ASSERT_EQ(owner().confirmations.size(), asked + (k.prompted ? 1 : 0));
        if (k.prompted) {
            EXPECT_EQ(owner().confirmations.back().first, "issue_grant");
            EXPECT_EQ(owner().confirmations.back().second, k.params);  // the grant without `sig`
        }
    }
    EXPECT_EQ(a.texts("SELECT jti FROM issued_grants"), std::vector<std::string>{"01JOPSUNSIGNED000000000001"});
    EXPECT_EQ(deliver(a, b), std::vector<std::string>{"ok"});
}

TEST_F(GrantOps, TheListingShowsAGrantHeldAndIssuedHereOnce) {
    // A limit must lie between 1 and 100. 0 and 101 are numbers out of range, while `true` is not
    // a number at all and fails earlier as malformed. The comparison with a std::string compares
    // the text and not the pointers.
    for (const char* params : {R"({"limit":0})", R"({"limit":101})", R"({"limit":true})"})
        EXPECT_EQ(answer_code(call(RemoteOp::grant_list, Json::parse(params))), params == std::string(R"({"limit":true})") ? "invalid_json" : "invalid_page") << params;
    Json long_cursor = Json::object();
    long_cursor["after"] = ct::base::json::text(std::string(257, 'a'));
    EXPECT_EQ(answer_code(call(RemoteOp::grant_list, long_cursor)), "invalid_page");
    // 256 characters is the longest cursor allowed. It need not name a grant that exists.
    long_cursor["after"] = ct::base::json::text(std::string(256, 'a'));
    EXPECT_EQ(answer_code(call(RemoteOp::grant_list, long_cursor)), "ok");

    const RemoteAnswer empty = call(RemoteOp::grant_list, Json::object());
    ASSERT_TRUE(empty.ok) << empty.code;
    EXPECT_EQ(empty.result, Json::parse(R"({"grants":[],"next_cursor":null})"));

    // Issued to this device itself (so also held), to a peer, and one held from elsewhere.
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JOPSLIST0000000000000002", "dev-a"), {a.record}).ok());
    ASSERT_TRUE(issue_grant(a.runtime(), grant("01JOPSLIST0000000000000003", "dev-b"), {b.record}).ok());
    // Stored last but with the lowest id, so its place at the front of the listing shows that rows
    // are ordered by id and not by time.
    hold_grant_of_c("01JOPSLIST0000000000000001");
    // Written straight into the table, as no grant is used in this test; the figures come back as
    // `local_usage` below.
    a.exec("INSERT INTO grant_use_stats(jti,uses_n,last_used_at) VALUES('01JOPSLIST0000000000000002',4,"
           + std::to_string(kIssueNow - 1) + ")");

    // The agent may issue grants but neither list nor revoke them.
    EXPECT_EQ(answer_code(call(RemoteOp::grant_list, Json::object(), owner_agent())), "forbidden");
    EXPECT_EQ(answer_code(call(RemoteOp::grant_revoke, Json::parse(R"({"jti":"x"})"), owner_agent())), "forbidden");
    const RemoteAnswer listed = call(RemoteOp::grant_list, Json::parse(R"({"limit":100})"));
    ASSERT_TRUE(listed.ok) << listed.code;
    const Json& rows = listed.result.at("grants");
    // Three rows for four ledger entries: the grant issued to this device stands in both ledgers
    // and is merged into one row.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(listed.result.at("next_cursor"), nullptr);
    EXPECT_EQ(rows[0].at("jti"), "01JOPSLIST0000000000000001");
    EXPECT_EQ(rows[0].at("ledger"), "installed");
    EXPECT_EQ(rows[0].at("iss"), "dev-c");
    // The `installed` member appears only on an issued grant that is also held here. Elsewhere it
    // is left out, not set to false.
    EXPECT_FALSE(rows[0].contains("installed"));
    EXPECT_EQ(rows[1].at("jti"), "01JOPSLIST0000000000000002");
    EXPECT_EQ(rows[1].at("ledger"), "issued");
    EXPECT_EQ(rows[1].at("installed"), true);
    const Json usage = Json::parse(R"({"budget_left":null,"uses_n":4,"last_used_at":)" +
                                   std::to_string(kIssueNow - 1) +
                                   R"(,"revoked_at":null,"device_id":"dev-a"})");
    EXPECT_EQ(rows[1].at("local_usage"), usage);
    EXPECT_EQ(rows[2].at("jti"), "01JOPSLIST0000000000000003");
    EXPECT_EQ(rows[2].at("ledger"), "issued");
    EXPECT_FALSE(rows[2].contains("installed"));

    // Pages go on after the cursor.
    const RemoteAnswer first = call(RemoteOp::grant_list, Json::parse(R"({"limit":2})"));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.result.at("grants").size(), 2u);
    // With a limit of 2 and three grants, the cursor is the id of the last row shown. The next
    // page starts after that id, so it holds only the third grant, and a null cursor marks the
    // end.
    EXPECT_EQ(first.result.at("next_cursor"), "01JOPSLIST0000000000000002");
    const RemoteAnswer rest =
        call(RemoteOp::grant_list, Json::parse(R"({"after":"01JOPSLIST0000000000000002","limit":2})"));
    ASSERT_TRUE(rest.ok);
    ASSERT_EQ(rest.result.at("grants").size(), 1u);
    EXPECT_EQ(rest.result.at("grants")[0].at("jti"), "01JOPSLIST0000000000000003");
    EXPECT_EQ(rest.result.at("next_cursor"), nullptr);
}


TEST_F(GrantOps, AnIssuedGrantIsRevokedAtEveryRecipientThenHere) {
    // A device without a mode refuses directives, and here all three must accept one, `a`
    // included, since it is a recipient of its own grant.
    for (IssuingPeer* peer : {&a, &b, &c})
        set_mode(*peer);
    const std::string jti = issue_to("01JOPSREVOKE00000000000001", "*", {a.record, b.record, c.record});
    ASSERT_EQ(b.installed_jtis(), std::vector<std::string>{jti});
    // Moves the clock away from the time of issue, so that the times checked below can only come
    // from the revocation.
    a.set_now(kIssueNow + 7);

    const RemoteAnswer answer = revoke(jti);
    ASSERT_TRUE(answer.ok) << answer.code;
    EXPECT_EQ(answer.result, Json::object());
    // The owner is asked once for the revocation and then once more for each of the three
    // directives.
    EXPECT_EQ(asked_actions(),
              (std::vector<std::string>{"revoke_grant", "issue_directive", "issue_directive", "issue_directive"}));
    EXPECT_EQ(owner().confirmations[0].second, Json::parse(R"({"jti":")" + jti + R"("})"));
    const std::string at = std::to_string(kIssueNow + 7);
    // All four times are set and equal, so the revocation was requested, confirmed and entered in
    // both ledger rows within this one call.
    EXPECT_EQ(revocation_state(jti), at + " " + at + " " + at + " " + at);
    EXPECT_EQ(a.texts("SELECT peer||' '||(confirmed_at IS NOT NULL) FROM issued_grant_revocation_targets ORDER BY peer"),
              (std::vector<std::string>{"dev-a 1", "dev-b 1", "dev-c 1"}));
    for (IssuingPeer* peer : {&a, &b, &c})
        EXPECT_EQ(peer->number("SELECT COUNT(*) FROM grants WHERE jti='" + jti + "' AND revoked_at IS NOT NULL"), 1)
            << peer->id;
    const auto revoked = ct::test::real_audit_entries(a.runtime(), "grant_revoked");
    ASSERT_FALSE(revoked.empty());
    EXPECT_EQ(revoked.back().at("jti"), ct::base::json::text(jti));
    EXPECT_EQ(revoked.back().at("by"), "local");
    EXPECT_EQ(revoked.back().at("propagated"), true);
    const auto ops = a.chain_ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "grant_revocation_requested"), 1);
    // The request must be in the chain before the first directive goes out, so a revocation that
    // stops halfway has left its trace.
    EXPECT_LT(std::find(ops.begin(), ops.end(), "grant_revocation_requested") - ops.begin(),
              std::find(ops.begin(), ops.end(), "directive_issued") - ops.begin());

    // Revoked already: no prompt, nothing more.
    const std::size_t asked = owner().confirmations.size();
    const std::size_t entries = a.chain_ops().size();
    EXPECT_TRUE(revoke(jti).ok);
    EXPECT_EQ(owner().confirmations.size(), asked);
    EXPECT_EQ(a.chain_ops().size(), entries);
}

TEST_F(GrantOps, AFailedPropagationStaysRequestedAndALaterCallResumes) {
    set_mode(c);  // "dev-b" has no mode yet and refuses every directive
    const std::string jti = issue_to("01JOPSREVOKE00000000000002", "*", {b.record, c.record});
    // With this setting in place the targets of the revocation below are "dev-b" and "dev-c", and
    // `a` is not among them.
    a.exec("INSERT INTO settings VALUES('global_excluded:dev-a','true','local',1)");

    // A grant issued here needs a strong answer to be revoked. A quick one fails before anything
    // is written, so not even a request remains.
    owner().confirmation = ct::core::ApprovalLevel::quick;
    EXPECT_EQ(answer_code(revoke(jti)), "insufficient_level");
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_grant_revocations"), 0);
    owner().confirmation = ct::core::ApprovalLevel::strong;

    // Recipients in id order: "dev-b" answers `ok` false first.
    EXPECT_EQ(answer_code(revoke(jti)), "grant_revoke_failed");
    // Only the request time is set. The grant itself is not marked revoked until its recipients
    // have confirmed.
    EXPECT_EQ(revocation_state(jti), "- - " + std::to_string(kIssueNow) + " -");
    // "dev-c" could have confirmed but is still open, because the first failure ends the round.
    EXPECT_EQ(a.texts("SELECT peer||' '||(confirmed_at IS NOT NULL) FROM issued_grant_revocation_targets ORDER BY peer"),
              (std::vector<std::string>{"dev-b 0", "dev-c 0"}));

    // "dev-b" does not answer at all: the wait gives up, the directive stays queued.
    set_mode(b);
    EXPECT_EQ(answer_code(revoke(jti, false)), "directive_result_timeout");
    const auto queued = a.outbox();
    // One directive, not two: recipients are served one after another, and "dev-c" is not reached
    // while "dev-b" is silent.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].to, "dev-b");
    EXPECT_EQ(queued[0].type.text(), "directive");
    // Drops the unanswered directive, so the resumed call has to succeed with the new ones it
    // sends.
    take_outbox(a);

    // Resumed: both answer now.
    const std::size_t directives = a.number("SELECT COUNT(*) FROM issued_directives");
    EXPECT_TRUE(revoke(jti).ok);
    // One new directive for each recipient, as neither had confirmed yet.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_directives"), static_cast<std::int64_t>(directives) + 2);
    EXPECT_EQ(a.texts("SELECT peer||' '||(confirmed_at IS NOT NULL) FROM issued_grant_revocation_targets ORDER BY peer"),
              (std::vector<std::string>{"dev-b 1", "dev-c 1"}));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_grants WHERE revoked_at IS NOT NULL"), 1);

    // A peer that confirmed before is skipped by a call that resumes.
    const std::string second = issue_to("01JOPSREVOKE00000000000003", "dev-c", {c.record});
    // Writes by hand the state of a revocation that was cut off late: requested at 1, confirmed by
    // its only recipient at 2, with the grant itself not yet marked.
    a.exec("INSERT INTO issued_grant_revocations(jti,requested_at) VALUES('" + second + "',1)");
    a.exec("INSERT INTO issued_grant_revocation_targets(jti,peer,confirmed_at) VALUES('" + second + "','dev-c',2)");
    const std::int64_t before = a.number("SELECT COUNT(*) FROM issued_directives");
    EXPECT_TRUE(revoke(second).ok);
    // No directive is sent again, yet the grant still gets its revocation time, so resuming
    // finishes the local part as well.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_directives"), before);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM issued_grants WHERE jti='" + second + "' AND revoked_at IS NOT NULL"), 1);
}

TEST_F(GrantOps, AGrantNotIssuedHereIsRevokedAfterThePromptAtAnyLevel) {
    // Unknown here: after the owner's word its id is refused from then on.
    owner().confirmation = ct::core::ApprovalLevel::quick;
    const RemoteAnswer unknown = call(RemoteOp::grant_revoke, Json::parse(R"({"jti":"01JOPSNEVERSEEN00000000001"})"));
    ASSERT_TRUE(unknown.ok) << unknown.code;
    EXPECT_EQ(unknown.result, Json::object());
    ASSERT_EQ(owner().confirmations.size(), 1u);
    EXPECT_EQ(owner().confirmations[0].first, "revoke_grant");
    EXPECT_EQ(owner().confirmations[0].second, Json::parse(R"({"jti":"01JOPSNEVERSEEN00000000001"})"));
    // The id is remembered although no grant with it was ever seen here.
    EXPECT_EQ(a.texts("SELECT jti FROM revoked_jti"), std::vector<std::string>{"01JOPSNEVERSEEN00000000001"});
    owner().confirmation = ct::core::ApprovalLevel::strong;
    ct::records::Grant later = grant("01JOPSNEVERSEEN00000000001", "dev-a");
    // Set to the right algorithm, and with a strong answer in place, so that the remembered id is
    // what stops the grant.
    later.iss_alg = a.strong->record_key().alg;
    EXPECT_EQ(answer_code(issue(ct::records::unsigned_grant_to_value(later))), "revoked_grant");

    // Held from another device: marked revoked here, nothing sent.
    hold_grant_of_c("01JOPSHELD0000000000000001");
    owner().confirmation = std::string("user_cancelled");
    EXPECT_EQ(answer_code(call(RemoteOp::grant_revoke, Json::parse(R"({"jti":"01JOPSHELD0000000000000001"})"))),
              "user_cancelled");
    // A cancelled prompt leaves the held grant untouched; the mark comes only after the owner
    // agrees.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM grants WHERE revoked_at IS NOT NULL"), 0);
    owner().confirmation = ct::core::ApprovalLevel::quick;
    EXPECT_TRUE(call(RemoteOp::grant_revoke, Json::parse(R"({"jti":"01JOPSHELD0000000000000001"})")).ok);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM grants WHERE revoked_at IS NOT NULL"), 1);
    // The issuer "dev-c" is not told. The revocation counts on this device alone, and a quick
    // approval is enough for it.
    EXPECT_EQ(a.outbox().size(), 0u);
    const auto revoked = ct::test::real_audit_entries(a.runtime(), "grant_revoked");
    ASSERT_FALSE(revoked.empty());
    EXPECT_EQ(revoked.back().at("by"), "local");

    // The operation reads `jti` and takes no other name for it, so these parameters are refused as
    // malformed.
    EXPECT_EQ(answer_code(call(RemoteOp::grant_revoke, Json::parse(R"({"id":"x"})"))), "invalid_json");
}

}  // namespace
}  // namespace ct::remote::testing
