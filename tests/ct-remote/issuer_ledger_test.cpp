// The ledger of what this device issued, learning from the peers' answers to its directives:
// revocations confirmed target by target, a peer's status cached, and a peer's grant list
// recording usage and adopting grants made from this device's remembered approvals.
#include "ct-remote/directives/ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-records/value_text.hpp"
#include "directive_fixture.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::DirectiveOp;

// Feeds hand-built directive results from two paired peers into apply_directive_result and checks
// the SQL rows it leaves behind. A test first seeds what this device issued or decided, then hands
// a directive's id to the answer step, which runs the update in a transaction and yields "ok" or
// an error code. The order matters: a result names its directive by id alone, so the op and
// arguments can be found only if the issued rows are already there. Times come from the fixture's
// clock, which lets tests compare stored times exactly.
class IssuerLedger : public DirectiveTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");
    ct::test::PairingTestDevice& tablet = pair("dev-tab");

    // A directive this device issued to `peer`, as its ledger rows keep it; its id.
    std::string issued(DirectiveOp op, const std::string& args, const std::string& peer) {
        ct::records::Directive d = directive(op, args, std::string(kOwnDevice), peer);
        d.sig = "c2ln";
        // Two rows share the directive's id: this one has the peer and op, the next the canonical
        // JSON with the arguments. Tests that depend on an argument, such as the label asked for
        // or the jti to revoke, need the second row as well.
        exec("INSERT INTO issued_directives (id, peer, op, issued_at) VALUES (?1, ?2, ?3, 1)",
             {SqlValue(d.id), SqlValue(peer), SqlValue(std::string(ct::records::enum_text(op)))});
        exec("INSERT INTO issued_directive_objects (id, object_json) VALUES (?1, ?2)",
             {SqlValue(d.id), SqlValue(ct::records::canonical_json_bytes(d).value())});
        return d.id;
    }
    // The answering peer is passed as its device record, apart from the result, so a test chooses
    // who answers independently of the directive's id. `state` is JSON text and has to parse even
    // for a refusal, hence the "{}" in such calls.
    std::string answer(ct::test::PairingTestDevice& peer, const std::string& id, bool ok, const std::string& state) {
        ct::records::DirectiveResult result;
        result.id = id;
        result.ok = ok;
        result.state.value = json_of(state);
        return code_of(in_transaction(
            [&](StateGuard& guard) { return apply_directive_result(*runtime, guard, peer.record(), result); }));
    }
    // Both rows start with revoked_at unset, which the two readers below report as -1. A `peer` of
    // "*" stands for a grant to every peer.
    void issued_grant(const std::string& jti, const std::string& peer) {
        exec("INSERT INTO issued_grants (jti, peer, level, max_tier, origin, issued_at) VALUES (?1, ?2, 'credential', "
             "'T1', 'agent', 1)",
             {SqlValue(jti), SqlValue(peer)});
        exec("INSERT INTO issued_grant_objects (jti, object_json, issued_at) VALUES (?1, '{}', 1)", {SqlValue(jti)});
    }
    // The request and its targets start without a confirmed_at. Each target is confirmed on its
    // own row, and the request gets its time once no target is left open.
    void revocation(const std::string& jti, std::vector<std::string> targets) {
        exec("INSERT INTO issued_grant_revocations (jti, requested_at) VALUES (?1, 1)", {SqlValue(jti)});
        for (const std::string& peer : targets)
            exec("INSERT INTO issued_grant_revocation_targets (jti, peer) VALUES (?1, ?2)", {SqlValue(jti), SqlValue(peer)});
    }
    // An integer read cannot carry SQL null, so -1 means "not revoked"; it cannot be mistaken for
    // a time of the test clock. A missing row is a different case from a null column, which is all
    // COALESCE covers.
    std::int64_t revoked_at(const std::string& jti) {
        return number("SELECT COALESCE(revoked_at, -1) FROM issued_grants WHERE jti=?1", {SqlValue(jti)});
    }
    // The revocation time is kept in both the grant row and the object row, so tests read both to
    // see that they were set together.
    std::int64_t object_revoked_at(const std::string& jti) {
        return number("SELECT COALESCE(revoked_at, -1) FROM issued_grant_objects WHERE jti=?1", {SqlValue(jti)});
    }
    // The scope is fixed to the remember mode, leaving the peer and the answer as what decides
    // whether a listed grant may be adopted.
    void decision(const std::string& approval_id, const std::string& peer, const std::string& answer) {
        exec("INSERT INTO issued_approvals (approval_id, peer, kind, digest, decision, level, scope_json, issued_at, "
             "summary_text) VALUES (?1, ?2, 'use', 'd', ?3, 'strong', '{\"mode\":\"remember\"}', 1, '')",
             {SqlValue(approval_id), SqlValue(peer), SqlValue(answer)});
    }
    // A grant entry of a peer's list made from approval `approval_id` of this device.
    Json remembered_entry(const std::string& approval_id) {
        ct::records::Grant grant = phone_grant(std::string(kOwnDevice));
        // The "approval:" prefix ties a listed grant to its decision row: for "a-allow" both jti
        // and origin become "approval:a-allow". A test that wants an ordinary grant has to
        // overwrite both, as the revoked entry in the list test does.
        grant.jti = "approval:" + approval_id;
        grant.origin = grant.jti;
        grant.aud = "dev-phone";
        // An adopted grant takes its issued_at from this start time, so the list test expects 500
        // there and not the clock's time.
        grant.nbf = 500;
        grant.exp = 900;
        Json entry = ct::records::to_value(grant);
        // These two members are added beside the grant's own fields. They end up in the usage row,
        // not in the adopted grant row.
        entry["uses_n"] = 2;
        entry["last_used_at"] = 600;
        return entry;
    }
    // Usage is looked up by grant and reporting peer together. Without such a row the result is
    // empty, so a plain truth check tells whether usage was recorded at all.
    std::optional<std::string> usage(const std::string& jti, const std::string& peer = "dev-phone") {
        return text("SELECT usage_json FROM issued_grant_usage WHERE jti=?1 AND peer=?2", {SqlValue(jti), SqlValue(peer)});
    }
};

