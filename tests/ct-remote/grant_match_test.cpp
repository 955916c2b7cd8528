// Matching an operation against the standing grants of a real approvals database: which
// rows are read, which cover, what a use charges and audits, and what an abort leaves.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/verified_signatures.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::Grant;
using ct::records::Tier;
using Texts = std::vector<std::string>;

class GrantMatch : public EngineTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // A signed grant stored as an installation leaves it (whatever its times).
    Grant add(std::string jti, const std::function<void(Grant&)>& edit = nullptr, ApprovalLevel level = ApprovalLevel::quick,
              std::optional<std::string> session = std::nullopt) {
        Grant grant = phone_grant(phone.id());
        grant.jti = std::move(jti);
        if (edit)
            edit(grant);
        grant = phone.sign_grant(std::move(grant), level);
        std::optional<std::string_view> bound;
        if (session)
            bound = *session;
        EXPECT_EQ(code_of(insert_grant(store(), grant, grant_authority_value(SignedGrantAuthority{level}), bound, 1)), "ok");
        return grant;
    }
    GrantMatchRequest request(const std::function<void(GrantMatchRequest&)>& edit = nullptr) {
        GrantMatchRequest out;
        Json canonical = use_canonical();
        canonical["nonce"] = "n-1";
        canonical["exp"] = kEngineStart + 300;
        out.canonical = ct::records::from_value<ct::records::CanonicalRequest>(canonical).value();
        out.allowed_hosts = {"api.example.com"};
        out.allowed_methods = {"GET"};
        out.session_id = "s-1";
        out.tier = Tier::T0;
        if (edit)
            edit(out);
        return out;
    }
    // The ids matched, or the error's code.
    std::string match(const GrantMatchRequest& r) {
        const auto got = match_standing_grant(*runtime, r);
        if (!got)
            return "error " + code_of(got);
        std::string out;
        for (const std::string& jti : *got)
            out += (out.empty() ? "" : ",") + jti;
        return out;
    }
    std::int64_t entries(std::string_view op) {
        return number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')=?1",
                      {SqlValue(std::string(op))});
    }
    std::int64_t uses(const std::string& jti) {
        return number("SELECT COALESCE((SELECT uses_n FROM grant_use_stats WHERE jti=?1), 0)", {SqlValue(jti)});
    }
    std::optional<std::string> left(const std::string& jti) {
        return text("SELECT budget_left_json FROM grants WHERE jti=?1", {SqlValue(jti)});
    }
    void retire(const std::string& jti) { exec("UPDATE grants SET revoked_at=1 WHERE jti=?1", {SqlValue(jti)}); }
};

TEST_F(GrantMatch, RowsOutsideTheirTimeOrRevokedAreNeverRead) {
    add("a-future", [](Grant& g) { g.nbf = kEngineStart + 1; });
    add("b-passed", [](Grant& g) { g.exp = kEngineStart - 1; });
    add("c-revoked");
    retire("c-revoked");
    add("d-tombstoned");
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES ('d-tombstoned', 1)");
    // Unreadable objects: reading any of them would abort the match.
    exec("UPDATE grants SET object_json='{'");
    const auto chain = chain_ops().size();
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grant_use_stats"), 0);
    EXPECT_EQ(chain_ops().size(), chain);
}

