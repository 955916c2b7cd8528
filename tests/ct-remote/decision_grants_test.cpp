// Grants implied by accepted decisions: the grant a decision stands for, its installation
// inside the decision's transaction, and the re-check of its stored proof.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "ct-base/saturating.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/grants/decision_grants.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalDecision;
using ct::records::ApprovalRequest;
using ct::records::Grant;
using ct::records::GrantScopeLevel;
using ct::records::ScopeMode;
using ct::records::ScopeOption;
using ct::records::Tristate;

using ScopeTexts = Tristate<std::vector<std::string>>;

// Fixture for decisions made by one paired device. A test signs a decision with scoped, puts it
// through apply, reads the resulting row back with the stored_ helpers and hands that row to
// verdict for the re-check. All of these find the row by its jti, which is "approval:" followed by
// the approval id.
class DecisionGrants : public EngineTest {
  protected:
    // The device belongs to whatever pair keeps it in; the fixture holds a reference. Pairing runs
    // while the fixture is built, so it is done before a test body starts.
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // Gives back the result code as text so that tests can compare it directly, and a failed lock
    // shows up as its own code. The lock ends with the call, which lets verdict take it again
    // later in the same test.
    std::string apply(const ApprovalDecision& decision) {
        auto state = runtime->lock_remote_state();
        if (!state)
            return code_of(state);
        return code_of(apply_remote_decision(*runtime, *state, phone.record(), decision, clock->now, clock->now));
    }
    // Signs last, after mode and until are in place, so the signed decision carries the final
    // scope. The scope level stays as decision_for set it.
    ApprovalDecision scoped(const ApprovalRequest& request, ScopeMode mode, std::int64_t until = 0) {
        ApprovalDecision decision = decision_for(phone, request);
        decision.scope.mode = mode;
        decision.scope.until = until;
        return phone.sign_decision(std::move(decision));
    }
    // Sets which scopes the approver may pick from. A decision for a wider mode than per_use needs
    // its option listed here first.
    OperationRequest offering(std::vector<ScopeOption> options, std::string session = "s-1") {
        OperationRequest input = use_input(std::move(session));
        input.scope_choices = std::move(options);
        return input;
    }
    std::int64_t grant_rows() { return number("SELECT COUNT(*) FROM grants"); }
    // Uses EXPECT because the ASSERT macros of gtest need a function that returns void.
    Grant stored_grant(const std::string& approval_id) {
        const auto text_of = text("SELECT object_json FROM grants WHERE jti=?1", {SqlValue("approval:" + approval_id)});
        EXPECT_TRUE(text_of.has_value());
        return ct::records::parse_grant_json(text_of.value_or("")).value();
    }
    Json stored_authority(const std::string& approval_id) {
        return json_of(
            text("SELECT authority_json FROM grants WHERE jti=?1", {SqlValue("approval:" + approval_id)}).value_or(""));
    }
    // Empty when the row is bound to no session, as for a merged per_use or a remember grant;
    // holds the session id for a per_session grant.
    std::optional<std::string> stored_session(const std::string& approval_id) {
        return text("SELECT session_id FROM grants WHERE jti=?1", {SqlValue("approval:" + approval_id)});
    }
    // Builds a match for exactly the operation that was approved, by loading its canonical request
    // back from the pending approval. Tests then change one field to see whether it matters. The
    // pending record can still be loaded after the decision was applied.
    GrantMatchRequest match_request(const std::string& approval_id, std::string session = "s-1") {
        GrantMatchRequest request;
        request.canonical = load_pending_approval(store(), approval_id).value().canonical;
        request.session_id = std::move(session);
        return request;
    }
    // The verdict on the stored row as a match would judge it.
    std::string verdict(const std::string& approval_id, const GrantMatchRequest& request,
                        std::optional<Grant> grant = std::nullopt, std::optional<Json> authority = std::nullopt,
                        std::optional<std::optional<std::string>> session = std::nullopt) {
        auto state = runtime->lock_remote_state();
        // The session override has three states: not given means the stored binding, a given but
        // empty inner value means a row without binding, and a text means a row bound to that
        // session.
        const auto session_id = session ? *session : stored_session(approval_id);
        // The view points into session_id, so that local must stay alive until the check below has
        // returned.
        std::optional<std::string_view> bound;
        if (session_id)
            bound = *session_id;
        // Grant and authority come from the row unless the caller passes edited ones, so a test
        // can try a changed proof without writing it to the database.
        const auto checked = verify_decision_authority(*runtime, store(), bound,
                                                       grant ? *grant : stored_grant(approval_id),
                                                       authority ? *authority : stored_authority(approval_id), request,
                                                       phone.record());
        // An error of the check itself is told apart from a verdict by its prefix: "abort
        // invalid_json" means no verdict was reached, while "reject invalid_grant" is a verdict on
        // the row.
        if (!checked)
            return "abort " + code_of(checked);
        switch (checked->verdict) {
            case GrantRowVerdict::pass:
                return "pass";
            case GrantRowVerdict::skip:
                return "skip";
            case GrantRowVerdict::reject:
                return "reject " + checked->code;
        }
        return "?";
    }
};

