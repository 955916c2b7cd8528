// Matching an operation against the standing grants of a real approvals database: which
// rows are read, which cover, what a use charges and audits, and what an abort leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ct-records/device_keys.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/grants/verified_signatures.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::Grant;
using ct::records::Tier;
using Texts = std::vector<std::string>;

// Each test gets its own fixture, so store, clock and paired phone start anew. A test stores
// grants with add, optionally rewrites the rows with raw SQL, runs match, then reads counts,
// budgets and audit entries back from the database, so it checks what was persisted as well as
// what was returned.
class GrantMatch : public EngineTest {
  protected:
    // Signs every grant that add stores. Pairing runs in the member initialiser, so the device is
    // known to the store before a test body starts.
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // A signed grant stored as an installation leaves it (whatever its times).
    Grant add(std::string jti, const std::function<void(Grant&)>& edit = nullptr, ApprovalLevel level = ApprovalLevel::quick,
              std::optional<std::string> session = std::nullopt) {
        // The edit runs before signing, so the signature covers whatever a test changes here. A
        // test that needs a signature which no longer fits must change the stored row afterwards.
        Grant grant = phone_grant(phone.id());
        grant.jti = std::move(jti);
        if (edit)
            edit(grant);
        grant = phone.sign_grant(std::move(grant), level);
        // The view points into the session parameter, which lives until add returns and so
        // outlasts the insert.
        std::optional<std::string_view> bound;
        if (session)
            bound = *session;
        // The authority stored beside the grant names the same level it was signed with. This is
        // EXPECT and not ASSERT because a gtest ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(code_of(insert_grant(store(), grant, grant_authority_value(SignedGrantAuthority{level}), bound, 1)), "ok");
        return grant;
    }
    // Builds a T0 GET that an unedited grant covers. The edit is applied last, so it can override
    // or clear any default, and a test states just the member it is about.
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
        // An empty string means that no grant covered the request, which is a success and not an
        // error. Errors carry the prefix "error " so that they cannot be confused with ids joined
        // by commas.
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
    // A grant without a statistics row reads as 0, so this cannot tell a missing row from a zero
    // count. Tests that need the row to be absent count the whole table instead.
    std::int64_t uses(const std::string& jti) {
        return number("SELECT COALESCE((SELECT uses_n FROM grant_use_stats WHERE jti=?1), 0)", {SqlValue(jti)});
    }
    // Holds no value while nothing has been charged to the grant's budget. Otherwise it is the
    // stored JSON text itself, so comparisons depend on member order and spacing.
    std::optional<std::string> left(const std::string& jti) {
        return text("SELECT budget_left_json FROM grants WHERE jti=?1", {SqlValue(jti)});
    }
    // Writes the column directly instead of going through a revocation call, so the row stays in
    // place and the tests' audit counts are not disturbed.
    void retire(const std::string& jti) { exec("UPDATE grants SET revoked_at=1 WHERE jti=?1", {SqlValue(jti)}); }
};

// Four rows, each left out for a different reason: not yet begun by one second, ended one second
// ago, revoked in its own row, and revoked through the separate revoked_jti table while its own
// row still looks live.
TEST_F(GrantMatch, RowsOutsideTheirTimeOrRevokedAreNeverRead) {
    add("a-future", [](Grant& g) { g.nbf = kEngineStart + 1; });
    add("b-passed", [](Grant& g) { g.exp = kEngineStart - 1; });
    add("c-revoked");
    retire("c-revoked");
    add("d-tombstoned");
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES ('d-tombstoned', 1)");
    // Unreadable objects: reading any of them would abort the match.
    exec("UPDATE grants SET object_json='{'");
    // Taken after the setup, so whatever installing the grants wrote to the chain is not counted
    // against the match.
    const auto chain = chain_ops().size();
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grant_use_stats"), 0);
    EXPECT_EQ(chain_ops().size(), chain);
}