TEST_F(GrantMatch, CoverageTable) {
    struct Case {
        const char* name;
        std::function<void(Grant&)> grant;
        std::function<void(GrantMatchRequest&)> request;
        bool covered;
        ApprovalLevel level = ApprovalLevel::quick;
    };
    const auto none = [](auto&) {};
    const auto path = [](const char* p) { return [p](GrantMatchRequest& r) { r.canonical.path = p; }; };
    const auto paths = [](Texts list) { return [list](Grant& g) { g.scope.paths = list; }; };
    const Case cases[] = {
        {"the base grant", none, none, true},
        {"an unlock", none, [](GrantMatchRequest& r) { r.canonical.kind = ct::records::ApprovalKind::unlock; }, false},
        {"an admin request", none, [](GrantMatchRequest& r) { r.canonical.kind = ct::records::ApprovalKind::admin; },
         false},
        {"T1 grant, T2 use", none, [](GrantMatchRequest& r) { r.tier = Tier::T2; }, false},
        {"T1 grant, T1 use", none, [](GrantMatchRequest& r) { r.tier = Tier::T1; }, true},
        {"another credential", [](Grant& g) { g.scope.credential = std::string("gitlab/ci"); }, none, false},
        {"device level, any credential", [](Grant& g) {
             g.scope.level = ct::records::GrantScopeLevel::device;
             g.scope.credential = std::string("gitlab/ci");
         }, none, true},
        {"no hosts, host allowed", none, none, true},
        {"no hosts, host not allowed", none, [](GrantMatchRequest& r) { r.allowed_hosts = {"other.example"}; }, false},
        {"hosts in another case", [](Grant& g) { g.scope.hosts = Texts{"API.Example.COM"}; }, none, true},
        {"hosts in both lists only", [](Grant& g) { g.scope.hosts = Texts{"api.example.com"}; },
         [](GrantMatchRequest& r) { r.allowed_hosts = {"other.example"}; }, false},
        {"another host", [](Grant& g) { g.scope.hosts = Texts{"uploads.example.com"}; }, none, false},
        {"empty host list", [](Grant& g) { g.scope.hosts = Texts{}; }, none, false},
        {"no allowed hosts", none, [](GrantMatchRequest& r) { r.allowed_hosts = {}; }, false},
        {"host with no host asked", [](Grant& g) { g.scope.hosts = Texts{"api.example.com"}; },
         [](GrantMatchRequest& r) { r.canonical.host.reset(); }, false},
        {"no hosts and no host asked", none, [](GrantMatchRequest& r) { r.canonical.host.reset(); }, true},
        {"methods exact", [](Grant& g) { g.scope.methods = Texts{"GET"}; }, none, true},
        {"methods case differs", [](Grant& g) { g.scope.methods = Texts{"get"}; }, none, false},
        {"method not allowed", none, [](GrantMatchRequest& r) { r.allowed_methods = {"POST"}; }, false},
        {"/items/* one segment", paths({"/items/*"}), path("/items/7"), true},
        {"/items/* two segments", paths({"/items/*"}), path("/items/7/parts"), false},
        {"/items/** one segment", paths({"/items/**"}), path("/items/7"), true},
        {"/items/** two segments", paths({"/items/**"}), path("/items/7/parts"), true},
        {"path normalised first", paths({"/items/*"}), path("/items/x/../7"), true},
        {"paths without a path", paths({"/**"}), [](GrantMatchRequest& r) { r.canonical.path.reset(); }, false},
        {"agent equal", [](Grant& g) { g.scope.agent = std::string("codex:/home/o/p"); }, none, true},
        {"agent differs", [](Grant& g) { g.scope.agent = std::string("codex:/home/o"); }, none, false},
        {"T2 grant, T2 use", [](Grant& g) {
             g.scope.max_tier = Tier::T2;
             g.origin = "settings";
         }, [](GrantMatchRequest& r) { r.tier = Tier::T2; }, true, ApprovalLevel::strong},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string jti = "g-" + std::to_string(n++);
        add(jti, c.grant, c.level);
        EXPECT_EQ(match(request(c.request)), c.covered ? jti : "") << c.name;
        EXPECT_EQ(uses(jti), c.covered ? 1 : 0) << c.name;
        retire(jti);
    }
    EXPECT_EQ(entries("grant_rejected"), 0);
}

TEST_F(GrantMatch, AUseIsAuditedWithItsDigestAndAT2UseTwice) {
    add("t2", [](Grant& g) {
        g.scope.max_tier = Tier::T2;
        g.origin = "settings";
    }, ApprovalLevel::strong);
    const GrantMatchRequest r = request([](GrantMatchRequest& x) { x.tier = Tier::T2; });
    ASSERT_EQ(match(r), "t2");
    const auto use = last_entry("use");
    ASSERT_TRUE(use.has_value());
    const std::string digest = ct::records::approval_digest(r.canonical).value();
    EXPECT_EQ(use->at("digest"), digest);
    EXPECT_EQ(use->at("tier"), "T2");
    EXPECT_EQ(use->at("jtis"), json_of(R"(["t2"])"));
    EXPECT_EQ(use->at("approval_path"), "grant:t2");
    EXPECT_EQ(use->at("unattended_t2"), true);
    const auto t2 = last_entry("unattended_t2");
    ASSERT_TRUE(t2.has_value());
    EXPECT_EQ(t2->at("digest"), digest);
    EXPECT_EQ(t2->at("jtis"), json_of(R"(["t2"])"));
    EXPECT_EQ(number("SELECT last_used_at FROM grant_use_stats WHERE jti='t2'"), kEngineStart);
}