TEST_F(DecisionGrants, GrantFromDecisionTable) {
    constexpr std::int64_t t = kEngineStart;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // One row changes the base request and decision through edit, then describes the difference
    // from the base grant through expect. A null expect marks a row that must fail with the given
    // code.
    struct Case {
        const char* name;
        std::function<void(Json& canonical, ApprovalDecision& decision)> edit;
        std::function<void(Grant&)> expect;  // applied to the per_use grant at t
        const char* code = "ok";
        std::int64_t verified_at = t;
    };
    const auto mode = [](ApprovalDecision& d, ScopeMode m) { d.scope.mode = m; };
    const Case cases[] = {
        {"per_use", [](Json&, ApprovalDecision&) {}, [](Grant&) {}},
        {"per_credential without unlock_ttl_s", [&](Json&, ApprovalDecision& d) { mode(d, ScopeMode::per_credential); },
         [](Grant& g) { g.exp = t + 43200; }},
        {"per_credential with unlock_ttl_s", [&](Json& c, ApprovalDecision& d) {
             // A positive whole unlock_ttl_s on the request replaces the default life of 43200
             // seconds, so this grant ends at t + 600.
             mode(d, ScopeMode::per_credential);
             c["unlock_ttl_s"] = 600;
         }, [](Grant& g) { g.exp = t + 600; }},
        {"negative unlock_ttl_s", [&](Json& c, ApprovalDecision& d) {
             // A negative value falls back to the default and gives t + 43200. Taken as it stands
             // it would give t - 5, a grant that ends before it starts.
             mode(d, ScopeMode::per_credential);
             c["unlock_ttl_s"] = -5;
         }, [](Grant& g) { g.exp = t + 43200; }},
        {"fractional unlock_ttl_s", [&](Json& c, ApprovalDecision& d) {
             // A fraction is neither rounded nor refused: 1.5 counts as no value, and the default
             // of 43200 applies.
             mode(d, ScopeMode::per_credential);
             c["unlock_ttl_s"] = 1.5;
         }, [](Grant& g) { g.exp = t + 43200; }},
        {"per_credential saturates", [&](Json&, ApprovalDecision& d) { mode(d, ScopeMode::per_credential); },
         [&](Grant& g) {
             // Adding 43200 to kMax - 10 would overflow a signed 64-bit integer, so the end stops
             // at kMax while nbf keeps the exact start.
             g.exp = kMax;
             g.nbf = kMax - 10;
         }, "ok", kMax - 10},
        {"per_use saturates", [](Json&, ApprovalDecision&) {}, [&](Grant& g) {
             // The same bound for the 30 seconds of per_use: start and end are both kMax here.
             g.exp = kMax;
             g.nbf = kMax;
         }, "ok", kMax},
        {"per_session: device level, no credential", [&](Json&, ApprovalDecision& d) { mode(d, ScopeMode::per_session); },
         [](Grant& g) {
             // A per_session grant has the default life, but it moves up to device level and names
             // no credential, although the request has one.
             g.exp = t + 43200;
             g.scope.level = GrantScopeLevel::device;
             g.scope.credential = {};
         }},
        {"a device scope level", [&](Json&, ApprovalDecision& d) {
             // The mode stays per_credential and just the level changes, which shows that the
             // decision's level also decides whether the grant names a credential.
             mode(d, ScopeMode::per_credential);
             d.scope.level = ct::records::DecisionScopeLevel::device;
         }, [](Grant& g) {
             g.exp = t + 43200;
             g.scope.level = GrantScopeLevel::device;
             g.scope.credential = {};
         }},
        {"remember until", [&](Json&, ApprovalDecision& d) {
             // For remember the end is the until of the decision itself, here t + 28800, and not a
             // span counted from the time of verification.
             mode(d, ScopeMode::remember);
             d.scope.until = t + 8 * 3600;
         }, [](Grant& g) { g.exp = t + 8 * 3600; }},
        {"standing: no end", [&](Json&, ApprovalDecision& d) { mode(d, ScopeMode::standing); },
         [](Grant& g) { g.exp.reset(); }},
        {"grant_limits hosts narrow", [](Json& c, ApprovalDecision&) { c["grant_limits"] = json_of(R"({"hosts":["one.example"]})"); },
         [](Grant& g) { g.scope.hosts = ScopeTexts(std::vector<std::string>{"one.example"}); }},
        {"grant_limits methods and empty hosts",
         [](Json& c, ApprovalDecision&) { c["grant_limits"] = json_of(R"({"hosts":[],"methods":["GET","HEAD"]})"); },
         [](Grant& g) {
             // An empty hosts list stays an empty list. It does not fall back to the host of the
             // request, and it is not the same as hosts being unset, which the row without host or
             // method expects.
             g.scope.hosts = ScopeTexts(std::vector<std::string>{});
             g.scope.methods = ScopeTexts(std::vector<std::string>{"GET", "HEAD"});
         }},
        {"grant_limits not an object", [](Json& c, ApprovalDecision&) { c["grant_limits"] = "x"; }, [](Grant&) {}},
        {"grant_limits hosts null", [](Json& c, ApprovalDecision&) { c["grant_limits"] = json_of(R"({"hosts":null})"); },
         nullptr, "invalid_json"},
        {"grant_limits methods not texts", [](Json& c, ApprovalDecision&) { c["grant_limits"] = json_of(R"({"methods":[1]})"); },
         nullptr, "invalid_json"},
        {"no host or method", [](Json& c, ApprovalDecision&) {
             // Without host and method on the request, and without grant_limits, there is nothing
             // to restrict the grant to, so both fields stay unset instead of becoming empty
             // lists.
             c.erase("host");
             c.erase("method");
         }, [](Grant& g) {
             g.scope.hosts = {};
             g.scope.methods = {};
         }},
        {"credential scope without a credential", [](Json& c, ApprovalDecision&) { c.erase("credential"); }, nullptr,
         "invalid_scope"},
        {"per_session without a credential", [&](Json& c, ApprovalDecision& d) {
             // A missing credential is no obstacle here, since a device-level grant names none.
             // The row before, with the default credential level, fails with invalid_scope for the
             // same request.
             c.erase("credential");
             mode(d, ScopeMode::per_session);
         }, [](Grant& g) {
             g.exp = t + 43200;
             g.scope.level = GrantScopeLevel::device;
             g.scope.credential = {};
         }},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that an edit such as erasing the credential cannot leak into
        // the next one.
        Json canonical = use_canonical();
        canonical["nonce"] = "n-1";
        // This end of the request does not show up in the expected grant, whose times are counted
        // from verified_at.
        canonical["exp"] = t + 300;
        // Scope mode and level keep their defaults, which the first row expects to act as per_use
        // at credential level.
        ApprovalDecision decision;
        decision.approval_id = "ap-1";
        decision.decision = ct::records::Decision::allow;
        decision.approver = phone.id();
        // The edit works on the JSON before it is read as a record. The read must succeed even for
        // bad grant_limits, so that the refusal is seen to come from grant_from_decision.
        c.edit(canonical, decision);
        store::PendingApprovalRecord pending;
        const auto read = ct::records::from_value<ct::records::CanonicalRequest>(canonical);
        ASSERT_TRUE(read.ok()) << c.name << ": " << code_of(read);
        pending.canonical = *read;
        const auto got = grant_from_decision(pending, decision, phone.record(), c.verified_at, kOwnDevice);
        // Must be fatal: a row with an unexpected error would otherwise go on to dereference a
        // result that holds no grant.
        ASSERT_EQ(code_of(got), c.code) << c.name;
        if (!c.expect)
            continue;
        // The full per_use grant for the unedited request. Comparing whole records means that a
        // field changed by accident fails the row as well.
        Grant want;
        want.jti = "approval:ap-1";
        want.origin = "approval:ap-1";
        want.iss = phone.id();
        want.iss_kind = ct::records::ApproverKind::parse("device");
        want.iss_alg = ct::records::SignatureAlgorithm::ES256;
        want.aud = std::string(kOwnDevice);
        want.scope.level = GrantScopeLevel::credential;
        want.scope.credential = std::string("github/main");
        want.scope.hosts = ScopeTexts(std::vector<std::string>{"api.example.com"});
        want.scope.methods = ScopeTexts(std::vector<std::string>{"GET"});
        want.scope.max_tier = ct::records::Tier::T1;
        want.nbf = c.verified_at;
        // Saturating, because one row verifies at kMax, where a plain addition of 30 would
        // overflow in the test itself.
        want.exp = ct::base::saturating_add(c.verified_at, 30);
        // Runs after the base values are set, so a row needs to state just what differs.
        c.expect(want);
        // Compared as records: a saturated time has no canonical text.
        EXPECT_TRUE(*got == want) << c.name << ": " << ct::records::to_json(*got);
    }
}

