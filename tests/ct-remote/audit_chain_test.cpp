// The remote audit chain: its stored text and hash, appending inside and outside a caller's
// transaction, the mirror into the vault's audit.log, verification and the readers.
#include "ct-remote/store/audit_chain.hpp"

#include "ct-records/canonical_request.hpp"
#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// The cases change and read remote_audit with plain SQL beside the store functions, so a stored
// row is judged apart from the code that wrote it.
class AuditChain : public StoreTest {
  protected:
    // Three valid rows 1, 2, 3 whose texts and hashes a case then edits.
    void add_three_rows() {
        for (const char* op : {"a", "b", "c"})
            ASSERT_TRUE(append_audit_entry(store(), metadata, json_of(std::string(R"({"op":")") + op + "\"}"), 9).ok());
    }
    // The chain's hash rule: the previous hash as hex text, followed directly by the entry text
    // with no separator. entry_json must be in canonical form, since verification hashes that form
    // whatever is stored.
    std::string hash_of(std::string_view prev, std::string_view entry_json) {
        return ct::records::sha256_hex(std::string(prev) + std::string(entry_json));
    }
    // Row `seq` given a new entry text, rehashed so that only the named requirement fails.
    void rewrite(std::int64_t seq, const std::string& entry_json) {
        // Row seq must exist. It keeps its own prev_hash, but its new entry_hash no longer matches
        // the prev_hash of the row after it; rewriting any row but the last breaks that link until
        // the next row is changed too.
        const std::string prev = *text("SELECT prev_hash FROM remote_audit WHERE seq=?1", {SqlValue(seq)});
        exec("UPDATE remote_audit SET entry_json=?1, entry_hash=?2 WHERE seq=?3",
             {SqlValue(entry_json), SqlValue(hash_of(prev, entry_json)), SqlValue(seq)});
    }
};

const std::string kGenesis(64, '0');

Json first_entry() { return json_of(R"({"op":"pair_completed","account_id":"acct-1","source_device":"dev-A"})"); }

TEST_F(AuditChain, TheFirstEntryIsStoredCanonicallyAfterTheGenesisHash) {
    Json entry = first_entry();
    entry["ts_unix"] = 5;     // replaced by the append's time
    entry["audit_seq"] = 99;  // and by the seq the row receives
    ASSERT_EQ(code_of(append_audit_entry(store(), metadata, entry, 1718000000)), "ok");

    EXPECT_EQ(number("SELECT seq FROM remote_audit"), 1);
    EXPECT_EQ(
        text("SELECT entry_json FROM remote_audit"),
        R"({"account_id":"acct-1","audit_seq":1,"op":"pair_completed","source_device":"dev-A","ts_unix":1718000000})");
    EXPECT_EQ(text("SELECT prev_hash FROM remote_audit"), kGenesis);
    // A literal digest instead of hash_of pins the hash input itself: another key order, spacing
    // or joining of the two parts shows here.
    EXPECT_EQ(text("SELECT entry_hash FROM remote_audit"),
              "e04192e35fc95425bc569c6c5a909a2754394dc09f7a56a3586c4452ce70a26b");
    // The append owned its transaction: it committed and moved the checkpoint itself.
    EXPECT_EQ(metadata.calls, (std::vector<std::string>{"append", "begin 0 1", "commit 1"}));
    EXPECT_EQ(committed_checkpoint(),
              (AuditHead{1, "e04192e35fc95425bc569c6c5a909a2754394dc09f7a56a3586c4452ce70a26b"}));
    EXPECT_EQ(code_of(verify_audit_chain(store())), "ok");
}

TEST_F(AuditChain, TheMirroredLinesCarryTheChainHashesAndVerify) {
    for (const char* op : {"a", "b", "c"})
        ASSERT_EQ(code_of(append_audit_entry(store(), metadata, json_of(std::string(R"({"op":")") + op + "\"}"), 7)),
                  "ok");
    const auto rows = list_audit_rows(store());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3U);
    EXPECT_EQ(compact((*rows)[1]["remote_prev_hash"]),
              "\"" + *text("SELECT entry_hash FROM remote_audit WHERE seq=1") + "\"");
    EXPECT_EQ(code_of(vault_metadata->verify_audit_receipts(*rows)), "ok");

    const std::string log = ct::vault::testing::file_text(vault->audit_path);
    EXPECT_NE(log.find("\"remote_hash\":\"" + *text("SELECT entry_hash FROM remote_audit WHERE seq=3") + "\""),
              std::string::npos);
    EXPECT_NE(log.find("\"remote_prev_hash\":\"" + kGenesis + "\""), std::string::npos);
}