// Each case installs one grant, matches one request and then retires the grant, so a later case
// sees a single live row. Without the retirement the base grant would cover most later requests as
// well and its id would show up in their results.
TEST_F(GrantMatch, CoverageTable) {
    struct Case {
        const char* name;
        std::function<void(Grant&)> grant;
        std::function<void(GrantMatchRequest&)> request;
        bool covered;
        ApprovalLevel level = ApprovalLevel::quick;
    };
    // The generic parameter lets the same no-op stand in for both a grant edit and a request edit.
    const auto none = [](auto&) {};
    const auto path = [](const char* p) { return [p](GrantMatchRequest& r) { r.canonical.path = p; }; };
    // The list is captured by value because the returned lambda is run later, from the case table,
    // when the argument is gone.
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
             // At device level the credential named in the scope does not restrict the grant: the
             // same gitlab/ci that fails in the case above is covered here.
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
             // A grant that reaches T2 is installed with origin "settings" and signed at the
             // strong level, unlike the other rows, which use the quick level.
             g.scope.max_tier = Tier::T2;
             g.origin = "settings";
         }, [](GrantMatchRequest& r) { r.tier = Tier::T2; }, true, ApprovalLevel::strong},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string jti = "g-" + std::to_string(n++);
        add(jti, c.grant, c.level);
        EXPECT_EQ(match(request(c.request)), c.covered ? jti : "") << c.name;
        // A grant that does not cover must also stay uncharged, so the use count is checked along
        // with the returned ids.
        EXPECT_EQ(uses(jti), c.covered ? 1 : 0) << c.name;
        retire(jti);
    }
    // Failing to cover is not a rejection. All these grants verify, so even the uncovered cases
    // leave no grant_rejected entry.
    EXPECT_EQ(entries("grant_rejected"), 0);
}

// One T2 use writes two entries, the ordinary use with its unattended_t2 flag set and a separate
// unattended_t2 entry. Both carry the same digest and grant ids, so either one can be traced to
// the request.
TEST_F(GrantMatch, AUseIsAuditedWithItsDigestAndAT2UseTwice) {
    add("t2", [](Grant& g) {
        g.scope.max_tier = Tier::T2;
        g.origin = "settings";
    }, ApprovalLevel::strong);
    const GrantMatchRequest r = request([](GrantMatchRequest& x) { x.tier = Tier::T2; });
    ASSERT_EQ(match(r), "t2");
    const auto use = last_entry("use");
    ASSERT_TRUE(use.has_value());
    // Computed again from the request that was matched, which ties the audit entry to this exact
    // operation and not merely to some use of the grant.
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

// Follows an hourly budget of two calls through its last call, a refusal and the start of the next
// period.
TEST_F(GrantMatch, TwoCallsPerHourAcrossTwoBuckets) {
    add("b", [](Grant& g) {
        g.budget = ct::records::Budget{.calls = 2, .per = ct::records::BudgetPeriod::one_hour};
        // Keeps the grant valid when the clock moves on by an hour, so the refusal at the end of
        // the bucket can come from the budget alone.
        g.exp = kEngineStart + 86400;
    });
    EXPECT_EQ(match(request()), "b");
    EXPECT_EQ(left("b"), R"({"bucket":0,"bytes_left":null,"calls_left":1})");
    // One call is still left, so nothing is reported yet. The entry comes with the use that takes
    // the last call, as the count of 1 after the second match shows, and does not wait for a
    // refused request.
    EXPECT_EQ(entries("grant_exhausted"), 0);
    EXPECT_EQ(match(request()), "b");
    EXPECT_EQ(left("b"), R"({"bucket":0,"bytes_left":null,"calls_left":0})");
    EXPECT_EQ(entries("grant_exhausted"), 1);
    const auto exhausted = last_entry("grant_exhausted");
    EXPECT_EQ(exhausted->at("jti"), "b");
    EXPECT_EQ(exhausted->at("iss"), phone.id());
    EXPECT_EQ(match(request()), "");
    // The refused third match did not add to the use count.
    EXPECT_EQ(uses("b"), 2);
    // The bucket counts from nbf (ten seconds before the start): the next begins at +3590.
    clock->now = kEngineStart + 3589;
    EXPECT_EQ(match(request()), "");
    // With nbf ten seconds before the start, 3589 is 3599 seconds into the grant and still bucket
    // 0, while 3590 is 3600 seconds in, and 3600 / 3600 gives bucket 1.
    clock->now = kEngineStart + 3590;
    EXPECT_EQ(match(request()), "b");
    // The new bucket starts from the full two calls, and this use takes one of them.
    EXPECT_EQ(left("b"), R"({"bucket":1,"bytes_left":null,"calls_left":1})");
}

// Calls and bytes are limited side by side, and a request has to fit within both. One that asks
// for more bytes than are left is skipped whole, not charged in part.
TEST_F(GrantMatch, AByteBudgetSmallerThanTheRequestSkips) {
    add("bytes", [](Grant& g) { g.budget = ct::records::Budget{.calls = 5, .per = ct::records::BudgetPeriod::one_day, .bytes = std::uint64_t{100}}; });
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 101; })), "");
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 60; })), "bytes");
    // The 101-byte request cost nothing: from 5 calls and 100 bytes, just the 60-byte use has been
    // taken, leaving 4 and 40.
    EXPECT_EQ(left("bytes"), R"({"bucket":0,"bytes_left":40,"calls_left":4})");
    // A request for exactly the bytes that are left still fits.
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 40; })), "bytes");
    EXPECT_EQ(left("bytes"), R"({"bucket":0,"bytes_left":0,"calls_left":3})");
    // Either limit reaching zero exhausts the grant. Here the bytes ran out while three calls
    // remained.
    EXPECT_EQ(entries("grant_exhausted"), 1);
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.bytes = 1; })), "");
    // With no bytes left, a request that names no byte count is still covered, since calls remain.
    EXPECT_EQ(match(request()), "bytes");
}

