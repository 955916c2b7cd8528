// The approvals database: its trusted opening, the schema, the store transaction with the
// vault checkpoint, and the pending-approval readers.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// Exercises the approvals database against real SQLite files in temporary folders. Most tests
// start from the store the fixture has already opened and brought in line with a vault, plant rows
// with raw SQL, and then compare the value or the error code of a store call. The transaction
// tests also compare the lines the recording metadata store kept, because the order of the
// checkpoint calls around the COMMIT is part of what they pin. Tests that need another path, vault
// or connection build it beside the fixture's own.
mode_t file_mode(const fs::path& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. A missing path gives 0, so a
    // comparison with 0600 fails instead of passing by accident.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    // The mask drops the file type bits: a regular file with owner read and write has st_mode
    // 0100600, which becomes 0600.
    return st.st_mode & 07777;
}

// Listed in creation order, because the schema test sorts by the rowid of sqlite_master. A new
// table belongs at the position where the schema creates it, not at the end by default.
const std::vector<std::string> kTables = {"devices",
                                          "directory_commits",
                                          "device_revocations",
                                          "device_revocation_targets",
                                          "pending_approvals",
                                          "nonces",
                                          "grants",
                                          "directives",
                                          "settings",
                                          "revoked_jti",
                                          "issued_approvals",
                                          "approval_history",
                                          "issued_grants",
                                          "issued_directives",
                                          "issued_grant_objects",
                                          "issued_grant_usage",
                                          "issued_grant_revocations",
                                          "issued_grant_revocation_targets",
                                          "issued_directive_objects",
                                          "grant_use_stats",
                                          "peer_state_cache",
                                          "remote_outbox",
                                          "remote_outbox_receipts",
                                          "remote_audit"};

class StateStore : public StoreTest {
  protected:
    // Kind, digest, nonce and session are fixed, so a test passes just the columns it is about.
    // Columns not named here, such as claimed_at, keep what the schema gives them and need an
    // UPDATE afterwards. A missing decision is stored as SQL NULL, not as empty text.
    void add_row(const std::string& id, const std::string& state = "waiting", std::int64_t created_at = 10,
                 std::int64_t exp = 100, std::int64_t agent_pid = 7, std::int64_t epoch = 3,
                 const std::string& request = kApprovalRequestText,
                 const std::string& canonical = kCanonicalRequestText,
                 const std::optional<std::string>& decision = std::nullopt) {
        // The placeholders follow the column list, not the parameters of add_row: ?2 is the
        // canonical text and ?3 the expiry, while the epoch comes last as ?9. A new column has to
        // keep the numbers and the value list in step.
        exec(
            "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
            "agent_pid, "
            "request_json, decision_json, session_id, epoch) VALUES (?1, 'use', 'd', 'n', ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "'s-1', ?9)",
            {SqlValue(id), SqlValue(canonical), SqlValue(exp), SqlValue(state), SqlValue(created_at),
             SqlValue(agent_pid), SqlValue(request), decision ? SqlValue(*decision) : SqlValue(nullptr),
             SqlValue(epoch)});
    }
};

// The fixture has opened the store before the body runs, so the schema checks read what that one
// opening left behind.
TEST_F(StateStore, AFreshFolderGetsTheWholeSchemaInWriteAheadModeAndOwnerOnlyFiles) {
    EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
              kTables);
    // SQLite names the indexes it makes for PRIMARY KEY and UNIQUE itself with the sqlite_ prefix,
    // so the filter leaves the ones the schema creates by name.
    EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"grants_issuer", "pending_agent", "pending_approvals_live", "remote_outbox_exp"}));
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    // This setting and foreign_keys belong to a connection and are not stored in the file, unlike
    // write-ahead mode. They therefore have to be read through the store's own connection; a
    // second connection would report its own values.
    EXPECT_EQ(number("PRAGMA synchronous"), 2);
    // SQLite normally leaves foreign keys unenforced until a connection turns them on. The refusal
    // of orphan history rows in later tests depends on this.
    EXPECT_EQ(number("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approval_history"), 0);

    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES ('j', 1)");  // the write-ahead files exist now
    EXPECT_EQ(file_mode(db_path()), 0600);
    // SQLite puts these two files beside the database under its name plus a suffix. They hold
    // recent page contents and the index to them, so their modes matter as much as that of the
    // main file.
    EXPECT_EQ(file_mode(fs::path(db_path().string() + "-wal")), 0600);
    EXPECT_EQ(file_mode(fs::path(db_path().string() + "-shm")), 0600);
}