TEST_F(GrantMatch, TwoCallsPerHourAcrossTwoBuckets) {
    add("b", [](Grant& g) {
        g.budget = ct::records::Budget{.calls = 2, .per = ct::records::BudgetPeriod::one_hour};
        g.exp = kEngineStart + 86400;
    });
    EXPECT_EQ(match(request()), "b");
    EXPECT_EQ(left("b"), R"({"bucket":0,"bytes_left":null,"calls_left":1})");
    EXPECT_EQ(entries("grant_exhausted"), 0);
    EXPECT_EQ(match(request()), "b");
    EXPECT_EQ(left("b"), R"({"bucket":0,"bytes_left":null,"calls_left":0})");
    EXPECT_EQ(entries("grant_exhausted"), 1);
    const auto exhausted = last_entry("grant_exhausted");
    EXPECT_EQ(exhausted->at("jti"), "b");
    EXPECT_EQ(exhausted->at("iss"), phone.id());
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(uses("b"), 2);
    // The bucket counts from nbf (ten seconds before the start): the next begins at +3590.
    clock->now = kEngineStart + 3589;
    EXPECT_EQ(match(request()), "");
    clock->now = kEngineStart + 3590;
    EXPECT_EQ(match(request()), "b");
    EXPECT_EQ(left("b"), R"({"bucket":1,"bytes_left":null,"calls_left":1})");
}

TEST_F(GrantMatch, AByteBudgetSmallerThanTheRequestSkips) {
    add("bytes", [](Grant& g) { g.budget = ct::records::Budget{.calls = 5, .per = ct::records::BudgetPeriod::one_day, .bytes = std::uint64_t{100}}; });
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 101; })), "");
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 60; })), "bytes");
    EXPECT_EQ(left("bytes"), R"({"bucket":0,"bytes_left":40,"calls_left":4})");
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 40; })), "bytes");
    EXPECT_EQ(left("bytes"), R"({"bucket":0,"bytes_left":0,"calls_left":3})");
    EXPECT_EQ(entries("grant_exhausted"), 1);
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 1; })), "");
    EXPECT_EQ(match(request()), "bytes");
}

TEST_F(GrantMatch, EveryCoveringGrantIsChargedInJtiOrder) {
    add("z-second");
    add("a-first");
    EXPECT_EQ(match(request()), "a-first,z-second");
    EXPECT_EQ(uses("a-first"), 1);
    EXPECT_EQ(uses("z-second"), 1);
    EXPECT_EQ(last_entry("use")->at("approval_path"), "grant:a-first,z-second");
    EXPECT_EQ(last_entry("use")->at("unattended_t2"), false);
    EXPECT_EQ(entries("unattended_t2"), 0);
}

TEST_F(GrantMatch, ASessionBoundGrantCoversOnlyItsSession) {
    add("bound", nullptr, ApprovalLevel::quick, std::string("s-2"));
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.session_id = "s-2"; })), "bound");
}

TEST_F(GrantMatch, ACorruptBudgetInItsBucketAbortsTheMatch) {
    const auto budget = [](Grant& g) { g.budget = ct::records::Budget{.calls = 3, .per = ct::records::BudgetPeriod::one_hour}; };
    add("a-good");
    add("b-corrupt", budget);
    struct Case {
        const char* stored;
        const char* result;
    };
    const Case cases[] = {
        {R"({"bucket":0,"bytes_left":null,"calls_left":-1})", "error invalid_budget"},
        {R"({"bucket":0,"bytes_left":null,"calls_left":"2"})", "error invalid_budget"},
        {R"({"bucket":0,"bytes_left":null})", "error invalid_budget"},
        {R"({"bucket":0,"calls_left":1,"calls_left":1})", "error invalid_json"},
        {R"({"bucket":7,"bytes_left":null,"calls_left":-1})", "a-good,b-corrupt"},
        {R"({"bucket":"0","calls_left":-1})", "a-good,b-corrupt"},
        {R"([1])", "a-good,b-corrupt"},
        {R"({"bucket":0,"bytes_left":"x","calls_left":1})", "a-good,b-corrupt"},
    };
    for (const Case& c : cases) {
        exec("UPDATE grants SET budget_left_json=?1 WHERE jti='b-corrupt'", {SqlValue(std::string(c.stored))});
        const auto uses_before = uses("a-good");
        const auto rejected_before = entries("grant_rejected");
        const auto use_before = entries("use");
        const std::string got = match(request());
        EXPECT_EQ(got, c.result) << c.stored;
        if (got.starts_with("error")) {
            EXPECT_EQ(uses("a-good"), uses_before) << c.stored;
            EXPECT_EQ(left("b-corrupt"), c.stored) << c.stored;
            EXPECT_EQ(entries("use"), use_before) << c.stored;
            EXPECT_EQ(entries("grant_rejected"), rejected_before + 1) << c.stored;
            EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "") << c.stored;
            EXPECT_EQ(last_entry("grant_rejected")->at("reason"), std::string(c.result).substr(6)) << c.stored;
            EXPECT_EQ(last_entry("grant_rejected")->at("ok"), false) << c.stored;
        }
    }
}