// The algorithm written into the grant follows the key the approver holds for the decision's
// approval level, not a fixed choice per device.
TEST_F(DecisionGrants, TheApproverKeyOfTheLevelNamesTheAlgorithm) {
    auto& rsa = pair("dev-rsa", {.quick = true, .strong = true, .rsa_strong = true});
    // Has no strong key, so a decision at level strong has no key to name and the grant is refused
    // with unsupported_authority.
    auto& quick_only = pair("dev-quick", {.quick = true, .strong = false});
    store::PendingApprovalRecord pending;
    pending.canonical = ct::records::from_value<ct::records::CanonicalRequest>(
                            [] {
                                Json c = use_canonical();
                                c["nonce"] = "n";
                                c["exp"] = 1;
                                return c;
                            }())
                            .value();
    ApprovalDecision decision;
    decision.approval_id = "ap-1";
    // Both halves of the test use this level: the first device answers it with an RSA key and
    // gives RS256, the second has nothing to answer it with.
    decision.level = ct::records::ApprovalLevel::strong;
    decision.approver = rsa.id();
    EXPECT_EQ(grant_from_decision(pending, decision, rsa.record(), 5, kOwnDevice).value().iss_alg,
              ct::records::SignatureAlgorithm::RS256);
    decision.approver = quick_only.id();
    EXPECT_EQ(code_of(grant_from_decision(pending, decision, quick_only.record(), 5, kOwnDevice)),
              "unsupported_authority");
}