// "z" gets its number from an explicit call, while "b", "a" and "c" are inserted without history
// and are numbered by the next opening. That goes by issue time and then by id, not by insertion:
// "c" was issued at 10, "a" and "b" both at 20, which gives z, c, a, b.
TEST_F(StateStore, ReopeningChangesNothingAndNumbersOnlyIssuedApprovalsWithoutHistory) {
    const std::string insert =
        "INSERT INTO issued_approvals (approval_id, peer, kind, digest, decision, level, scope_json, issued_at, "
        "summary_text) VALUES (?1, 'p', 'use', 'd', 'allow', 'quick', NULL, ?2, '')";
    exec(insert, {SqlValue(std::string("z")), SqlValue(std::int64_t{5})});
    EXPECT_EQ(value_or(record_approval_history(store(), "z"), -1), 1);
    exec(insert, {SqlValue(std::string("b")), SqlValue(std::int64_t{20})});
    exec(insert, {SqlValue(std::string("a")), SqlValue(std::int64_t{20})});
    exec(insert, {SqlValue(std::string("c")), SqlValue(std::int64_t{10})});
    // Taken before the store is closed, so a table or index that the next opening adds or rewrites
    // shows up as a difference.
    const auto schema = texts("SELECT sql FROM sqlite_master ORDER BY name");

    // The reset destroys the old store before open() runs. With the assignment alone, the second
    // store would be opened while the first was still held.
    opened.reset();
    opened = open();
    // Fatal, because store() dereferences the optional in the lines below.
    ASSERT_TRUE(opened);
    EXPECT_EQ(texts("SELECT sql FROM sqlite_master ORDER BY name"), schema);
    // The ignored insert of "z" may use up a number: the order is what counts.
    EXPECT_EQ(texts("SELECT approval_id FROM approval_history ORDER BY seq"),
              (std::vector<std::string>{"z", "c", "a", "b"}));
    EXPECT_EQ(number("SELECT seq FROM approval_history WHERE approval_id = 'z'"), 1);
    // Pairs each id with its number this time. With no approval left to number, a further opening
    // must keep the numbers themselves and not just their order.
    const auto numbered = texts("SELECT approval_id || ':' || seq FROM approval_history ORDER BY seq");

    opened.reset();
    opened = open();
    EXPECT_EQ(texts("SELECT approval_id || ':' || seq FROM approval_history ORDER BY seq"), numbered);
}

// The settings table is made beforehand with a column the test invents. Opening must succeed and
// leave it alone, so a change to the columns of a table in the schema does not reach a database
// that already has that table.
TEST_F(StateStore, ATableThatAlreadyExistsKeepsItsOwnColumns) {
    ct::vault::testing::TempDir other;
    const fs::path path = other / std::string(kStateFileName);
    {
        // The inner block ends this plain connection before the store opens the same file.
        auto db = Database::open(path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute_batch("CREATE TABLE settings (key TEXT PRIMARY KEY, other INTEGER);").ok());
    }
    auto reopened = open_state_store(path);
    ASSERT_TRUE(reopened.ok()) << code_of(reopened);
    auto statement = reopened->db().prepare("SELECT sql FROM sqlite_master WHERE name = 'settings'");
    ASSERT_TRUE(statement.ok() && value_or(statement->step(), false));
    // SQLite keeps the text of the CREATE statement without its closing semicolon, hence the small
    // difference from the batch above.
    EXPECT_EQ(value_or(statement->column_text(0), ""), "CREATE TABLE settings (key TEXT PRIMARY KEY, other INTEGER)");
}

// A history row refers to a row of issued_approvals. An unknown id must give an error and leave
// the table empty, rather than use up a place in the history.
TEST_F(StateStore, AHistoryRowNeedsItsIssuedApproval) {
    EXPECT_EQ(code_of(record_approval_history(store(), "never-issued")), "state_unavailable");
    EXPECT_EQ(number("SELECT COUNT(*) FROM approval_history"), 0);
}