// The grant to "*" counts as revoked from the last confirmation, not the first: the phone confirms
// at `first`, the tablet 30 seconds later, and the grant gets first + 30.
TEST_F(IssuerLedger, ARevocationToEveryPeerIsConfirmedWhenEveryTargetConfirmed) {
    issued_grant("g-all", "*");
    issued_grant("g-phone", "dev-phone");
    revocation("g-all", {"dev-phone", "dev-tab"});
    const std::int64_t first = clock->now;
    EXPECT_EQ(answer(phone, issued(DirectiveOp::revoke_all_grants, "{}", "dev-phone"), true, R"({"grants_n":0})"), "ok");
    EXPECT_EQ(revoked_at("g-phone"), first);  // the answering peer's own grant at once
    EXPECT_EQ(object_revoked_at("g-phone"), first);
    // With one of two targets confirmed, the grant to every peer and its request both stay open;
    // only the phone's target row has a time.
    EXPECT_EQ(revoked_at("g-all"), -1);
    EXPECT_EQ(number("SELECT confirmed_at IS NULL FROM issued_grant_revocations WHERE jti='g-all'"), 1);
    EXPECT_EQ(number("SELECT confirmed_at FROM issued_grant_revocation_targets WHERE peer='dev-phone'"), first);
    EXPECT_EQ(query_revocation_target_confirmed(store(), "g-all", "dev-phone").value(), true);
    EXPECT_EQ(query_revocation_target_confirmed(store(), "g-all", "dev-tab").value(), false);

    // A refusal confirms nothing.
    EXPECT_EQ(answer(tablet, issued(DirectiveOp::revoke_grant, R"({"jti":"g-all"})", "dev-tab"), false, "{}"), "ok");
    EXPECT_EQ(query_revocation_target_confirmed(store(), "g-all", "dev-tab").value(), false);

    clock->now += 30;
    // The phone confirmed through a revoke_all_grants directive and the tablet does so through a
    // revoke_grant naming the jti. Either kind closes the target of the peer that answered.
    EXPECT_EQ(answer(tablet, issued(DirectiveOp::revoke_grant, R"({"jti":"g-all"})", "dev-tab"), true, "{}"), "ok");
    EXPECT_EQ(revoked_at("g-all"), first + 30);
    EXPECT_EQ(object_revoked_at("g-all"), first + 30);
    EXPECT_EQ(number("SELECT confirmed_at FROM issued_grant_revocations WHERE jti='g-all'"), first + 30);
    EXPECT_EQ(revoked_at("g-phone"), first);  // never overwritten
    EXPECT_EQ(query_issued_grant_revoked(store(), "g-all").value(), true);
    EXPECT_EQ(query_issued_grant_peer(store(), "g-all").value(), "*");
    // An unknown jti is an error, so a caller cannot confuse it with a grant that has some peer.
    EXPECT_EQ(code_of(query_issued_grant_peer(store(), "g-none")), "state_unavailable");
}