TEST_F(DecisionGrants, PerUseInstallsOnlyForMergedRequests) {
    const ApprovalRequest single = created(use_input("s-1"));
    EXPECT_EQ(apply(scoped(single, ScopeMode::per_use)), "ok");
    // A per_use decision on a request that was not merged succeeds without leaving a grant row.
    EXPECT_EQ(grant_rows(), 0);

    clock->now += 100;
    created(use_input("s-2"));
    clock->now += 1;
    created(use_input("s-2"));
    // The third identical request from s-2. Creating them folds them into one approval with
    // merged_count 3, and this count is what makes the per_use decision install a grant.
    const ApprovalRequest merged = created(use_input("s-2"));
    ASSERT_EQ(merged.merged_count, 3u);
    EXPECT_EQ(apply(scoped(merged, ScopeMode::per_use)), "ok");
    ASSERT_EQ(grant_rows(), 1);
    const Grant grant = stored_grant(merged.approval_id);
    // The clock has not moved since the decision was applied, so the end is exactly 30 seconds
    // after verification.
    EXPECT_EQ(grant.exp, clock->now + 30);
    EXPECT_EQ(grant.scope.credential, Tristate<std::string>(std::string("github/main")));
    // The requests came from s-2, yet the row is not bound to that session, which is why the match
    // from s-other below passes.
    EXPECT_FALSE(stored_session(merged.approval_id).has_value());
    const Json authority = stored_authority(merged.approval_id);
    EXPECT_EQ(authority["kind"], "approval_decision");
    // This time is part of the stored proof, and the grant's times depend on it. A later test
    // moves it by one second and expects a reject.
    EXPECT_EQ(authority["verified_at"], clock->now.load());
    const auto entry = last_entry("grant_installed");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->at("jti"), "approval:" + merged.approval_id);
    EXPECT_EQ(entry->at("iss"), phone.id());
    EXPECT_EQ(entry->at("approval_id"), merged.approval_id);
    EXPECT_EQ(entry->at("max_tier"), "T1");

    // It covers the same operation from any session, and no other operation.
    EXPECT_EQ(verdict(merged.approval_id, match_request(merged.approval_id, "s-other")), "pass");
    // Another path gives skip and not reject: the grant is intact, it just does not cover this
    // operation.
    GrantMatchRequest other = match_request(merged.approval_id);
    other.canonical.path = "/repos/y";
    EXPECT_EQ(verdict(merged.approval_id, other), "skip");
    // A retry carries a new nonce and a later end. Neither counts towards being the same
    // operation, otherwise a merged grant could not serve the repeated requests.
    GrantMatchRequest retried = match_request(merged.approval_id);
    retried.canonical.nonce = "another";
    retried.canonical.exp += 99;
    EXPECT_EQ(verdict(merged.approval_id, retried), "pass");
}