TEST_F(GrantMatch, AnAbortLeavesNoCountBudgetOrEntryButOneRejection) {
    add("a-budget", [](Grant& g) { g.budget = ct::records::Budget{.calls = 3, .per = ct::records::BudgetPeriod::one_hour}; });
    add("b-broken");
    add("c-rejected", [](Grant& g) { g.iss = "dev-gone"; });
    exec("UPDATE grants SET object_json='{\"kind\":' WHERE jti='b-broken'");
    const auto chain = chain_ops().size();
    EXPECT_EQ(match(request()), "error invalid_json");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grant_use_stats"), 0);
    EXPECT_FALSE(left("a-budget").has_value());
    EXPECT_EQ(chain_ops().size(), chain + 1);
    EXPECT_EQ(chain_ops().back(), "grant_rejected");
    EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "");
}

TEST_F(GrantMatch, ARowThatNoLongerVerifiesIsRejectedOnEveryMatch) {
    add("a-good");
    add("b-unknown-issuer", [](Grant& g) { g.iss = "dev-gone"; });
    add("c-edited");
    Json edited = json_of(text("SELECT object_json FROM grants WHERE jti='c-edited'").value());
    edited["scope"]["credential"] = "gitlab/ci";
    exec("UPDATE grants SET object_json=?1 WHERE jti='c-edited'", {SqlValue(compact(edited))});
    add("d-authority");
    exec("UPDATE grants SET authority_json='{\"kind\":\"org\"}' WHERE jti='d-authority'");
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(match(request()), "a-good");
        const auto reasons = texts(
            "SELECT json_extract(entry_json,'$.approval_id') || '=' || json_extract(entry_json,'$.reason') FROM "
            "remote_audit WHERE json_extract(entry_json,'$.op')='grant_rejected' ORDER BY seq");
        ASSERT_EQ(reasons.size(), 3u * round);
        EXPECT_EQ(reasons[reasons.size() - 3], "b-unknown-issuer=unpaired_device");
        EXPECT_EQ(reasons[reasons.size() - 2], "c-edited=invalid_signature");
        EXPECT_EQ(reasons[reasons.size() - 1], "d-authority=unsupported_authority");
    }
    EXPECT_EQ(uses("c-edited"), 0);
}

// Only the signature check a grant passed is remembered, by the key and the exact bytes it
// covered; the rest is judged again at every match: bytes edited after they passed, a window
// that closed and an issuer revoked since are each seen at the next match.
TEST_F(GrantMatch, WhatAGrantPassedIsJudgedAgainAtTheNextMatch) {
    add("a-good");
    add("b-window", [](Grant& g) { g.exp = kEngineStart + 60; });
    // The row's own columns keep it read after its window: only the signed object tells.
    exec("UPDATE grants SET exp=?1 WHERE jti='b-window'", {SqlValue(kEngineStart + 3600)});
    EXPECT_EQ(match(request()), "a-good,b-window");

    const std::string signed_text = text("SELECT object_json FROM grants WHERE jti='a-good'").value();
    Json edited = json_of(signed_text);
    edited["exp"] = kEngineStart + 7200;
    exec("UPDATE grants SET object_json=?1 WHERE jti='a-good'", {SqlValue(compact(edited))});
    EXPECT_EQ(match(request()), "b-window");
    EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "invalid_signature");
    exec("UPDATE grants SET object_json=?1 WHERE jti='a-good'", {SqlValue(signed_text)});
    EXPECT_EQ(match(request()), "a-good,b-window");

    clock->now = kEngineStart + 61;
    EXPECT_EQ(match(request()), "a-good");
    EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "b-window");
    EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "expired");

    exec("UPDATE devices SET revoked_at=1 WHERE id=?1", {SqlValue(phone.id())});
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "revoked_device");
    EXPECT_EQ(uses("a-good"), 3);
}

TEST(VerifiedSignatures, TheOldestCheckGoesWhenTheBoundIsReached) {
    VerifiedSignatures signatures(2);
    for (const char* name : {"first", "second", "third"})
        signatures.remember(name);
    EXPECT_FALSE(signatures.passed("first"));
    EXPECT_TRUE(signatures.passed("second"));
    EXPECT_TRUE(signatures.passed("third"));
    signatures.remember("third");  // already there: nothing else goes
    EXPECT_TRUE(signatures.passed("second"));
}

}  // namespace
}  // namespace ct::remote::store::testing