// No revocation request is seeded here: the jti in the directive's arguments is enough to mark the
// grant. The second grant of the same peer stays open, unlike after a confirmed revoke_all_grants.
TEST_F(IssuerLedger, ARevokedGrantNeedsNoRevocationRow) {
    issued_grant("g-1", "dev-phone");
    issued_grant("g-2", "dev-phone");
    EXPECT_EQ(answer(phone, issued(DirectiveOp::revoke_grant, R"({"jti":"g-1"})", "dev-phone"), true, "{}"), "ok");
    EXPECT_EQ(revoked_at("g-1"), clock->now);
    EXPECT_EQ(revoked_at("g-2"), -1);
}

TEST_F(IssuerLedger, StatusAnswersFillThePeerCacheAndItsDirectiveState) {
    // Members of the wrong type or range are dropped one by one while the answer still counts as
    // "ok". In the third case the mode 7 and the lifetime 2.5 are dropped, the absent grants_n
    // stays null, and false and 3 are stored as 0 and 3.
    const struct {
        const char* state;
        const char* cache;  // mode|unattended|grants|pending
        std::optional<std::string> mode;
        std::optional<std::uint64_t> ttl;
    } cases[] = {
        {R"({"mode":"per_use","unlock_ttl_s":600,"unattended":true,"grants_n":2,"pending_n":1})", "per_use|1|2|1",
         "per_use", 600},
        {R"({"unlock_ttl_s":-5,"unattended":"yes","grants_n":-1})", "-|-|-|-", std::nullopt, std::nullopt},
        {R"({"mode":7,"unlock_ttl_s":2.5,"unattended":false,"pending_n":3})", "-|0|-|3", std::nullopt, std::nullopt},
    };
    // The cases share one cache row and run in order, so the second also shows that an answer
    // clears what the previous one stored: "per_use" does not survive it.
    for (const auto& c : cases) {
        EXPECT_EQ(answer(phone, issued(DirectiveOp::query_status, "{}", "dev-phone"), true, c.state), "ok") << c.state;
        EXPECT_EQ(text("SELECT COALESCE(mode,'-') || '|' || COALESCE(unattended,'-') || '|' || "
                       "COALESCE(grants_count,'-') || '|' || COALESCE(pending_count,'-') || '|' || fetched_at FROM "
                       "peer_state_cache WHERE peer='dev-phone'"),
                  std::string(c.cache) + "|" + std::to_string(clock->now.load()))
            << c.state;
        const auto wire = store_get_setting<ct::records::DirectiveStateWire>(store(), "peer_settings:dev-phone");
        ASSERT_TRUE(wire.ok() && wire->has_value()) << c.state;
        EXPECT_EQ((*wire)->mode, c.mode) << c.state;
        EXPECT_EQ((*wire)->unlock_ttl_s, c.ttl) << c.state;
        EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='peer_settings:dev-phone'"), "remote");
        // Moving the clock gives each case its own fetched_at, so a row that was not refreshed
        // would fail the comparison.
        clock->now += 5;
    }
    EXPECT_EQ(answer(phone, issued(DirectiveOp::query_status, "{}", "dev-phone"), true, R"({"label":"Phone 2"})"), "ok");
    EXPECT_EQ(text("SELECT label FROM devices WHERE id='dev-phone'"), "Phone 2");
}

