// Revoking received grants in a real approvals database: tombstones, first revocation
// times, the audit entries, and what matching and installation make of a revoked id.
#include <gtest/gtest.h>

#include <string>

#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/grants/grant_revoke.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "grant_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalLevel;
using ct::records::Grant;

class GrantRevoke : public EngineTest {
  protected:
    ct::test::PairingTestDevice& phone = pair("dev-phone");

    // The jti has to be set before signing, since a member changed afterwards makes the signature
    // invalid.
    Grant signed_grant(std::string jti) {
        Grant grant = phone_grant(phone.id());
        grant.jti = std::move(jti);
        return phone.sign_grant(std::move(grant), ApprovalLevel::quick);
    }
    // The state lock is held until this returns. The tests then call operations that take the
    // runtime without a lock, so it must not outlive the helper.
    std::string install(const Grant& grant) {
        auto state = runtime->lock_remote_state();
        return code_of(install_inbound_grant(*runtime, *state, grant, phone.record(), ApprovalLevel::quick));
    }
    // The lock is taken before the transaction. Locals are destroyed in reverse order, so on an
    // early return the transaction ends before the lock is released. Without the commit on the
    // last line nothing would be kept. A function that returns a value cannot use ASSERT, hence
    // the EXPECT.
    std::string revoke_all(std::string_view by) {
        auto state = runtime->lock_remote_state();
        auto tx = begin_state_transaction(sqlite->db(), sqlite->metadata());
        EXPECT_TRUE(tx.ok());
        const auto done = revoke_all_received_grants(*runtime, *state, by);
        if (!done)
            return code_of(done);
        return code_of(commit_state_transaction(std::move(*tx)));
    }
    // The request runs for 300 seconds from the engine's start and the tests move the clock by 50
    // at most. An empty match later on is thus the work of the revocation, not of an expired
    // request.
    GrantMatchRequest covered_request() {
        GrantMatchRequest request;
        Json canonical = use_canonical();
        canonical["nonce"] = "n";
        canonical["exp"] = kEngineStart + 300;
        request.canonical = ct::records::from_value<ct::records::CanonicalRequest>(canonical).value();
        request.allowed_hosts = {"api.example.com"};
        request.allowed_methods = {"GET"};
        request.session_id = "s-1";
        return request;
    }
    // An entry for a single grant carries a jti. The entry for all grants has none, so COALESCE
    // prints "all" in its place, as in "all by remote:dev-phone".
    std::vector<std::string> revoked_entries() {
        return texts("SELECT COALESCE(json_extract(entry_json,'$.jti'), 'all') || ' by ' || "
                     "json_extract(entry_json,'$.by') FROM remote_audit WHERE "
                     "json_extract(entry_json,'$.op')='grant_revoked' ORDER BY seq");
    }
};

// A second revocation succeeds and is logged, but it must not move the time: both tables keep the
// first one, although the clock is 50 seconds further on.
TEST_F(GrantRevoke, TwiceKeepsTheFirstTimeAndWritesTwoEntries) {
    const Grant grant = signed_grant("g-1");
    ASSERT_EQ(install(grant), "ok");
    // Matching before the revocation proves that the request is covered; without this the empty
    // result below would show nothing. The match also counts one use.
    ASSERT_EQ(match_standing_grant(*runtime, covered_request()).value(), std::vector<std::string>{"g-1"});
    EXPECT_EQ(code_of(revoke_grant_op(*runtime, "g-1", "local")), "ok");
    const std::int64_t first = clock->now;
    clock->now += 50;
    EXPECT_EQ(code_of(revoke_grant_op(*runtime, "g-1", "remote:dev-phone")), "ok");
    EXPECT_EQ(number("SELECT revoked_at FROM revoked_jti WHERE jti='g-1'"), first);
    EXPECT_EQ(number("SELECT revoked_at FROM grants WHERE jti='g-1'"), first);
    EXPECT_EQ(revoked_entries(), (std::vector<std::string>{"g-1 by local", "g-1 by remote:dev-phone"}));
    // No longer considered, nor installable again.
    EXPECT_TRUE(match_standing_grant(*runtime, covered_request()).value().empty());
    // The count is still 1: the match after the revocation added nothing, and the revocation kept
    // the statistics row.
    EXPECT_EQ(number("SELECT uses_n FROM grant_use_stats WHERE jti='g-1'"), 1);
}