TEST_F(DecisionGrants, PerSessionIsADeviceGrantBoundToTheSession) {
    const ApprovalRequest request = created(offering({ScopeOption::per_session}, "s-7"));
    EXPECT_EQ(apply(scoped(request, ScopeMode::per_session)), "ok");
    const Grant grant = stored_grant(request.approval_id);
    EXPECT_EQ(grant.scope.level, GrantScopeLevel::device);
    EXPECT_FALSE(grant.scope.credential.has_value());
    EXPECT_EQ(stored_session(request.approval_id), "s-7");
    EXPECT_EQ(verdict(request.approval_id, match_request(request.approval_id, "s-7")), "pass");
    // A row whose binding does not fit its scope is refused.
    EXPECT_EQ(verdict(request.approval_id, match_request(request.approval_id), std::nullopt, std::nullopt,
                      std::optional<std::string>("s-8")),
              "reject invalid_grant");
    // The outer optional is set and the inner one is empty, so the row is judged as having no
    // session. A per_session grant without a binding is refused like one with the wrong binding.
    EXPECT_EQ(verdict(request.approval_id, match_request(request.approval_id), std::nullopt, std::nullopt,
                      std::optional<std::string>()),
              "reject invalid_grant");
}

TEST_F(DecisionGrants, RememberEndsAtUntil) {
    const ApprovalRequest request = created(offering({ScopeOption::remember_8h}));
    // Read from the same clock value at which the decision is applied below, so the span is
    // exactly the offered eight hours, 28800 seconds.
    const std::int64_t until = clock->now + 8 * 3600;
    EXPECT_EQ(apply(scoped(request, ScopeMode::remember, until)), "ok");
    const Grant grant = stored_grant(request.approval_id);
    EXPECT_EQ(grant.exp, until);
    EXPECT_EQ(grant.scope.level, GrantScopeLevel::credential);
    EXPECT_FALSE(stored_session(request.approval_id).has_value());
    EXPECT_EQ(verdict(request.approval_id, match_request(request.approval_id, "s-any")), "pass");
}