// Both a different label and a missing one are errors, and the stored label must not change until
// an answer repeats the asked one. Each attempt issues a fresh directive.
TEST_F(IssuerLedger, ALabelAnswerMustRepeatTheLabelAsked) {
    EXPECT_EQ(answer(phone, issued(DirectiveOp::set_device_label, R"({"label":"Pocket"})", "dev-phone"), true,
                     R"({"label":"Other"})"),
              "unexpected_directive_result");
    EXPECT_EQ(answer(phone, issued(DirectiveOp::set_device_label, R"({"label":"Pocket"})", "dev-phone"), true, "{}"),
              "unexpected_directive_result");
    EXPECT_NE(text("SELECT label FROM devices WHERE id='dev-phone'"), "Pocket");
    EXPECT_EQ(answer(phone, issued(DirectiveOp::set_device_label, R"({"label":"Pocket"})", "dev-phone"), true,
                     R"({"label":"Pocket"})"),
              "ok");
    EXPECT_EQ(text("SELECT label FROM devices WHERE id='dev-phone'"), "Pocket");
    // Unknown directives and refusals change nothing.
    ct::records::DirectiveResult stray;
    // No issued row has this id. The result is accepted as "ok" without effect, not reported as an
    // error.
    stray.id = "dir-unknown";
    stray.ok = true;
    EXPECT_EQ(code_of(in_transaction(
                  [&](StateGuard& guard) { return apply_directive_result(*runtime, guard, phone.record(), stray); })),
              "ok");
}