// Revoking needs no stored grant. The id goes into revoked_jti, and the grant arriving later is
// properly signed, so the tombstone alone explains its refusal.
TEST_F(GrantRevoke, AnUnknownIdIsTombstonedAndRefusedWhenItArrives) {
    EXPECT_EQ(code_of(revoke_grant_op(*runtime, "g-later", "local")), "ok");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 0);
    EXPECT_EQ(number("SELECT revoked_at FROM revoked_jti WHERE jti='g-later'"), clock->now);
    EXPECT_EQ(revoked_entries(), std::vector<std::string>{"g-later by local"});
    EXPECT_EQ(install(signed_grant("g-later")), "revoked_grant");
    EXPECT_EQ(number("SELECT COUNT(*) FROM grants"), 0);
}

// g-a keeps its own earlier time, while g-b and g-c share the time of the sweep, 7 seconds later.
// The grant row and the tombstone must agree for all three.
TEST_F(GrantRevoke, AllLeavesRevokedRowsAndStampsTheOthersAlike) {
    ASSERT_EQ(install(signed_grant("g-a")), "ok");
    ASSERT_EQ(install(signed_grant("g-b")), "ok");
    ASSERT_EQ(install(signed_grant("g-c")), "ok");
    ASSERT_EQ(code_of(revoke_grant_op(*runtime, "g-a", "local")), "ok");
    const std::int64_t early = clock->now;
    clock->now += 7;
    EXPECT_EQ(revoke_all("remote:dev-phone"), "ok");
    const struct {
        const char* jti;
        std::int64_t at;
    } expected[] = {{"g-a", early}, {"g-b", early + 7}, {"g-c", early + 7}};
    for (const auto& e : expected) {
        EXPECT_EQ(number("SELECT revoked_at FROM grants WHERE jti=?1", {SqlValue(std::string(e.jti))}), e.at) << e.jti;
        EXPECT_EQ(number("SELECT revoked_at FROM revoked_jti WHERE jti=?1", {SqlValue(std::string(e.jti))}), e.at)
            << e.jti;
    }
    // The sweep writes one entry in total, not one per grant.
    EXPECT_EQ(revoked_entries(), (std::vector<std::string>{"g-a by local", "all by remote:dev-phone"}));
    EXPECT_EQ(last_entry("grant_revoked")->at("all"), true);
    EXPECT_TRUE(match_standing_grant(*runtime, covered_request()).value().empty());
}

// Unlike revoke_grant_op, revoke_grant works under the caller's lock and inside the caller's
// transaction, so it is the caller who decides whether its writes last.
TEST_F(GrantRevoke, ACallerRollbackUndoesTombstoneRowAndEntry) {
    ASSERT_EQ(install(signed_grant("g-1")), "ok");
    // Taken after the installation, so the length already includes what that step logged.
    const auto chain = chain_ops().size();
    {
        auto state = runtime->lock_remote_state();
        auto tx = begin_state_transaction(sqlite->db(), sqlite->metadata());
        ASSERT_TRUE(tx.ok());
        // The block ends without a commit, and destroying the transaction rolls back the
        // tombstone, the row's time and the audit entry together.
        EXPECT_EQ(code_of(revoke_grant(*runtime, *state, "g-1", "local")), "ok");
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM revoked_jti"), 0);
    EXPECT_EQ(number("SELECT revoked_at IS NULL FROM grants"), 1);
    EXPECT_EQ(chain_ops().size(), chain);
}

}  // namespace
}  // namespace ct::remote::store::testing