// The codes separate where the trouble lies. A parent that is a plain file, a link or
// group-writable gives untrusted_state_directory; a database path that is a link or group-writable
// gives untrusted_state_file; a missing folder, or a directory in place of the database, gives
// state_unavailable. A file that others can merely read is accepted and tightened.
TEST_F(StateStore, OpeningRefusesUntrustedFoldersAndFiles) {
    ct::vault::testing::TempDir root;
    const fs::path file_parent = root.write("plain-file", "x");
    // The chmod that follows sets the mode outright, since the mode of a new directory otherwise
    // depends on the umask of whoever runs the tests.
    fs::create_directory(root / "real");
    ::chmod((root / "real").c_str(), 0700);
    // Points at a folder that is itself accepted, as the last case shows, so the refusal can come
    // only from the link.
    fs::create_directory_symlink(root / "real", root / "linked");
    // Under a common umask such as 022 the new folder would not be group-writable and the case
    // would test nothing; the explicit 0770 makes it so.
    fs::create_directory(root / "shared");
    ::chmod((root / "shared").c_str(), 0770);
    // The target does not exist. An opening that followed the link would create it, which the
    // check after the loop would notice.
    fs::create_symlink(root / "real" / "elsewhere", root / "real" / "link.sqlite3");
    // Mode 0620 gives the group write access without read access: the write bit alone is enough
    // for a refusal.
    const fs::path group_writable = root.write("real/group.sqlite3", "", 0620);
    fs::create_directory(root / "real" / "dir.sqlite3");
    // Mode 0644 lets others read but not write. The file is opened, and its mode is 0600
    // afterwards.
    const fs::path readable = root.write("real/readable.sqlite3", "", 0644);

    struct Case {
        fs::path path;
        std::string code;
    };
    // The first path is a bare file name. It is refused for its form, before the question of trust
    // in a folder comes up.
    const Case cases[] = {
        {"approvals.sqlite3", "invalid_state_path"},
        {file_parent / "approvals.sqlite3", "untrusted_state_directory"},
        {root / "linked" / "approvals.sqlite3", "untrusted_state_directory"},
        {root / "shared" / "approvals.sqlite3", "untrusted_state_directory"},
        {root / "missing" / "approvals.sqlite3", "state_unavailable"},
        {root / "real" / "link.sqlite3", "untrusted_state_file"},
        {group_writable, "untrusted_state_file"},
        {root / "real" / "dir.sqlite3", "state_unavailable"},
        {readable, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(code_of(open_state_store(c.path)), c.code);
    }
    EXPECT_FALSE(fs::exists(root / "real" / "elsewhere"));  // the link was never followed
    EXPECT_EQ(file_mode(readable), 0600);
}

// With no audit entry the head stays where it was, so the commit has nothing to announce to the
// vault. The call list starts empty because the fixture reconciles through the vault's own store
// and not through the recorder.
TEST_F(StateStore, ATransactionWithoutAuditEntriesNeverTouchesTheVault) {
    auto tx = begin_state_transaction(store(), metadata);
    ASSERT_TRUE(tx.ok());
    // Runs on the store's single connection and so falls inside the open transaction.
    exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES ('j', 1)");
    EXPECT_EQ(code_of(commit_state_transaction(std::move(*tx))), "ok");
    EXPECT_TRUE(metadata.calls.empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM revoked_jti"), 1);
    // SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends, so true
    // means none is left open.
    EXPECT_TRUE(store().db().autocommit());
}

// SQLite does not nest BEGIN on one connection. The second attempt must fail without ending the
// first transaction, which still commits afterwards.
TEST_F(StateStore, ASecondBeginOnTheConnectionFails) {
    auto first = begin_state_transaction(store(), metadata);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(code_of(begin_state_transaction(store(), metadata)), "state_unavailable");
    EXPECT_EQ(code_of(commit_state_transaction(std::move(*first))), "ok");
}

// Leaving the inner block destroys the transaction without a commit, and that alone must undo both
// the plain row and the audit row. The recorded "append" remains, because the call to the metadata
// store was made while the transaction was still open.
TEST_F(StateStore, ADroppedTransactionRollsBack) {
    {
        auto tx = begin_state_transaction(store(), metadata);
        ASSERT_TRUE(tx.ok());
        exec("INSERT INTO revoked_jti (jti, revoked_at) VALUES ('j', 1)");
        ASSERT_TRUE(append_audit_entry(store(), metadata, json_of(R"({"op":"x"})"), 1).ok());
    }
    EXPECT_TRUE(store().db().autocommit());
    EXPECT_EQ(number("SELECT COUNT(*) FROM revoked_jti"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_audit"), 0);
    EXPECT_EQ(metadata.calls, std::vector<std::string>{"append"});  // no checkpoint was ever begun
}

// The vault learns of the move from the old head to the new one before the COMMIT, and is told to
// accept it afterwards. A failure up to and including the COMMIT leads to an abort and no rows. A
// failure after it leaves the rows in place although the caller gets audit_unavailable, so that
// code alone does not tell whether the data was written.
TEST_F(StateStore, TheCheckpointBracketsTheCommitOfAMovedHead) {
    struct Case {
        std::string name;
        // Prefixes of recorded lines: "begin" stops "begin 0 1".
        std::vector<std::string> failing;
        bool commit_fails;
        std::string result;
        // Heads appear as sequence numbers only, so "begin 0 1" is the move from the empty chain
        // to its first entry.
        std::vector<std::string> calls;
        bool rows_kept;
    };
    // Both cases that give audit_unavailable fail in the vault, but on different sides of the
    // COMMIT. After a failed "begin" the abort names head 0, the one to return to; after a failed
    // "commit" there is no abort, as the database has already moved on.
    const Case cases[] = {
        {"all good", {}, false, "ok", {"append", "begin 0 1", "commit 1"}, true},
        {"the prepare fails", {"begin"}, false, "audit_unavailable", {"append", "begin 0 1", "abort 0"}, false},
        {"the COMMIT fails", {}, true, "state_unavailable", {"append", "begin 0 1", "abort 0"}, false},
        {"the complete step fails", {"commit"}, false, "audit_unavailable", {"append", "begin 0 1", "commit 1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder and vault, so that its chain starts at 0. In a shared
        // store, the case after a successful one would record "begin 1 2".
        ct::vault::testing::TempDir dir;
        ct::vault::testing::TempDir vault_folder;
        auto own_vault =
            std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(vault_folder.path()));
        RecordingMetadata recording(ct::vault::make_vault_metadata_store(own_vault));
        // Can be set before the reconciling, since neither "begin" nor "commit" is a prefix of the
        // "reconcile 0" line.
        recording.failing = c.failing;
        auto opened_store = open_state_store(dir / std::string(kStateFileName));
        ASSERT_TRUE(opened_store.ok());
        RemoteStore& s = *opened_store;
        reconcile(s, recording);
        // Drops the line from the set-up, so the lists below hold only what the transaction
        // caused.
        recording.calls.clear();

        auto tx = begin_state_transaction(s, recording);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(execute_sql_params(s, "INSERT INTO revoked_jti (jti, revoked_at) VALUES ('j', 1)", {}).ok());
        if (c.commit_fails) {
            // A foreign key checked only at COMMIT makes the COMMIT itself fail.
            ASSERT_TRUE(execute_sql_params(s, "PRAGMA defer_foreign_keys = ON", {}).ok());
            ASSERT_TRUE(execute_sql_params(s, "INSERT INTO approval_history(approval_id) VALUES ('orphan')", {}).ok());
        }
        ASSERT_TRUE(append_audit_entry(s, recording, json_of(R"({"op":"x"})"), 5).ok());
        EXPECT_EQ(recording.calls, std::vector<std::string>{"append"});  // the caller's commit moves the checkpoint

        EXPECT_EQ(code_of(commit_state_transaction(std::move(*tx))), c.result);
        EXPECT_EQ(recording.calls, c.calls);
        EXPECT_TRUE(s.db().autocommit());
        // Adds one plain row and one audit row: 2 when both were kept, 0 when both were rolled
        // back. A result of 1 would mean the two had come apart.
        auto count = s.db().prepare("SELECT (SELECT COUNT(*) FROM revoked_jti) + (SELECT COUNT(*) FROM remote_audit)");
        ASSERT_TRUE(count.ok() && value_or(count->step(), false));
        EXPECT_EQ(value_or(count->column_int64(0), -1), c.rows_kept ? 2 : 0);
        // Asks the vault directly, past the recorder, because a recorded line does not show that
        // the step took effect.
        auto checkpoint = ct::vault::read_audit_checkpoint(*own_vault);
        ASSERT_TRUE(checkpoint.ok());
        // Only full success moves the accepted head to 1 with nothing pending. In the last case
        // the recorder stops the "commit" step before it reaches the vault, so the vault still
        // stands at 0 while the database holds entry 1.
        if (c.result == "ok") {
            ASSERT_TRUE(*checkpoint);
            EXPECT_EQ((*checkpoint)->checkpoint.committed.seq, 1U);
            EXPECT_FALSE((*checkpoint)->checkpoint.pending);
        } else if (*checkpoint) {
            EXPECT_EQ((*checkpoint)->checkpoint.committed.seq, 0U);
        }
    }
}

TEST_F(StateStore, ADatabaseLockedByAnotherConnectionFailsAfterTheBusyTimeout) {
    auto other = Database::open(db_path());
    ASSERT_TRUE(other.ok());
    // BEGIN IMMEDIATE takes the write lock at once, and the batch leaves the transaction open, so
    // the lock is held until the ROLLBACK below.
    ASSERT_TRUE(
        other->execute_batch("BEGIN IMMEDIATE; INSERT INTO revoked_jti (jti, revoked_at) VALUES ('o', 1);").ok());

    // A steady clock cannot jump when the system time is set. Only a lower bound is checked, so a
    // slow machine cannot fail the test, but a passing run takes at least 4.5 seconds.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(record_nonce(store(), "n1", "d", 1, 2)), "state_unavailable");
    // The store waited for the lock rather than failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));

    // The same call on the same connection succeeds once the lock is gone: a timeout does no
    // lasting harm to the store.
    ASSERT_TRUE(other->execute_batch("ROLLBACK;").ok());
    EXPECT_EQ(code_of(record_nonce(store(), "n1", "d", 1, 2)), "ok");
}

// Each of the failing rows below gives an error and never a partly filled record. The order in
// which columns are decoded decides which error a row with two faults reports, and that order is
// pinned here too.
TEST_F(StateStore, ARowIsDecodedInFullOrFailsWithTheFirstBadColumn) {
    add_row("good", "approved", 10, 100, 7, 3, kApprovalRequestText, kCanonicalRequestText, kDecisionText);
    exec("UPDATE pending_approvals SET claimed_at = 44 WHERE id = 'good'");
    auto good = load_pending_approval(store(), "good");
    ASSERT_TRUE(good.ok()) << code_of(good);
    EXPECT_EQ(good->state, PendingState::approved);
    // The id in the JSON is "a" while the row's id is "good", and the canonical nonce is "n1"
    // while the nonce column holds "n". Loading takes each field from its own text and does not
    // compare them.
    EXPECT_EQ(good->request.approval_id, "a");
    EXPECT_EQ(good->canonical.nonce, "n1");
    EXPECT_EQ(good->created_at, 10);
    EXPECT_EQ(good->session_id, "s-1");
    ASSERT_TRUE(good->decision);
    EXPECT_EQ(good->decision->approver, "dev-1");
    EXPECT_EQ(good->claimed_at, 44);
    EXPECT_EQ(good->epoch, 3U);

    // Cuts off the closing brace and appends a second "tier" member. The text is still well-formed
    // JSON, but it names one key twice, which the strict parser refuses.
    const std::string edited_request =
        kApprovalRequestText.substr(0, kApprovalRequestText.size() - 1) + R"(,"tier":"T2"})";
    struct Case {
        std::string name;
        std::string state;
        std::int64_t epoch;
        std::string request;
        std::string canonical;
        std::optional<std::string> decision;
        std::string code;
    };
    // The rows with a bad request or a bad canonical text also carry the bad state "Waiting", yet
    // report invalid_json. Both texts are therefore decoded before the state, and moving the state
    // check forward would change these codes.
    const Case cases[] = {
        {"another state text", "Waiting", 0, kApprovalRequestText, kCanonicalRequestText, std::nullopt,
         "invalid_pending_state"},
        {"a negative epoch", "waiting", -1, kApprovalRequestText, kCanonicalRequestText, std::nullopt,
         "state_unavailable"},
        {"an edited request", "Waiting", 0, edited_request, kCanonicalRequestText, std::nullopt, "invalid_json"},
        {"a canonical request that is not one", "Waiting", 0, kApprovalRequestText, "{}", std::nullopt, "invalid_json"},
        {"a bad decision", "waiting", 0, kApprovalRequestText, kCanonicalRequestText, std::string("{}"),
         "invalid_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the row of the case before, so that the count of 1 below speaks of this case
        // alone.
        exec("DELETE FROM pending_approvals WHERE id = 'bad'");
        add_row("bad", c.state, 10, 100, 7, c.epoch, c.request, c.canonical, c.decision);
        EXPECT_EQ(code_of(load_pending_approval(store(), "bad")), c.code);
        EXPECT_EQ(number("SELECT COUNT(*) FROM pending_approvals WHERE id = 'bad'"), 1);  // never repaired
    }
    // An id without a row has a code of its own and is not reported as a database failure.
    EXPECT_EQ(code_of(load_pending_approval(store(), "unknown")), "not_waiting");
}

// The agent's list takes every state but filters by process and expiry. At time 100, "c" with
// expiry 99 is out and "d" with expiry 100 is still in. The order is creation time, then id, so
// "a" precedes "b" although it was inserted later.
TEST_F(StateStore, AnAgentsRowsInEveryStateUntilTheyExpire) {
    add_row("b", "approved", 10, 100, 7);
    add_row("a", "waiting", 10, 100, 7);
    add_row("c", "waiting", 5, 99, 7);   // expired a second ago
    add_row("d", "denied", 20, 100, 7);  // expires this second
    add_row("e", "waiting", 1, 500, 8);  // another process
    // The fallback holds an id that no row has, so an error cannot pass for the expected list.
    EXPECT_EQ(value_or(list_agent_pending_ids(store(), 7, 100), std::vector<std::string>{"?"}),
              (std::vector<std::string>{"a", "b", "d"}));
    // This list takes no time and no process, so the expired "c" and the foreign "e" appear as
    // well, oldest first.
    EXPECT_EQ(value_or(list_pending_ids(store()), std::vector<std::string>{"?"}),
              (std::vector<std::string>{"e", "c", "a", "b", "d"}));
}

// Each reader must keep apart a value, a missing row and a failure. Readers of nullable columns
// have a further case, a row whose column is NULL.
TEST_F(StateStore, TheFixedQueriesAnswerARowNoRowOrAFailure) {
    exec(
        "INSERT INTO devices (id, account_id, label, os, key_kind, dk_pub, caps, trust, added_at, record_json) "
        "VALUES ('dev-1', 'acct', 'L', 'linux', 'tpm2', '{}', '[]', 'verified_sas', 1, '{}')");
    exec("INSERT INTO device_revocations (device_id, body_json) VALUES ('dev-1', '{}')");
    // "p2" goes in before "p1", so the expected E1, E2 shows that the list is sorted and does not
    // follow insertion.
    exec(
        "INSERT INTO device_revocation_targets (device_id, peer, envelope_json) VALUES ('dev-1', 'p2', 'E2'), "
        "('dev-1', 'p1', 'E1')");
    exec(
        "INSERT INTO issued_grants (jti, peer, level, max_tier, origin, issued_at, revoked_at) VALUES "
        "('g1', 'p', 'quick', 'T1', 'o', 1, NULL), ('g2', 'p', 'quick', 'T1', 'o', 1, 9)");
    exec(
        "INSERT INTO issued_directives (id, peer, op, issued_at, result_ok) VALUES ('i1', 'p', 'lock', 1, NULL), "
        "('i2', 'p', 'lock', 1, 1)");
    // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. "p2" also leaves
    // escalated_at NULL, to be told apart from a row that does not exist.
    exec(
        "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
        "request_json, session_id, epoch, stop_hook_blocks, escalated_at) VALUES "
        "('p1', 'use', 'd', 'n', '{}', 1, 'waiting', 1, '{}', 's', 0, 2, 77), "
        "('p2', 'use', 'd', 'n', '{}', 1, 'waiting', 1, '{}', 's', 0, 4294967296, NULL)");

    // Here and below, the fallback differs from the expected value, so that an error fails the
    // check instead of slipping through.
    EXPECT_EQ(value_or(device_row_exists(store(), "dev-1"), false), true);
    EXPECT_EQ(value_or(device_row_exists(store(), "dev-2"), true), false);
    EXPECT_EQ(value_or(issued_approval_exists(store(), "a"), true), false);
    EXPECT_EQ(value_or(read_revocation_relay_done(store(), "dev-1"), std::nullopt), std::optional<bool>(false));
    EXPECT_EQ(value_or(read_revocation_relay_done(store(), "dev-2"), true), std::nullopt);
    EXPECT_EQ(value_or(read_issued_grant_revoked(store(), "g1"), std::nullopt), std::optional<bool>(false));
    EXPECT_EQ(value_or(read_issued_grant_revoked(store(), "g2"), std::nullopt), std::optional<bool>(true));
    EXPECT_EQ(value_or(read_stop_hook_blocks(store(), "p1"), std::nullopt), std::optional<std::uint32_t>(2));
    // A plain cast would turn 2^32 into 0 and report a row that had never blocked; the reader has
    // to fail instead.
    EXPECT_EQ(code_of(read_stop_hook_blocks(store(), "p2")), "state_unavailable");
    EXPECT_EQ(value_or(read_stop_hook_blocks(store(), "p3"), 1), std::nullopt);
    // The outer optional tells whether the row exists, the inner one whether the column has a
    // value. For "p2" std::in_place builds a filled outer optional around an empty inner one; a
    // bare nullopt would mean no row, as for "p3".
    EXPECT_EQ(read_escalated_at(store(), "p1").value(), std::optional<std::optional<std::int64_t>>(77));
    EXPECT_EQ(read_escalated_at(store(), "p2").value(),
              std::optional<std::optional<std::int64_t>>(std::in_place, std::nullopt));
    EXPECT_EQ(read_escalated_at(store(), "p3").value(), std::nullopt);
    EXPECT_EQ(value_or(list_revocation_target_envelopes(store(), "dev-1"), std::vector<std::string>{}),
              (std::vector<std::string>{"E1", "E2"}));
    auto open_result = read_issued_directive_result(store(), "i1");
    ASSERT_TRUE(open_result.ok() && *open_result);
    EXPECT_EQ((*open_result)->peer, "p");
    EXPECT_EQ((*open_result)->result_ok, std::nullopt);
    EXPECT_EQ(read_issued_directive_result(store(), "i2").value()->result_ok, std::optional<bool>(true));
    EXPECT_FALSE(read_issued_directive_result(store(), "i3").value());

    // The limit is part of the UPDATE, so test and increment are one step. The counter goes from 2
    // to 3 and one row is reported; a repeat would change none, since 3 is not below 3.
    const auto raised = execute_sql_params(store(),
                                           "UPDATE pending_approvals SET stop_hook_blocks=stop_hook_blocks+1 "
                                           "WHERE id=?1 AND stop_hook_blocks<?2",
                                           {SqlValue(std::string("p1")), SqlValue(std::int64_t{3})});
    EXPECT_EQ(value_or(raised, -1), 1);
    // SQLite treats an unbound parameter as NULL, and id=NULL matches nothing, so a forgotten
    // value would look like a harmless update of no rows. Too few and too many values are
    // therefore both errors.
    EXPECT_EQ(code_of(execute_sql_params(store(), "UPDATE pending_approvals SET stop_hook_blocks=0 WHERE id=?1", {})),
              std::string(kSqliteError));
    EXPECT_FALSE(execute_sql_params(store(), "UPDATE pending_approvals SET stop_hook_blocks=0 WHERE id=?1",
                                    {SqlValue(std::string("p1")), SqlValue(std::string("extra"))})
                     .ok());
}

// Forty different statements overrun the cache, and the count must stop at its size. The second
// run of each matters as well: a cached statement that was not reset would have no row left to
// give, and number() would return -1.
TEST_F(StateStore, TheStatementCacheKeepsAtMostSixteen) {
    for (int i = 0; i < 40; ++i) {
        const std::string sql = "SELECT " + std::to_string(i);
        EXPECT_EQ(number(sql), i);
        EXPECT_EQ(number(sql), i);  // served from the cache
    }
    EXPECT_EQ(store().db().cached_statements(), Database::kStatementCacheSize);
    // SQLite compiles only the first statement of a text and hands back the rest. Refusing such a
    // text keeps the second one from being dropped unnoticed.
    EXPECT_FALSE(store().db().prepare("SELECT 1; SELECT 2").ok());
}

}  // namespace
}  // namespace ct::remote::store::testing