// Inserted in reverse, so the expected order has to come from the jti and not from insertion. One
// request charges both grants, because the match does not stop at the first that covers, yet it is
// audited as a use naming both.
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

// The default request is in session s-1, so the grant bound to s-2 is passed over until the
// request names that session. Grants stored without a session, as in the other tests, are open to
// s-1.
TEST_F(GrantMatch, ASessionBoundGrantCoversOnlyItsSession) {
    add("bound", nullptr, ApprovalLevel::quick, std::string("s-2"));
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(match(request([](GrantMatchRequest& r) { r.session_id = "s-2"; })), "bound");
}

TEST_F(GrantMatch, ACorruptBudgetInItsBucketAbortsTheMatch) {
    const auto budget = [](Grant& g) { g.budget = ct::records::Budget{.calls = 3, .per = ct::records::BudgetPeriod::one_hour}; };
    // Sorts ahead of the corrupt grant, so it has already been found to cover when the match
    // reaches the bad budget. Its unchanged use count then shows that an abort takes back the
    // whole match.
    add("a-good");
    add("b-corrupt", budget);
    struct Case {
        const char* stored;
        const char* result;
    };
    // Stored state matters just when its bucket is the current one, 0. There a negative, mistyped
    // or missing calls_left is an error, and a repeated member fails as JSON. A bucket of 7, a
    // bucket held as a string, or an array is not state for this bucket, so the match goes ahead.
    // A bad bytes_left does no harm, as this grant has no byte limit.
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
        // Set again for every case, because a match that succeeds writes its own budget state over
        // the previous text.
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
            // The abort takes back the charges but still leaves one rejection, whose approval_id
            // is empty because the match as a whole failed and not a single grant.
            EXPECT_EQ(entries("grant_rejected"), rejected_before + 1) << c.stored;
            EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "") << c.stored;
            // Dropping the six characters of "error " leaves the bare code, so "error
            // invalid_budget" is compared as "invalid_budget".
            EXPECT_EQ(last_entry("grant_rejected")->at("reason"), std::string(c.result).substr(6)) << c.stored;
            EXPECT_EQ(last_entry("grant_rejected")->at("ok"), false) << c.stored;
        }
    }
}

