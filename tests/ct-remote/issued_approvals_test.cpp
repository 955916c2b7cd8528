// The rows this device keeps of the decisions it issued to other devices' requests, and the
// two questions a peer's report is checked against, over a real approvals database.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// Records decisions through the store functions and reads them back with plain SQL, so what is
// written is checked apart from the functions that query it. The later tests then ask the two
// yes-or-no questions: whether an allow with a scope was issued to a peer, and whether a grant is
// visible to it. Throughout, the fallback given to value_or differs from the expected value, so a
// call that fails cannot pass as the right answer. The helper's defaults describe an allow with a
// scope for dev-b, and each case changes just the part it is about.
IssuedApproval issued(std::string id, std::string peer = "dev-b", std::string decision = "allow",
                      std::optional<std::string> scope_json = std::string(R"({"kind":"per_use"})")) {
    return IssuedApproval{.approval_id = std::move(id),
                          .peer = std::move(peer),
                          .kind = "use",
                          .digest = std::string(64, 'a'),
                          .decision = std::move(decision),
                          .level = "strong",
                          .scope_json = std::move(scope_json),
                          .issued_at = 1'718'000'000,
                          .summary_text = "GET api.example.com /v1"};
}

using IssuedApprovals = StoreTest;

TEST_F(IssuedApprovals, ARecordedDecisionIsOneRowWithItsNineValuesAndItsHistoryNumber) {
    EXPECT_EQ(value_or(issued_approval_exists(store(), "a-1"), true), false);
    // Gives 1 for the second decision further down as well, so the result is no running number; -1
    // marks a failed call.
    ASSERT_EQ(value_or(record_issued_approval(store(), issued("a-1")), -1), 1);
    ASSERT_EQ(value_or(record_approval_history(store(), "a-1"), -1), 1);
    EXPECT_EQ(value_or(issued_approval_exists(store(), "a-1"), false), true);
    // In SQL, joining with || gives NULL as soon as one part is NULL, so this single text also
    // shows that all nine columns were filled.
    EXPECT_EQ(text("SELECT approval_id || '|' || peer || '|' || kind || '|' || digest || '|' || decision || '|' || "
                   "level || '|' || scope_json || '|' || issued_at || '|' || summary_text FROM issued_approvals"),
              "a-1|dev-b|use|" + std::string(64, 'a') + R"(|allow|strong|{"kind":"per_use"}|1718000000|GET api.example.com /v1)");
    EXPECT_EQ(number("SELECT seq FROM approval_history WHERE approval_id = 'a-1'"), 1);

    // An unlock decision has no scope and no summary: NULL and the empty text.
    IssuedApproval unlock = issued("a-2", "dev-b", "deny", std::nullopt);
    // Starts from a row without a scope and clears the summary as well; the checks below tell
    // apart the missing scope, stored as NULL, and the empty summary, stored as empty text.
    unlock.kind = "unlock";
    unlock.summary_text = "";
    ASSERT_EQ(value_or(record_issued_approval(store(), unlock), -1), 1);
    EXPECT_EQ(number("SELECT scope_json IS NULL FROM issued_approvals WHERE approval_id = 'a-2'"), 1);
    EXPECT_EQ(text("SELECT summary_text FROM issued_approvals WHERE approval_id = 'a-2'"), "");
}

TEST_F(IssuedApprovals, ASecondRecordOfOneIdFailsAndTheDroppedTransactionKeepsNothing) {
    ASSERT_EQ(value_or(record_issued_approval(store(), issued("a-1")), -1), 1);
    ASSERT_EQ(value_or(record_approval_history(store(), "a-1"), -1), 1);
    {
        // Left without a commit on purpose: when `tx` goes out of scope at the end of the block,
        // everything written since is rolled back.
        auto tx = begin_state_transaction(store(), metadata);
        ASSERT_TRUE(tx.ok());
        ASSERT_EQ(value_or(record_issued_approval(store(), issued("a-2")), -1), 1);
        // The peer differs from the stored row and the insert still fails, so the approval id
        // alone must be unique.
        EXPECT_EQ(code_of(record_issued_approval(store(), issued("a-1", "dev-c"))), "state_unavailable");
        EXPECT_EQ(code_of(record_approval_history(store(), "a-1")), "state_unavailable");
    }
    // a-2 was recorded successfully inside the block, so its absence shows the rollback and not a
    // failed insert.
    EXPECT_EQ(value_or(issued_approval_exists(store(), "a-2"), true), false);
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_approvals"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approval_history"), 1);
    EXPECT_EQ(text("SELECT peer FROM issued_approvals WHERE approval_id = 'a-1'"), "dev-b");
}

// Three conditions must hold together: the decision is allow, a scope is stored, and the peer is
// the one asked about. The denied row keeps the default scope and the unscoped row is an allow, so
// each fails on one condition.
TEST_F(IssuedApprovals, OnlyAnAllowWithAScopeToThatPeerCounts) {
    ASSERT_TRUE(record_issued_approval(store(), issued("allowed")).ok());
    ASSERT_TRUE(record_issued_approval(store(), issued("denied", "dev-b", "deny")).ok());
    ASSERT_TRUE(record_issued_approval(store(), issued("unscoped", "dev-b", "allow", std::nullopt)).ok());
    struct Case {
        const char* id;
        const char* peer;
        bool expected;
    };
    for (const Case& c : {Case{"allowed", "dev-b", true}, Case{"allowed", "dev-c", false},
                          Case{"denied", "dev-b", false}, Case{"unscoped", "dev-b", false},
                          Case{"never", "dev-b", false}}) {
        SCOPED_TRACE(std::string(c.id) + " to " + c.peer);
        EXPECT_EQ(value_or(issued_allow_with_scope_exists(store(), c.id, c.peer), !c.expected), c.expected);
    }
}

TEST_F(IssuedApprovals, AGrantIsVisibleToItsPeerAndAGrantToEveryPeerToAll) {
    // Inserted directly, because the answer depends on jti and peer; the other columns are the
    // same in both rows.
    exec(
        "INSERT INTO issued_grants (jti, peer, level, credential, max_tier, exp, origin, issued_at) VALUES "
        "('g-one', 'dev-b', 'strong', NULL, 'T1', NULL, 'grant', 1), "
        "('g-all', '*', 'strong', NULL, 'T1', NULL, 'grant', 1)");
    struct Case {
        const char* jti;
        const char* peer;
        bool expected;
    };
    // A peer of '*' matches whoever asks, including a question about '*' itself. g-one answers to
    // dev-b alone, and g-none has no row.
    for (const Case& c : {Case{"g-one", "dev-b", true}, Case{"g-one", "dev-c", false}, Case{"g-all", "dev-b", true},
                          Case{"g-all", "dev-c", true}, Case{"g-all", "*", true}, Case{"g-none", "dev-b", false}}) {
        SCOPED_TRACE(std::string(c.jti) + " to " + c.peer);
        EXPECT_EQ(value_or(issued_grant_visible_to_peer(store(), c.jti, c.peer), !c.expected), c.expected);
    }
}

}  // namespace
}  // namespace ct::remote::store::testing