TEST_F(IssuerLedger, GrantListsRecordUsageAndAdoptRememberedApprovals) {
    decision("a-allow", "dev-phone", "allow");
    decision("a-deny", "dev-phone", "deny");
    decision("a-tab", "dev-tab", "allow");
    issued_grant("approval:a-deny", "*");  // visible, never adopted
    issued_grant("approval:a-tab", "*");   // given to another peer: visible, never adopted
    issued_grant("g-revoked", "dev-phone");
    Json grants = Json::array();
    for (const char* id : {"a-allow", "a-deny", "a-tab"})
        grants.push_back(remembered_entry(id));
    // The time 18446744073709551615 is 2^64 - 1, beyond SQLite's signed 64-bit integers. The
    // entry's usage is still recorded, but the grant is not marked revoked.
    Json revoked = remembered_entry("x");
    revoked["jti"] = "g-revoked";
    revoked["origin"] = "agent";
    revoked["revoked_at"] = 18446744073709551615ULL;
    grants.push_back(revoked);
    // An entry without a jti is passed over and does not stop the others in the list from being
    // handled.
    Json no_jti = remembered_entry("y");
    no_jti.erase("jti");
    grants.push_back(no_jti);
    Json state = Json::object();
    state["grants"] = grants;
    const std::string args = ct::base::json::to_std(ct::base::json::write_compact(state));
    EXPECT_EQ(answer(phone, issued(DirectiveOp::query_grants, "{}", "dev-phone"), true, args), "ok");

    EXPECT_EQ(text("SELECT peer || ' ' || level || ' ' || credential || ' ' || max_tier || ' ' || exp || ' ' || origin "
                   "|| ' ' || issued_at FROM issued_grants WHERE jti='approval:a-allow'"),
              "dev-phone strong github/main T1 900 approval:a-allow 500");
    EXPECT_EQ(number("SELECT issued_at FROM issued_grant_objects WHERE jti='approval:a-allow'"), 500);
    EXPECT_EQ(text("SELECT peer FROM issued_grants WHERE jti='approval:a-tab'"), "*");
    EXPECT_EQ(text("SELECT peer FROM issued_grants WHERE jti='approval:a-deny'"), "*");
    // The usage row combines the entry's counters with the reporting device and the fetch time;
    // budget_left and revoked_at are written as null rather than left out.
    Json expected_usage = json_of(R"({"budget_left":null,"device_id":"dev-phone","last_used_at":600,)"
                                  R"("revoked_at":null,"uses_n":2})");
    expected_usage["fetched_at"] = clock->now.load();
    EXPECT_EQ(usage("approval:a-allow"), ct::records::canonical_json_bytes(expected_usage).value());
    EXPECT_TRUE(usage("approval:a-deny"));
    EXPECT_TRUE(usage("approval:a-tab"));
    EXPECT_EQ(revoked_at("g-revoked"), -1);
    EXPECT_TRUE(usage("g-revoked"));

    // A repeated report changes no adopted row.
    clock->now += 10;
    EXPECT_EQ(answer(phone, issued(DirectiveOp::query_grants, "{}", "dev-phone"), true, args), "ok");
    // Four rows are the three seeded ones plus the adopted "approval:a-allow". Adopting it again
    // would add a row or fail, while its usage time below does move on.
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_grants"), 4);
    EXPECT_EQ(number("SELECT fetched_at FROM issued_grant_usage WHERE jti='approval:a-allow'"), clock->now);
}

// Entries 0 to 199 carry "g-1000" to "g-1199", so "g-1199" is the last one examined and "g-1200"
// the first one ignored. The revocation time stored is the peer's 77, not the local clock's.
TEST_F(IssuerLedger, OnlyTheFirstTwoHundredGrantEntriesAreExamined) {
    Json grants = Json::array();
    for (int i = 0; i < 250; ++i) {
        const std::string jti = "g-" + std::to_string(1000 + i);
        issued_grant(jti, "dev-phone");
        Json entry = Json::object();
        entry["jti"] = ct::base::json::text(jti);
        entry["revoked_at"] = 77;
        grants.push_back(entry);
    }
    Json state = Json::object();
    state["grants"] = grants;
    EXPECT_EQ(answer(phone, issued(DirectiveOp::query_grants, "{}", "dev-phone"), true,
                     ct::base::json::to_std(ct::base::json::write_compact(state))),
              "ok");
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_grant_usage"), 200);
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_grants WHERE revoked_at=77"), 200);
    EXPECT_FALSE(usage("g-1200"));
    EXPECT_TRUE(usage("g-1199"));
}

// The allowed decision makes this entry a candidate for adoption, so it has to parse as a whole
// grant, and a text nbf fails that. Unlike a bad status member or a missing jti, this is not
// skipped: the answer returns an error and no grant row remains.
TEST_F(IssuerLedger, AnAdoptableEntryThatIsNoGrantFailsTheWholeUpdate) {
    decision("a-allow", "dev-phone", "allow");
    Json entry = remembered_entry("a-allow");
    entry["nbf"] = "soon";
    Json state = Json::object();
    state["grants"] = Json::array({entry});
    EXPECT_EQ(answer(phone, issued(DirectiveOp::query_grants, "{}", "dev-phone"), true,
                     ct::base::json::to_std(ct::base::json::write_compact(state))),
              "invalid_json");
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_grants"), 0);
}

}  // namespace
}  // namespace ct::remote::store::testing