TEST_F(GrantMatch, AnAbortLeavesNoCountBudgetOrEntryButOneRejection) {
    // The three ids fix the order: a grant with a budget to charge, then one whose object cannot
    // be parsed, then one that would be rejected for its issuer. The abort at the second must
    // leave neither the first one's charge nor an entry for the third.
    add("a-budget", [](Grant& g) { g.budget = ct::records::Budget{.calls = 3, .per = ct::records::BudgetPeriod::one_hour}; });
    add("b-broken");
    add("c-rejected", [](Grant& g) { g.iss = "dev-gone"; });
    exec("UPDATE grants SET object_json='{\"kind\":' WHERE jti='b-broken'");
    const auto chain = chain_ops().size();
    EXPECT_EQ(match(request()), "error invalid_json");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grant_use_stats"), 0);
    // Still no stored state, so the budget was not even initialised.
    EXPECT_FALSE(left("a-budget").has_value());
    EXPECT_EQ(chain_ops().size(), chain + 1);
    EXPECT_EQ(chain_ops().back(), "grant_rejected");
    EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "");
}

// Unlike an unreadable object, a grant that fails verification is skipped with a rejection of its
// own, and the others still match.
TEST_F(GrantMatch, ARowThatNoLongerVerifiesIsRejectedOnEveryMatch) {
    add("a-good");
    // The issuer is changed before signing, so the signature does fit these bytes. The grant fails
    // because no paired device has that id.
    add("b-unknown-issuer", [](Grant& g) { g.iss = "dev-gone"; });
    add("c-edited");
    Json edited = json_of(text("SELECT object_json FROM grants WHERE jti='c-edited'").value());
    // With this credential the grant would not cover the request either. That it is reported as
    // invalid_signature shows that verification comes before the coverage check.
    edited["scope"]["credential"] = "gitlab/ci";
    exec("UPDATE grants SET object_json=?1 WHERE jti='c-edited'", {SqlValue(compact(edited))});
    add("d-authority");
    // The authority sits in a column outside the signed object, so the signature still holds and
    // the authority check has to catch this one.
    exec("UPDATE grants SET authority_json='{\"kind\":\"org\"}' WHERE jti='d-authority'");
    // The second round shows that rejections are not merged or suppressed: the count goes from 3
    // to 6, with the same three reasons at the end.
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(match(request()), "a-good");
        const auto reasons = texts(
            "SELECT json_extract(entry_json,'$.approval_id') || '=' || json_extract(entry_json,'$.reason') FROM "
            "remote_audit WHERE json_extract(entry_json,'$.op')='grant_rejected' ORDER BY seq");
        // An ASSERT, because the lines below index back from the end and would run out of range on
        // a shorter list.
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
    // The signed object ends at +60, and that is what the test relies on once the row's column has
    // been moved to +3600.
    add("b-window", [](Grant& g) { g.exp = kEngineStart + 60; });
    // The row's own columns keep it read after its window: only the signed object tells.
    exec("UPDATE grants SET exp=?1 WHERE jti='b-window'", {SqlValue(kEngineStart + 3600)});
    // Both grants pass here, so their signature checks are remembered before anything is changed.
    EXPECT_EQ(match(request()), "a-good,b-window");

    // The exact text is kept so that the row can later be restored byte for byte.
    const std::string signed_text = text("SELECT object_json FROM grants WHERE jti='a-good'").value();
    Json edited = json_of(signed_text);
    edited["exp"] = kEngineStart + 7200;
    exec("UPDATE grants SET object_json=?1 WHERE jti='a-good'", {SqlValue(compact(edited))});
    EXPECT_EQ(match(request()), "b-window");
    EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "invalid_signature");
    // Restoring the original text makes the grant match again: the earlier rejection left no mark
    // on it.
    exec("UPDATE grants SET object_json=?1 WHERE jti='a-good'", {SqlValue(signed_text)});
    EXPECT_EQ(match(request()), "a-good,b-window");

    // One second past the signed end of b-window and far before its column's end, so the row is
    // still read and is then rejected as expired.
    clock->now = kEngineStart + 61;
    EXPECT_EQ(match(request()), "a-good");
    EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "b-window");
    EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "expired");

    // Neither the grant's bytes nor the key changes, so a remembered signature check alone would
    // let it through. The issuer's state has to be read afresh.
    exec("UPDATE devices SET revoked_at=1 WHERE id=?1", {SqlValue(phone.id())});
    EXPECT_EQ(match(request()), "");
    EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "revoked_device");
    // Three matches succeeded: the first, the one after the text was restored, and the one at +61.
    // The two rejected ones added nothing.
    EXPECT_EQ(uses("a-good"), 3);
}