TEST_F(AuditChain, AFailingMirrorOfAnOwnAppendLeavesNoRowAndNoCheckpointChange) {
    ASSERT_EQ(code_of(append_audit_entry(store(), metadata, first_entry(), 1)), "ok");
    const auto before = committed_checkpoint();
    metadata.calls.clear();
    metadata.failing = {"append"};
    EXPECT_EQ(code_of(append_audit_entry(store(), metadata, first_entry(), 2)), "audit_unavailable");
    // The mirror fails before any checkpoint step begins, so there is none to abort; the new row
    // is rolled back and row 1 remains.
    EXPECT_EQ(metadata.calls, std::vector<std::string>{"append"});
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_audit"), 1);
    EXPECT_EQ(committed_checkpoint(), before);
    EXPECT_TRUE(store().db().autocommit());
}

TEST_F(AuditChain, AppendsInsideACallersTransactionMoveTheCheckpointOnceAtItsCommit) {
    ASSERT_EQ(code_of(append_audit_entry(store(), metadata, first_entry(), 1)), "ok");
    const AuditHead start = *committed_checkpoint();
    metadata.calls.clear();

    // While tx is open, an append still writes its mirror line at once but leaves the commit and
    // the checkpoint to tx.
    auto tx = begin_state_transaction(store(), metadata);
    ASSERT_TRUE(tx.ok());
    ASSERT_EQ(code_of(append_audit_entry(store(), metadata, json_of(R"({"op":"b"})"), 2)), "ok");
    ASSERT_EQ(code_of(append_audit_entry(store(), metadata, json_of(R"({"op":"c"})"), 3)), "ok");
    EXPECT_EQ(metadata.calls, (std::vector<std::string>{"append", "append"}));
    EXPECT_FALSE(store().db().autocommit());
    // start_head stays at the head found when the transaction began; it is the from side of the
    // later "begin 1 3".
    EXPECT_EQ(tx->start_head(), start);

    ASSERT_EQ(code_of(commit_state_transaction(std::move(*tx))), "ok");
    EXPECT_EQ(metadata.calls, (std::vector<std::string>{"append", "append", "begin 1 3", "commit 3"}));
    EXPECT_EQ(committed_checkpoint(), (AuditHead{3, *text("SELECT entry_hash FROM remote_audit WHERE seq=3")}));
    EXPECT_EQ(code_of(verify_audit_chain(store())), "ok");
}