TEST_F(DecisionGrants, GrantLimitsOfTheRequestNarrowOrRefuse) {
    Json canonical = use_canonical();
    // The limit takes the place of the host of the request: the stored grant lists
    // uploads.example.com alone.
    canonical["grant_limits"] = json_of(R"({"hosts":["uploads.example.com"]})");
    OperationRequest narrowed = offering({ScopeOption::per_credential}, "s-1");
    narrowed.canonical = JsonBox(canonical);
    const ApprovalRequest request = created(std::move(narrowed));
    EXPECT_EQ(apply(scoped(request, ScopeMode::per_credential)), "ok");
    EXPECT_EQ(stored_grant(request.approval_id).scope.hosts,
              ScopeTexts(std::vector<std::string>{"uploads.example.com"}));

    // The request is still accepted with this null. The error appears when the decision is applied
    // and the grant has to be worked out.
    canonical["grant_limits"] = json_of(R"({"hosts":null})");
    OperationRequest refused = offering({ScopeOption::per_credential}, "s-2");
    refused.canonical = JsonBox(canonical);
    const ApprovalRequest bad = created(std::move(refused));
    EXPECT_EQ(apply(scoped(bad, ScopeMode::per_credential)), "invalid_json");
    // The failed installation takes the decision back with it, so the approval still waits for an
    // answer.
    EXPECT_EQ(row_state(bad.approval_id), "waiting");
    // The one row is the grant of the first decision; the refused one added nothing.
    EXPECT_EQ(grant_rows(), 1);
}

TEST_F(DecisionGrants, UnlockSetsTheSessionUnlockAndAdminInstallsNothing) {
    // Filled in by hand and passed straight to install_grant_from_decision, so no approval row or
    // signature takes part in this test.
    store::PendingApprovalRecord pending;
    pending.request.kind = ct::records::ApprovalKind::unlock;
    pending.session_id = "s-9";
    ApprovalDecision decision;
    decision.approval_id = "ap-u";
    decision.approver = phone.id();
    decision.scope.mode = ScopeMode::per_session;
    // Captures pending by reference, so the change to admin further down takes effect on the next
    // call.
    const auto install = [&] {
        auto state = runtime->lock_remote_state();
        return code_of(install_grant_from_decision(*runtime, *state, pending, decision));
    };
    EXPECT_EQ(install(), "ok");
    EXPECT_EQ(number("SELECT CAST(value_json AS INTEGER) FROM settings WHERE key='unlock:s-9'"),
              clock->now + static_cast<std::int64_t>(runtime->default_unlock_ttl_s()));
    // A stored unlock_ttl takes precedence over the default of the runtime from the next
    // installation on.
    ASSERT_EQ(code_of(put_setting_u64(store(), "unlock_ttl", 900, "owner", 1)), "ok");
    // Moves the time so that the second write can be told from the first: value and set_at must
    // both follow the new clock.
    clock->now += 5;
    EXPECT_EQ(install(), "ok");
    EXPECT_EQ(number("SELECT CAST(value_json AS INTEGER) FROM settings WHERE key='unlock:s-9'"), clock->now + 900);
    EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='unlock:s-9'"), "remote:dev-phone");
    EXPECT_EQ(number("SELECT set_at FROM settings WHERE key='unlock:s-9'"), clock->now);

    pending.request.kind = ct::records::ApprovalKind::admin;
    // A fresh session id, because the setting for s-9 already exists and would hide whether admin
    // wrote one.
    pending.session_id = "s-10";
    EXPECT_EQ(install(), "ok");
    // Counts for both kinds: the unlocks above wrote a setting and no grant row either.
    EXPECT_EQ(grant_rows(), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM settings WHERE key='unlock:s-10'"), 0);
}

TEST_F(DecisionGrants, AnEditedRowOrProofNoLongerPasses) {
    const ApprovalRequest request = created(offering({ScopeOption::per_credential}));
    ASSERT_EQ(apply(scoped(request, ScopeMode::per_credential)), "ok");
    const std::string id = request.approval_id;
    EXPECT_EQ(verdict(id, match_request(id)), "pass");

    // The stored object widened by hand.
    Json widened = json_of(text("SELECT object_json FROM grants").value());
    widened["scope"]["hosts"] = json_of(R"(["api.example.com","evil.example"])");
    // Needs no WHERE clause, as this test has installed a single grant.
    exec("UPDATE grants SET object_json=?1", {SqlValue(compact(widened))});
    // The proof is untouched, but the row now claims a host that the proof does not give, so the
    // two no longer agree.
    EXPECT_EQ(verdict(id, match_request(id)), "reject invalid_grant");

    const Json authority = stored_authority(id);
    // The expected text separates two outcomes. A proof that cannot be read, such as verified_at
    // 1.5, ends the check with an error; one that reads well but no longer fits the grant, such as
    // verified_at one second later, is a reject.
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        const char* verdict;
    };
    const Case cases[] = {
        {"untouched", [](Json&) {}, "pass"},
        {"verified_at a fraction", [](Json& a) { a["verified_at"] = 1.5; }, "abort invalid_grant"},
        {"verified_at moved", [](Json& a) { a["verified_at"] = a["verified_at"].get<std::int64_t>() + 1; },
         "reject invalid_grant"},
        {"decision unreadable", [](Json& a) { a["decision"] = 3; }, "abort invalid_json"},
        {"a deny", [](Json& a) { a["decision"]["decision"] = "deny"; }, "reject invalid_grant"},
        {"request edited", [](Json& a) { a["request"]["merged_count"] = 9; }, "reject invalid_grant"},
        {"canonical edited", [](Json& a) { a["canonical"]["purpose"] = "other"; }, "reject invalid_grant"},
        {"another approval", [](Json& a) { a["decision"]["approval_id"] = "01NOPE"; }, "abort not_waiting"},
    };
    // With the row restored, each proof edit is judged on its own.
    Json restored = widened;
    // Puts back the single approved host. The "untouched" row confirms this, since a wrongly
    // restored grant would fail there too.
    restored["scope"]["hosts"] = json_of(R"(["api.example.com"])");
    exec("UPDATE grants SET object_json=?1", {SqlValue(compact(restored))});
    for (const Case& c : cases) {
        // A copy for each row, so the edits do not add up.
        Json edited = authority;
        c.edit(edited);
        EXPECT_EQ(verdict(id, match_request(id), std::nullopt, edited), c.verdict) << c.name;
    }
}