// Of what the match reads, each byte of the signed members, the signature and the issuer's
// key names the remembered check: a grant that passed and is then changed in any of them is
// verified again, and rejected, at the next match.
TEST_F(GrantMatch, AChangedByteSignatureOrKeyIsNeverAnsweredFromTheRememberedCheck) {
    // The agent equals the one in the request, so the grant covers as stored and gives the first
    // case a signed string to alter.
    const Grant good = add("a-good", [](Grant& g) { g.scope.agent = std::string("codex:/home/o/p"); });
    // Its credential keeps it out of every result. It is here to supply a signature that the same
    // phone really made, but over other bytes.
    const Grant other = add("b-other", [](Grant& g) { g.scope.credential = std::string("gitlab/ci"); });
    const std::string stored = text("SELECT object_json FROM grants WHERE jti='a-good'").value();
    // Replaces the first occurrence in the stored text. If the text is not found the expectation
    // fails and the object comes back unchanged, so a case cannot quietly test nothing.
    const auto replaced = [&](std::string from, std::string to) {
        std::string out = stored;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? out : out.replace(at, from.size(), to);
    };
    const std::string sig = good.sig;
    std::string flipped = sig;
    // Picks a letter that differs from the one there, so the signature is sure to change while its
    // length stays the same.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string object;
    };
    const Case cases[] = {
        {"a byte of a signed string", replaced("codex:/home/o/p", "codex:/home/o/q")},
        {"a digit of a signed number", replaced(std::to_string(*good.exp), std::to_string(*good.exp - 1))},
        {"a byte of the signature", replaced(sig, flipped)},
        {"another grant's signature", replaced(sig, other.sig)},
        {"a member the issuer did not sign", replaced("\"sig\":", "\"zz\":1,\"sig\":")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match(request()), "a-good") << c.name;  // its check is remembered now
        // The row is changed right after a match that passed, the moment at which a stale
        // remembered check could answer for it.
        exec("UPDATE grants SET object_json=?1 WHERE jti='a-good'", {SqlValue(c.object)});
        EXPECT_EQ(match(request()), "") << c.name;
        EXPECT_EQ(last_entry("grant_rejected")->at("approval_id"), "a-good") << c.name;
        EXPECT_EQ(last_entry("grant_rejected")->at("reason"), "invalid_signature") << c.name;
        exec("UPDATE grants SET object_json=?1 WHERE jti='a-good'", {SqlValue(stored)});
    }

    // The same bytes and signature under another key: remembered for the phone's key only.
    const auto read = ct::records::parse_grant_json(stored).value();
    // Not paired with the store. Only its record is needed, to derive a second key for the direct
    // calls below.
    ct::test::PairingTestDevice tablet("dev-tablet");
    const auto phone_key = ct::records::device_approval_key(phone.record(), ApprovalLevel::quick).value();
    const auto tablet_key = ct::records::device_approval_key(tablet.record(), ApprovalLevel::quick).value();
    // The order matters: this call passes and is remembered for the phone's key, so the next one,
    // with the same grant and text but the tablet's key, would wrongly pass if the key were not
    // part of what is remembered. The last two repeat the question without the stored text.
    EXPECT_EQ(code_of(verify_grant_signature(read, phone_key, stored)), "ok");
    EXPECT_EQ(code_of(verify_grant_signature(read, tablet_key, stored)), "invalid_signature");
    EXPECT_EQ(code_of(verify_grant_signature(read, tablet_key)), "invalid_signature");
    EXPECT_EQ(code_of(verify_grant_signature(read, phone_key)), "ok");
}