TEST_F(AuditChain, VerificationRefusesEveryEditAndAcceptsFormattingAndLegacyRows) {
    add_three_rows();
    struct Case {
        std::string name;
        std::vector<std::string> statements;  // run in order on the rows
        std::string code;
    };
    // upper() keeps a hash's value and changes only its letters, so hashes are compared as exact
    // text. The swap parks row 2 at seq -2 so that no two rows share a seq midway. Without row 3,
    // rows 1 and 2 still link up, so the chain alone accepts a removed tail. The text '{' breaks
    // the hash as well, yet answers invalid_json: parsing comes before the hash comparison.
    const Case cases[] = {
        {"unchanged", {}, "ok"},
        {"an edited member",
         {R"(UPDATE remote_audit SET entry_json=replace(entry_json,'"op":"b"','"op":"B"') WHERE seq=2)"},
         "audit_chain_mismatch"},
        {"an edited prev_hash",
         {"UPDATE remote_audit SET prev_hash=upper(prev_hash) WHERE seq=2"},
         "audit_chain_mismatch"},
        {"an edited entry_hash",
         {"UPDATE remote_audit SET entry_hash=upper(entry_hash) WHERE seq=3"},
         "audit_chain_mismatch"},
        {"a gap 1, 2, 4", {"UPDATE remote_audit SET seq=4 WHERE seq=3"}, "audit_chain_mismatch"},
        {"a first seq other than 1", {"DELETE FROM remote_audit WHERE seq=1"}, "audit_chain_mismatch"},
        {"a removed row", {"DELETE FROM remote_audit WHERE seq=2"}, "audit_chain_mismatch"},
        {"swapped rows",
         {"UPDATE remote_audit SET seq=-2 WHERE seq=2", "UPDATE remote_audit SET seq=2 WHERE seq=3",
          "UPDATE remote_audit SET seq=3 WHERE seq=-2"},
         "audit_chain_mismatch"},
        {"the last row removed", {"DELETE FROM remote_audit WHERE seq=3"}, "ok"},
        {"text not JSON", {"UPDATE remote_audit SET entry_json='{' WHERE seq=3"}, "invalid_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits inside a savepoint and starts from the same three rows. ROLLBACK TO
        // undoes the edits but keeps the savepoint open, so RELEASE must follow, or the savepoints
        // would nest from case to case.
        exec("SAVEPOINT edit");
        for (const std::string& statement : c.statements)
            exec(statement);
        EXPECT_EQ(code_of(verify_audit_chain(store())), c.code);
        exec("ROLLBACK TO edit");
        exec("RELEASE edit");
    }
}

TEST_F(AuditChain, AuditSeqMustBeANonNegativeIntegerEqualToTheRowsSeq) {
    add_three_rows();
    const std::string base = *text("SELECT entry_json FROM remote_audit WHERE seq=3");
    struct Case {
        std::string entry_json;
        std::string code;
    };
    // Each text gets a hash that fits it, so a refusal comes from audit_seq alone: a negative
    // number, a fraction, another row's seq or a string, even one that reads 3.
    const Case cases[] = {
        {R"({"op":"c","ts_unix":9})", "ok"},                          // a legacy row without audit_seq
        {R"({ "ts_unix" : 9, "op" : "c", "audit_seq" : 3 })", "ok"},  // spacing and order only
        {R"({"audit_seq":-1,"op":"c","ts_unix":9})", "audit_chain_mismatch"},
        {R"({"audit_seq":1.5,"op":"c","ts_unix":9})", "audit_chain_mismatch"},
        {R"({"audit_seq":2,"op":"c","ts_unix":9})", "audit_chain_mismatch"},
        {R"({"audit_seq":"3","op":"c","ts_unix":9})", "audit_chain_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry_json);
        // The hash covers the canonical form, whatever the stored spacing.
        auto canonical = ct::records::parse_json_strict(c.entry_json);
        ASSERT_TRUE(canonical.ok());
        const std::string prev = *text("SELECT prev_hash FROM remote_audit WHERE seq=3");
        // For the spaced text the hash is taken over {"audit_seq":3,"op":"c","ts_unix":9}, while
        // the row keeps the spaces.
        exec("UPDATE remote_audit SET entry_json=?1, entry_hash=?2 WHERE seq=3",
             {SqlValue(c.entry_json), SqlValue(hash_of(prev, *ct::records::canonical_text_of(*canonical)))});
        EXPECT_EQ(code_of(verify_audit_chain(store())), c.code);
    }
    rewrite(3, base);
    EXPECT_EQ(code_of(verify_audit_chain(store())), "ok");
}

TEST_F(AuditChain, ListedRowsCarryTheirHashesAndLegacyRowsTheirSeq) {
    add_three_rows();
    rewrite(2, R"({"op":"b","remote_hash":"forged","ts_unix":9})");
    // Links row 3 to row 2's new hash. Row 3's own entry_hash is left as it was and no longer fits
    // its prev_hash, so listing rows does not depend on a chain that verifies.
    exec("UPDATE remote_audit SET prev_hash=?1 WHERE seq=3",
         {SqlValue(*text("SELECT entry_hash FROM remote_audit WHERE seq=2"))});
    const auto rows = list_audit_rows(store());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3U);
    EXPECT_EQ((*rows)[1]["remote_hash"],
              Json(ct::base::json::text(*text("SELECT entry_hash FROM remote_audit WHERE seq=2"))));
    // Row 2 has no audit_seq now, so its seq is given as legacy_seq; row 1 has one and gets none.
    EXPECT_EQ((*rows)[1]["legacy_seq"], Json(2));
    EXPECT_FALSE((*rows)[0].contains("legacy_seq"));
    EXPECT_EQ((*rows)[0]["remote_prev_hash"], Json(ct::base::json::text(kGenesis)));

    const auto head = read_audit_row(store(), 2);
    ASSERT_TRUE(head.ok() && *head);
    EXPECT_EQ((*head)->seq, 2U);
    // A seq with no row is a success with an empty value, not an error.
    EXPECT_FALSE(read_audit_row(store(), 7).value());
}

TEST_F(AuditChain, TheRangeQuerySkipsEntriesWithoutTsUnix) {
    add_three_rows();
    rewrite(2, R"({"op":"b"})");
    {
        auto range = prepare_audit_range(store());
        ASSERT_TRUE(range.ok());
        ASSERT_TRUE(range
                        ->bind_all({SqlValue(std::int64_t{0}), SqlValue(std::int64_t{3}), SqlValue(nullptr),
                                    SqlValue(std::int64_t{10})})
                        .ok());
        // In SQL a comparison with NULL is not true, so no row matches. The fallback true makes a
        // failing step fail the expectation as well.
        EXPECT_FALSE(value_or(range->step(), true));  // a NULL bound is never reached
    }
    auto range = prepare_audit_range(store());
    ASSERT_TRUE(range.ok());
    // The bound -1 lies below 0, so a missing ts_unix read as 0 would let row 2 through.
    ASSERT_TRUE(range
                    ->bind_all({SqlValue(std::int64_t{0}), SqlValue(std::int64_t{3}), SqlValue(std::int64_t{-1}),
                                SqlValue(std::int64_t{10})})
                    .ok());
    std::vector<std::uint64_t> seqs;
    // An error ends the loop as the end of the rows does, so a step that fails early shows as a
    // short list.
    while (value_or(range->step(), false))
        seqs.push_back(audit_row_fields(*range).value().seq);
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 3}));
}

}  // namespace
}  // namespace ct::remote::store::testing