TEST_F(DecisionGrants, ADecisionGrantIsMatchedUntilItsRowIsEdited) {
    const ApprovalRequest request = created(offering({ScopeOption::per_credential}, "s-1"));
    ASSERT_EQ(apply(scoped(request, ScopeMode::per_credential)), "ok");
    const std::string jti = "approval:" + request.approval_id;
    // Goes through the full search over stored grants, not the check of a single row, and returns
    // the jtis it found.
    const auto matched = [&](std::string session) {
        GrantMatchRequest r = match_request(request.approval_id, std::move(session));
        r.allowed_hosts = {"api.example.com"};
        r.allowed_methods = {"GET"};
        const auto got = match_standing_grant(*runtime, r);
        EXPECT_TRUE(got.ok()) << code_of(got);
        // On an error the list is not empty, so a failed call cannot be mistaken for "no grant
        // matches" in the checks for an empty result.
        return got.ok() ? *got : std::vector<std::string>{"error"};
    };
    EXPECT_EQ(matched("s-1"), std::vector<std::string>{jti});
    // A per_credential grant from s-1 does not serve s-2.
    EXPECT_TRUE(matched("s-2").empty());

    Json widened = json_of(text("SELECT object_json FROM grants").value());
    widened["scope"]["hosts"] = json_of(R"(["api.example.com","evil.example"])");
    exec("UPDATE grants SET object_json=?1", {SqlValue(compact(widened))});
    // Two rounds show that a rejected row stays in place and is judged and logged anew on the next
    // match, hence the count of 2 below.
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(matched("s-1").empty()) << round;
        const auto rejected = last_entry("grant_rejected");
        ASSERT_TRUE(rejected.has_value());
        // The approval_id field of this entry holds the full jti with its prefix, unlike the
        // grant_installed entry, which holds the bare approval id.
        EXPECT_EQ(rejected->at("approval_id"), jti);
        EXPECT_EQ(rejected->at("reason"), "invalid_grant");
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')='grant_rejected'"), 2);
    // Just the first match from s-1 counted as a use; the miss from s-2 and the two rejections did
    // not.
    EXPECT_EQ(number("SELECT uses_n FROM grant_use_stats"), 1);
}

}  // namespace
}  // namespace ct::remote::store::testing