#if CT_TEST_HOOKS
// Many grants of every member state, each stored as installed or rewritten, escaped, spaced or
// damaged: the match whose signing inputs are cut from the stored texts gives the same
// grants, the same rejections with the same reasons, as the one that builds each input again
// from its grant, with the remembered checks forgotten before each and kept after.
TEST_F(GrantMatch, CutSigningInputsDecideAsInputsBuiltFromTheGrant) {
    // The seed is fixed, so a failure can be reproduced with the same standard library.
    std::mt19937 random(1229);
    // Gives an index from 0 to n - 1, so pick(4) == 0 holds about one time in four. n must be at
    // least 1, since n - 1 would wrap round.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // Mixes plain text with quotes, backslashes, control characters and multi-byte sequences, the
    // places where the way a string is escaped can change its bytes.
    const char* const pieces[] = {"github/main", "a", "\"", "\\", "\n", "\x01", "\x7f", "/", "\xc3\xa9",
                                  "\xe2\x80\xa8", "\xee\x80\x80", "\xf0\x9f\x98\x80"};
    const auto piece_text = [&](std::size_t most) {
        std::string out;
        for (std::size_t k = pick(most) + 1; k > 0; --k)
            out += pieces[pick(std::size(pieces))];
        return out;
    };
    int stored_as_installed = 0;
    for (int n = 0; n < 160; ++n) {
        char jti[16];
        // Zero-padded so that text order by jti agrees with the order of creation, and short
        // enough for the 16-byte buffer.
        std::snprintf(jti, sizeof jti, "g-%03d", n);
        // Each member is drawn independently, so the grants mix present, absent and unusual
        // members. Many do not cover the request, but their rejections are still compared.
        const auto edit = [&](Grant& g) {
            if (pick(3) == 0)
                g.scope.credential = piece_text(3);
            if (pick(4) == 0)
                g.aud = "*";
            if (pick(4) == 0)
                g.scope.hosts = Texts{"API.example.com", piece_text(2)};
            if (pick(4) == 0)
                g.scope.methods = Texts{"GET"};
            if (pick(4) == 0)
                g.scope.paths = Texts{"/repos/*", piece_text(2)};
            if (pick(5) == 0)
                g.scope.agent = pick(2) == 0 ? std::string("codex:/home/o/p") : piece_text(2);
            // These grants are signed at the quick level, which is how the insufficient_level
            // rejections expected below can arise.
            if (pick(6) == 0)
                g.scope.max_tier = Tier::T2;
            // Ten calls outlast the four runs below. A smaller budget could run out between them
            // and make the results differ for a reason unrelated to signing inputs.
            if (pick(3) == 0)
                g.budget = ct::records::Budget{.calls = 10, .per = ct::records::BudgetPeriod::one_hour};
            if (pick(6) == 0)
                g.exp = std::nullopt;
            if (pick(5) == 0)
                g.confirm = piece_text(2);
            if (pick(3) == 0) {
                const char* const names[] = {"zz", "aa", "\xee\x80\x80k", "\xf0\x9f\x98\x80", "\n"};
                Json extra = Json::object();
                extra["n"] = pick(2) == 0 ? Json(1.5) : Json(9007199254740991LL);
                extra["t"] = ct::base::json::text(piece_text(2));
                g.extra_fields[names[pick(std::size(names))]] = extra;
            }
            if (pick(4) == 0)
                g.scope.extra_fields["x"] = Json::array({nullptr, true, -7});
        };
        const Grant grant = add(jti, edit);
        const std::string stored = text("SELECT object_json FROM grants WHERE jti=?1", {SqlValue(std::string(jti))}).value();
        std::string object = stored;
        // Two of the eight outcomes leave the text as installed, about 40 of the 160 grants. The
        // others change its layout, its escapes, its signature or its members.
        switch (pick(8)) {
            case 0:
            case 1: ++stored_as_installed; break;
            case 2: {
                const auto written = ct::records::to_json(grant);  // the members in their table order
                object.assign(written.data(), written.size());
                break;
            }
            case 3: object.insert(object.find(',') + 1, " "); break;
            case 4: {
                // A plain character as an escape: the same value, other bytes.
                const auto at = object.find("agent\"");
                // The agent is optional, so the text may not hold the name. The row then stays as
                // installed but is not counted as such.
                if (at != std::string::npos)
                    object.replace(at, 1, "\\u0061");
                break;
            }
            // The searched text is seven characters long, so an offset of 8 lands on the second
            // character of the signature, and the XOR changes its lowest bit.
            case 5: object[object.find("\"sig\":\"") + 8] ^= 1; break;
            case 6: {
                const auto at = object.find("\"nbf\":");
                // Puts a member the issuer did not sign in front of nbf, in the middle of the
                // object.
                object.replace(at, 6, "\"zzz\":0,\"nbf\":");
                break;
            }
            // Inserts just before the closing brace, so the unsigned member comes last.
            default: object.insert(object.size() - 1, ",\"a\xcc\x81\":[]"); break;
        }
        exec("UPDATE grants SET object_json=?1 WHERE jti=?2", {SqlValue(object), SqlValue(std::string(jti))});
    }
    // Guards against a draw in which too few rows are left untouched for the comparison to mean
    // much.
    ASSERT_GT(stored_as_installed, 20);

    const auto rejections = [&] {
        return texts("SELECT json_extract(entry_json,'$.approval_id') || '=' || json_extract(entry_json,'$.reason') "
                     "FROM remote_audit WHERE json_extract(entry_json,'$.op')='grant_rejected' ORDER BY seq");
    };
    // Runs one match and returns its ids followed by the rejections it added, as a single
    // comparable string. The remembered checks belong to the whole process, so without forgetting
    // them a run may be answered by what earlier runs verified. The switch is left on cutting
    // afterwards.
    const auto run = [&](bool cut, bool forget) {
        if (forget)
            VerifiedSignatures::of_process().forget_all();
        cut_grant_signing_input_for_tests(cut);
        // Audit entries pile up from run to run, so only those past this count belong to the
        // current match.
        const std::size_t before = rejections().size();
        std::string out = match(request());
        cut_grant_signing_input_for_tests(true);
        const Texts all = rejections();
        for (std::size_t k = before; k < all.size(); ++k)
            out += " " + all[k];
        return out;
    };
    // The reference: every input built from its grant, with nothing remembered. The three checks
    // after it make sure that it holds matches and both kinds of rejection, as equal but empty
    // results would prove nothing.
    const std::string built = run(false, true);
    EXPECT_NE(built.find("g-"), std::string::npos);
    EXPECT_NE(built.find("=invalid_signature"), std::string::npos);
    EXPECT_NE(built.find("=insufficient_level"), std::string::npos);
    // First cutting with nothing remembered, then both ways with the checks of the preceding runs
    // kept. A difference in just the later two would point at what is remembered and not at the
    // cutting.
    EXPECT_EQ(run(true, true), built);
    EXPECT_EQ(run(true, false), built);
    EXPECT_EQ(run(false, false), built);
}
#endif

// Uses an instance of its own with room for two, so the process-wide one is not touched.
// Remembering a third name drops "first", the earliest of them.
TEST(VerifiedSignatures, TheOldestCheckGoesWhenTheBoundIsReached) {
    VerifiedSignatures signatures(2);
    for (const char* name : {"first", "second", "third"})
        signatures.remember(name);
    EXPECT_FALSE(signatures.passed("first"));
    EXPECT_TRUE(signatures.passed("second"));
    EXPECT_TRUE(signatures.passed("third"));
    signatures.remember("third");  // already there: nothing else goes
    // Had the repeated name been stored as a new entry, "second" would have been the oldest and
    // would have gone.
    EXPECT_TRUE(signatures.passed("second"));
}

}  // namespace
}  // namespace ct::remote::store::testing
