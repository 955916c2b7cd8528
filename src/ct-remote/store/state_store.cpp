/*
 * Opens the SQLite state database behind checks of its folder and file, adds missing tables, and
 * runs reads, writes and audited transactions on it. open_state_store goes from the path checks to
 * a connection and through apply_state_schema to a RemoteStore, which the other functions take by
 * reference. Reads go through for_each_row or query_first_row, which borrow a cached statement;
 * writes go through execute_sql_params. A state transaction reads the audit head at its start and
 * again at its commit, and hands both to commit_with_checkpoint so that the vault follows the
 * COMMIT.
 */
#include "ct-remote/store/state_store.hpp"

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "ct-base/unique_fd.hpp"
#include "ct-core/os/gate_files.hpp"
#include "ct-platform/os/data_directory.hpp"
#include "ct-platform/trust.hpp"
#include "ct-records/strict_parsers.hpp"

namespace ct::remote::store {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::vault::AuditHead;

namespace {

// The whole schema as one batch. It only ever adds what is missing: no table is altered, and
// the database carries no version number.
const std::string kSchemaBatch =
    "-- Appendix D columns remain stable; lossless signed objects use explicit extension columns.\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n"
    "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, label TEXT NOT NULL, "
    "os TEXT NOT NULL, key_kind TEXT NOT NULL, dk_pub TEXT NOT NULL, akq_pub TEXT, akq_alg TEXT, aks_pub TEXT, "
    "aks_alg TEXT, caps TEXT NOT NULL, attestation BLOB, trust TEXT NOT NULL, added_at INTEGER NOT NULL, "
    "revoked_at INTEGER, record_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS directory_commits (id TEXT PRIMARY KEY);\n"
    "CREATE TABLE IF NOT EXISTS device_revocations (device_id TEXT PRIMARY KEY, body_json TEXT NOT NULL, "
    "relay_done INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS device_revocation_targets (device_id TEXT NOT NULL, peer TEXT NOT NULL, "
    "envelope_json TEXT NOT NULL, PRIMARY KEY(device_id,peer));\n"
    "CREATE TABLE IF NOT EXISTS pending_approvals (id TEXT PRIMARY KEY, kind TEXT NOT NULL, digest TEXT NOT NULL, "
    "nonce TEXT NOT NULL, canonical_json TEXT NOT NULL, exp INTEGER NOT NULL, state TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, resolved_at INTEGER, approver TEXT, level TEXT, scope_json TEXT, "
    "agent_pid INTEGER, agent_runtime TEXT, stop_hook_blocks INTEGER NOT NULL DEFAULT 0, claimed_at INTEGER, "
    "escalated_at INTEGER, request_json TEXT NOT NULL, decision_json TEXT, session_id TEXT NOT NULL, "
    "epoch INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, digest TEXT NOT NULL, used_at INTEGER NOT NULL, "
    "exp INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS grants (jti TEXT PRIMARY KEY, iss TEXT NOT NULL, iss_alg TEXT NOT NULL, "
    "aud TEXT NOT NULL, level TEXT NOT NULL, credential TEXT, hosts_json TEXT, methods_json TEXT, paths_json TEXT, "
    "agent TEXT, max_tier TEXT NOT NULL, budget_json TEXT, budget_left_json TEXT, nbf INTEGER, exp INTEGER, "
    "origin TEXT NOT NULL, sig TEXT NOT NULL, installed_at INTEGER NOT NULL, revoked_at INTEGER, "
    "object_json TEXT NOT NULL, authority_json TEXT NOT NULL, session_id TEXT);\n"
    "CREATE TABLE IF NOT EXISTS directives (id TEXT PRIMARY KEY, iss TEXT NOT NULL, op TEXT NOT NULL, "
    "args_json TEXT NOT NULL, applied_at INTEGER NOT NULL, ok INTEGER NOT NULL, error TEXT);\n"
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, set_by TEXT NOT NULL, "
    "set_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS revoked_jti (jti TEXT PRIMARY KEY, revoked_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS issued_approvals (approval_id TEXT PRIMARY KEY, peer TEXT NOT NULL, "
    "kind TEXT NOT NULL, digest TEXT NOT NULL, decision TEXT NOT NULL, level TEXT NOT NULL, scope_json TEXT, "
    "issued_at INTEGER NOT NULL, summary_text TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS approval_history (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "approval_id TEXT NOT NULL UNIQUE REFERENCES issued_approvals(approval_id));\n"
    "CREATE TABLE IF NOT EXISTS issued_grants (jti TEXT PRIMARY KEY, peer TEXT NOT NULL, level TEXT NOT NULL, "
    "credential TEXT, max_tier TEXT NOT NULL, exp INTEGER, origin TEXT NOT NULL, issued_at INTEGER NOT NULL, "
    "revoked_at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS issued_directives (id TEXT PRIMARY KEY, peer TEXT NOT NULL, op TEXT NOT NULL, "
    "issued_at INTEGER NOT NULL, result_ok INTEGER, result_summary TEXT);\n"
    "CREATE TABLE IF NOT EXISTS issued_grant_objects (jti TEXT PRIMARY KEY REFERENCES issued_grants(jti), "
    "object_json TEXT NOT NULL, issued_at INTEGER NOT NULL, revoked_at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS issued_grant_usage (jti TEXT NOT NULL REFERENCES issued_grants(jti), "
    "peer TEXT NOT NULL, usage_json TEXT NOT NULL, fetched_at INTEGER NOT NULL, PRIMARY KEY(jti,peer));\n"
    "CREATE TABLE IF NOT EXISTS issued_grant_revocations (jti TEXT PRIMARY KEY REFERENCES issued_grants(jti), "
    "requested_at INTEGER NOT NULL, confirmed_at INTEGER);\n"
    "CREATE TABLE IF NOT EXISTS issued_grant_revocation_targets (jti TEXT NOT NULL "
    "REFERENCES issued_grant_revocations(jti), peer TEXT NOT NULL, confirmed_at INTEGER, PRIMARY KEY(jti,peer));\n"
    "CREATE TABLE IF NOT EXISTS issued_directive_objects (id TEXT PRIMARY KEY REFERENCES issued_directives(id), "
    "object_json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS grant_use_stats (jti TEXT PRIMARY KEY REFERENCES grants(jti), "
    "uses_n INTEGER NOT NULL, last_used_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS peer_state_cache (peer TEXT PRIMARY KEY, mode TEXT, unattended INTEGER, "
    "grants_count INTEGER, pending_count INTEGER, presence TEXT, last_seen INTEGER, fetched_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS remote_outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, envelope_json TEXT NOT NULL, "
    "exp INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS remote_outbox_receipts (envelope_hash TEXT PRIMARY KEY, stage TEXT NOT NULL, "
    "exp INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS remote_audit (seq INTEGER PRIMARY KEY AUTOINCREMENT, entry_json TEXT NOT NULL, "
    "prev_hash TEXT NOT NULL, entry_hash TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS pending_agent ON pending_approvals(agent_pid, state, exp);\n"
    "CREATE INDEX IF NOT EXISTS grants_issuer ON grants(iss, revoked_at);\n"
    "CREATE INDEX IF NOT EXISTS pending_approvals_live ON pending_approvals(state, created_at, id);\n"
    // The timer pass drops expired outbox rows on every tick, which every relay poll runs
    // first: by this index it finds them without reading the whole outbox.
    "CREATE INDEX IF NOT EXISTS remote_outbox_exp ON remote_outbox(exp);\n";

// Runs on every open. The UNIQUE approval_id makes OR IGNORE skip ids already in the history, so a
// repeat adds nothing. The ORDER BY decides seq: with an empty history, A issued at 5 and B at 3
// give B the lower seq. An approval found missing on a later open gets the next seq, however old
// it is.
constexpr std::string_view kHistoryBackfill =
    "INSERT OR IGNORE INTO approval_history(approval_id) SELECT approval_id FROM issued_approvals "
    "ORDER BY issued_at,approval_id";

// Milliseconds, so a statement that meets another connection's lock can wait up to 5 seconds
// before it fails.
constexpr int kBusyTimeoutMs = 5000;

// The checks of the file before SQLite sees it, through one descriptor that is closed on
// every path. The folder is root's and writable by nobody else (checked before), so the name
// cannot be swapped between these checks and SQLite's own open.
Status check_state_file(const std::filesystem::path& path) {
    // Without O_EXCL or O_TRUNC an existing database is opened with its content intact, while a
    // missing one is created empty, which SQLite accepts as a new database. O_NOFOLLOW refuses a
    // symbolic link as the last path component.
    const ct::base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    // ELOOP is how open reports the refused link, so it counts as a trust failure; any other
    // errno, such as EACCES, is plain unavailability.
    if (!fd)
        return ct::base::coded_error(errno == ELOOP ? kUntrustedStateFile : kStateUnavailable);
    // fstat asks about the file actually opened, not about whatever the name refers to at this
    // moment.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return state_unavailable();
    // Refuses a device or FIFO that opened without error. A directory doesn't get this far:
    // opening it for writing already fails above, as unavailable.
    if (!S_ISREG(st.st_mode))
        return ct::base::coded_error(kUntrustedStateFile);
    // Comes before restrict_fd_to_owner, so a file refused here is never passed to that call.
    if (!ct::platform::check_state_file_acl(path))
        return ct::base::coded_error(kUntrustedStateFile);
    if (!ct::core::os::restrict_fd_to_owner(fd.get(), path))
        return state_unavailable();
    return {};
}

// Prepares one fixed query, binds its text parameter and steps to its first row.
Result<std::optional<Statement>> first_row(RemoteStore& store, std::string_view sql, std::string_view param) {
    // SqlValue owns its text, hence the copy of the view. The statement comes back still standing
    // on its row.
    return query_first_row(store, sql, {SqlValue(std::string(param))});
}

// Keeps three outcomes apart: an error for a storage failure, none for no row, and a value for a
// row. Column 0 must be an integer: 0 is false and anything else true, while NULL or text is an
// error, not false.
Result<std::optional<bool>> first_boolean(RemoteStore& store, std::string_view sql, std::string_view param) {
    CT_ASSIGN_OR_RETURN(auto row, first_row(store, sql, param));
    if (!row)
        return std::optional<bool>();
    auto value = row->column_int64(0);
    if (!value)
        return state_unavailable();
    return std::optional<bool>(*value != 0);
}

}  // namespace

Error state_unavailable() { return ct::base::coded_error(kStateUnavailable); }

// The statement goes back to the cache on each way out, by its destructor. A query without rows
// succeeds and never calls `visit`. The reference passed to `visit` is good for that call only,
// because the next step replaces the row.
Status for_each_row(RemoteStore& store, std::string_view sql, const std::vector<SqlValue>& params,
                    const std::function<Status(const Statement&)>& visit) {
    auto statement = store.db().prepare(sql);
    // bind_all also fails when `params` doesn't have exactly as many values as the statement has
    // parameters, so a miscounted call ends here before any row is read.
    if (!statement || !statement->bind_all(params))
        return state_unavailable();
    while (true) {
        auto row = statement->step();
        if (!row)
            return state_unavailable();
        // Two layers: `row` says whether the step worked, `*row` whether it produced a row. False
        // is the normal end.
        if (!*row)
            return {};
        // Passes the visitor's error on unchanged, unlike the storage failures above, so callers
        // can stop early with a code of their own.
        CT_TRY(visit(*statement));
    }
}

// No rows gives an empty list, not an error. One NULL or non-text value in column 0 fails the
// whole call, and the texts gathered so far are dropped.
Result<std::vector<std::string>> query_texts(RemoteStore& store, std::string_view sql,
                                             const std::vector<SqlValue>& params) {
    std::vector<std::string> texts;
    CT_TRY(for_each_row(store, sql, params, [&](const Statement& row) -> Status {
        auto text = row.column_text(0);
        if (!text)
            return state_unavailable();
        texts.push_back(std::move(*text));
        return {};
    }));
    return texts;
}

// Steps once only, so a query that could match more rows must choose its first by ORDER BY or a
// unique key. The returned statement is still active and out of the cache: its columns can be read
// until it is dropped, and it must be dropped before the Database moves or closes.
Result<std::optional<Statement>> query_first_row(RemoteStore& store, std::string_view sql,
                                                 const std::vector<SqlValue>& params) {
    auto statement = store.db().prepare(sql);
    if (!statement || !statement->bind_all(params))
        return state_unavailable();
    auto row = statement->step();
    if (!row)
        return state_unavailable();
    if (!*row)
        return std::optional<Statement>();
    return std::optional<Statement>(std::move(*statement));
}

// Meant for queries that yield a row in any case, such as EXISTS or COUNT. Here a missing row is
// an error, where first_boolean would answer none.
Result<std::int64_t> query_integer(RemoteStore& store, std::string_view sql, const std::vector<SqlValue>& params) {
    CT_ASSIGN_OR_RETURN(const auto row, query_first_row(store, sql, params));
    if (!row)
        return state_unavailable();
    auto value = row->column_int64(0);
    if (!value)
        return state_unavailable();
    return *value;
}

Error sql_error_to_state_unavailable(const Error&) { return state_unavailable(); }

// The checks run from the outside in, and SQLite opens the file only after all of them have
// passed.
Result<RemoteStore> open_state_store(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    // A bare "approvals.sqlite3" has an empty parent and "state/" has no file name; both are
    // refused, since the checks below need a folder and a file to look at.
    if (parent.empty() || !path.has_filename())
        return ct::base::coded_error(kInvalidStatePath);
    // lstat doesn't follow a link in the last component, so a parent that is itself a symbolic
    // link fails the S_ISDIR test. A parent that doesn't exist ends as unavailable and never
    // reaches ensure_data_directory.
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0)
        return state_unavailable();
    if (!S_ISDIR(st.st_mode))
        return ct::base::coded_error(kUntrustedStateDirectory);
    if (!ct::platform::os::ensure_data_directory(parent))
        return ct::base::coded_error(kUntrustedStateDirectory);
    // Its descriptor is closed again before Database::open. Keep that order: on POSIX, closing any
    // descriptor of a file drops the process's fcntl locks on it, which would include those SQLite
    // takes.
    CT_TRY(check_state_file(path));
    auto db = Database::open(path);
    if (!db)
        return state_unavailable();
    return apply_state_schema(std::move(*db));
}

// Takes the connection by value and gives it back inside the RemoteStore. The timeout comes first
// so that it already covers the batch, and the batch comes before the backfill because SQLite
// can't prepare a statement on tables that don't exist yet.
Result<RemoteStore> apply_state_schema(Database db) {
    // Dropping `db` on any failure closes the connection.
    if (!db.set_busy_timeout(kBusyTimeoutMs) || !db.execute_batch(kSchemaBatch))
        return state_unavailable();
    {
        auto backfill = db.prepare(kHistoryBackfill);
        // One step is enough: an INSERT that returns no rows runs to its end in the first step.
        if (!backfill || backfill->parameter_count() != 0 || !backfill->step())
            return state_unavailable();
    }  // the statement goes back to the cache before the connection moves
    return RemoteStore(std::move(db));
}

// Inside a transaction this also sees audit rows that the transaction has added but not yet
// committed, which is what lets the commit notice a moved head. The query's statement is dropped
// on return, so it isn't left active when the COMMIT runs.
Result<AuditHead> read_audit_head(RemoteStore& store) {
    CT_ASSIGN_OR_RETURN(
        const auto row,
        query_first_row(store, "SELECT seq,entry_hash FROM remote_audit ORDER BY seq DESC LIMIT 1", {}));
    if (!row)
        return AuditHead::genesis();
    auto seq = row->column_int64(0);
    auto hash = row->column_text(1);
    // The sign is tested before the cast, since a seq of -1 would otherwise turn into
    // 18446744073709551615 and pass for the highest head.
    if (!seq || !hash || *seq < 0)
        return state_unavailable();
    return AuditHead{static_cast<std::uint64_t>(*seq), std::move(*hash)};
}

// Keeps the addresses of `store` and `metadata`, and `tx` refers to the store's Database, so both
// objects must outlive the transaction and stay where they are.
StateTransaction::StateTransaction(RemoteStore& store, ct::vault::AuthenticatedMetadataStore& metadata, Transaction tx,
                                   AuditHead start) noexcept
    : start_(std::move(start)), tx_(std::move(tx)), store_(&store), metadata_(&metadata) {}

// Rolls back unless the COMMIT went through. The defaulted move leaves the flag false in the
// source object as well, so its destructor also calls rollback; that depends on Transaction's move
// leaving the source with nothing to undo.
StateTransaction::~StateTransaction() {
    if (!transaction_committed_)
        tx_.rollback();
}

// The head is read after BEGIN, not before. A deferred transaction takes its snapshot at its first
// read, so this read fixes both the start head and the view of the database that later statements
// work on.
Result<StateTransaction> begin_state_transaction(RemoteStore& store, ct::vault::AuthenticatedMetadataStore& metadata) {
    auto tx = Transaction::begin(store.db());
    if (!tx)
        return state_unavailable();
    CT_ASSIGN_OR_RETURN(AuditHead head, read_audit_head(store));  // a failure drops `tx`: ROLLBACK
    return StateTransaction(store, metadata, std::move(*tx), std::move(head));
}

// Suppose the start head has seq 7 and the work added one audit row: the second read gives 8, and
// commit_with_checkpoint gets both heads. An error before the COMMIT drops `tx`, which rolls back.
Status commit_state_transaction(StateTransaction&& transaction) {
    StateTransaction tx = std::move(transaction);  // consumed: whatever happens, it ends here
    CT_ASSIGN_OR_RETURN(const AuditHead head, read_audit_head(*tx.store_));
    // commit_with_checkpoint begins the checkpoint before the COMMIT, aborts it when the
    // COMMIT fails and completes it after; an unmoved head never reaches the vault.
    Status result = commit_with_checkpoint(*tx.metadata_, tx.start_, head, [&]() -> Status {
        // The flag is set only once COMMIT has succeeded. If a checkpoint step fails after that,
        // the error is returned but the destructor leaves the rows alone, so a caller can't take
        // an error as proof that nothing was written.
        CT_TRY(tx.tx_.commit());
        tx.transaction_committed_ = true;
        return {};
    });
    return result;
}

#if CT_TEST_HOOKS
namespace {
std::atomic<std::uint64_t> g_pending_approval_loads{0};
}  // namespace

std::uint64_t pending_approval_loads_for_tests() { return g_pending_approval_loads.load(); }
#endif

// Reads all columns first, then parses them, and returns the record only when every part is good.
// Storage failures become kStateUnavailable, while the parsers' own codes pass through unchanged.
Result<PendingApprovalRecord> load_pending_approval(RemoteStore& store, std::string_view id) {
#if CT_TEST_HOOKS
    // Counted before the query, so a call for an unknown id or one that fails later counts too.
    ++g_pending_approval_loads;
#endif
    CT_ASSIGN_OR_RETURN(auto row,
                        first_row(store,
                                  "SELECT request_json, canonical_json, state, created_at, session_id, decision_json, "
                                  "claimed_at, epoch FROM pending_approvals WHERE id = ?1",
                                  id));
    // Means that no row has this id. A row in any readable state is loaded, and the caller must
    // look at `state`.
    if (!row)
        return ct::base::coded_error("not_waiting");
    // The column numbers follow the order of the SELECT list, 0 for request_json to 7 for epoch,
    // so a change to one needs the same change in the other.
    auto request_json = row->column_text(0);
    auto canonical_json = row->column_text(1);
    auto state = row->column_text(2);
    auto created_at = row->column_int64(3);
    auto session_id = row->column_text(4);
    auto decision_json = row->column_optional_text(5);
    auto claimed_at = row->column_optional_int64(6);
    auto epoch = row->column_int64(7);
    // For decision_json and claimed_at this catches a failed read only; a NULL is a successful
    // read holding none.
    if (!request_json || !canonical_json || !state || !created_at || !session_id || !decision_json || !claimed_at ||
        !epoch)
        return state_unavailable();

    PendingApprovalRecord record;
    CT_ASSIGN_OR_RETURN(record.request, ct::records::parse_stored_approval_request(*request_json));
    CT_ASSIGN_OR_RETURN(record.canonical, ct::records::read_canonical_request(*canonical_json));
    CT_ASSIGN_OR_RETURN(record.state, pending_state_from_name(*state));
    // The first dereference reaches the optional inside the Result, so NULL skips the parse and
    // leaves `decision` empty. The doubled one below gets the text itself.
    if (*decision_json) {
        CT_ASSIGN_OR_RETURN(auto decision, ct::records::parse_stored_approval_decision(**decision_json));
        record.decision = std::move(decision);
    }
    if (*epoch < 0)
        return state_unavailable();
    record.created_at = *created_at;
    record.session_id = std::move(*session_id);
    record.claimed_at = *claimed_at;
    record.epoch = static_cast<std::uint64_t>(*epoch);
    return record;
}

// Ids break ties: "b" and "a", both created at 100, come out as "a", "b", so the order is the same
// on every call.
Result<std::vector<std::string>> list_pending_ids(RemoteStore& store) {
    return query_texts(store, "SELECT id FROM pending_approvals ORDER BY created_at, id", {});
}

// The states are spelled out in the query, so a row in any state not named here is left out. A new
// state that counts as live has to be added to this list.
Result<std::vector<std::string>> list_live_pending_ids(RemoteStore& store) {
    return query_texts(store,
                       "SELECT id FROM pending_approvals WHERE state IN ('waiting', 'approved', 'approved_unused') "
                       "ORDER BY created_at, id",
                       {});
}

// The expiry bound is inclusive: at `now` 100 a row with exp 100 is listed and one with 99 isn't.
// Rows whose agent_pid is NULL never match the equality. The pid is widened because SQLite
// integers are signed 64-bit, which holds every uint32 value.
Result<std::vector<std::string>> list_agent_pending_ids(RemoteStore& store, std::uint32_t agent_pid, std::int64_t now) {
    return query_texts(store, "SELECT id FROM pending_approvals WHERE exp>=?1 AND agent_pid=?2 ORDER BY created_at, id",
                       {SqlValue(now), SqlValue(static_cast<std::int64_t>(agent_pid))});
}

// An UPDATE or DELETE that matches nothing succeeds with 0. The count is read after run() has
// finished the statement. Use it for INSERT, UPDATE and DELETE only: SQLite leaves the count as it
// was after other statements, so the answer would belong to an earlier one.
Result<std::int64_t> execute_sql_params(RemoteStore& store, std::string_view sql, const std::vector<SqlValue>& params) {
    CT_ASSIGN_OR_RETURN(Statement statement, store.db().prepare(sql));
    CT_TRY(statement.bind_all(params));
    CT_TRY(statement.run());
    return store.db().changes();
}

// The issued_approvals row must exist first, because the foreign key refuses an unknown id. Unlike
// the backfill, a second insert of the same id is an error here. Success returns 1.
Result<std::int64_t> record_approval_history(RemoteStore& store, std::string_view approval_id) {
    auto changed = execute_sql_params(store, "INSERT INTO approval_history(approval_id) VALUES(?1)",
                                      {SqlValue(std::string(approval_id))});
    if (!changed)
        return state_unavailable();
    return *changed;
}

// None means that the device has no revocation row; false means that it has one whose relay_done
// is still 0.
Result<std::optional<bool>> read_revocation_relay_done(RemoteStore& store, std::string_view device_id) {
    return first_boolean(store, "SELECT relay_done FROM device_revocations WHERE device_id=?1", device_id);
}

Result<std::optional<bool>> read_issued_grant_revoked(RemoteStore& store, std::string_view jti) {
    // IS NOT NULL yields 0 or 1, never NULL, so the integer read in first_boolean works for
    // unrevoked grants too. None means an unknown jti.
    return first_boolean(store, "SELECT revoked_at IS NOT NULL FROM issued_grants WHERE jti=?1", jti);
}

Result<std::optional<std::uint32_t>> read_stop_hook_blocks(RemoteStore& store, std::string_view approval_id) {
    CT_ASSIGN_OR_RETURN(auto row,
                        first_row(store, "SELECT stop_hook_blocks FROM pending_approvals WHERE id=?1", approval_id));
    if (!row)
        return std::optional<std::uint32_t>();
    auto value = row->column_int64(0);
    // Checked before the narrowing cast: 4294967295 is accepted, while 4294967296, which would
    // wrap to 0, is an error.
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
        return state_unavailable();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

// A device without targets and an unknown device both give an empty list. The key (device_id,
// peer) allows one envelope per peer, so ordering by peer leaves no ties.
Result<std::vector<std::string>> list_revocation_target_envelopes(RemoteStore& store, std::string_view device_id) {
    return query_texts(store, "SELECT envelope_json FROM device_revocation_targets WHERE device_id=?1 ORDER BY peer",
                       {SqlValue(std::string(device_id))});
}

Result<std::optional<std::optional<std::int64_t>>> read_escalated_at(RemoteStore& store, std::string_view approval_id) {
    CT_ASSIGN_OR_RETURN(auto row,
                        first_row(store, "SELECT escalated_at FROM pending_approvals WHERE id=?1", approval_id));
    if (!row)
        return std::optional<std::optional<std::int64_t>>();
    auto value = row->column_optional_int64(0);
    if (!value)
        return state_unavailable();
    // Wraps the inner optional as it is: a NULL column becomes a present outer value holding none,
    // which stays distinct from the missing row above.
    return std::optional<std::optional<std::int64_t>>(*value);
}

Result<std::optional<std::string>> read_setting_value_json(RemoteStore& store, std::string_view key) {
    CT_ASSIGN_OR_RETURN(auto row, first_row(store, "SELECT value_json FROM settings WHERE key = ?1", key));
    // A missing row and a NULL value both answer none, so a caller can't tell them apart, unlike
    // in read_escalated_at.
    if (!row || row->column_is_null(0))
        return std::optional<std::string>();
    auto value = row->column_text(0);
    if (!value)
        return state_unavailable();
    return std::optional<std::string>(std::move(*value));
}

Result<std::optional<IssuedDirectiveResult>> read_issued_directive_result(RemoteStore& store, std::string_view id) {
    CT_ASSIGN_OR_RETURN(auto row, first_row(store, "SELECT peer, result_ok FROM issued_directives WHERE id=?1", id));
    if (!row)
        return std::optional<IssuedDirectiveResult>();
    auto peer = row->column_text(0);
    auto ok = row->column_optional_int64(1);
    if (!peer || !ok)
        return state_unavailable();
    IssuedDirectiveResult result{std::move(*peer), std::nullopt};
    // Tests for presence, not truth: NULL leaves result_ok empty, a stored 0 gives false and a
    // stored 1 gives true.
    if (*ok)
        result.result_ok = **ok != 0;
    return std::optional<IssuedDirectiveResult>(std::move(result));
}

Result<bool> device_row_exists(RemoteStore& store, std::string_view device_id) {
    CT_ASSIGN_OR_RETURN(auto value,
                        first_boolean(store, "SELECT EXISTS(SELECT 1 FROM devices WHERE id=?1)", device_id));
    // EXISTS returns one row whether or not the device is there, so absence arrives as false. No
    // row at all can only be a failure.
    if (!value)
        return state_unavailable();
    return *value;
}

Result<bool> issued_approval_exists(RemoteStore& store, std::string_view approval_id) {
    CT_ASSIGN_OR_RETURN(
        auto value,
        first_boolean(store, "SELECT EXISTS(SELECT 1 FROM issued_approvals WHERE approval_id=?1)", approval_id));
    // As in device_row_exists, an unknown id is false and a missing result row is an error.
    if (!value)
        return state_unavailable();
    return *value;
}

// A plain INSERT, so an approval_id already recorded fails on the primary key and the first
// decision is kept. The values must follow the column list: bind_all checks their number, but two
// swapped texts would be stored without an error. An absent scope is bound as NULL, which
// issued_allow_with_scope_exists relies on.
Result<std::int64_t> record_issued_approval(RemoteStore& store, const IssuedApproval& approval) {
    auto changed = execute_sql_params(
        store,
        "INSERT INTO issued_approvals (approval_id, peer, kind, digest, decision, level, scope_json, issued_at, "
        "summary_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {SqlValue(approval.approval_id), SqlValue(approval.peer), SqlValue(approval.kind), SqlValue(approval.digest),
         SqlValue(approval.decision), SqlValue(approval.level),
         approval.scope_json ? SqlValue(*approval.scope_json) : SqlValue(nullptr), SqlValue(approval.issued_at),
         SqlValue(approval.summary_text)});
    if (!changed)
        return state_unavailable();
    return *changed;
}

// All conditions must hold on the same row, so an unknown id, another peer, a denial and an allow
// without scope all answer false alike. An empty scope text isn't NULL and would count as a scope.
Result<bool> issued_allow_with_scope_exists(RemoteStore& store, std::string_view approval_id, std::string_view peer) {
    CT_ASSIGN_OR_RETURN(const std::int64_t found,
                        query_integer(store,
                                      "SELECT EXISTS(SELECT 1 FROM issued_approvals WHERE approval_id=?1 AND peer=?2 "
                                      "AND decision='allow' AND scope_json IS NOT NULL)",
                                      {SqlValue(std::string(approval_id)), SqlValue(std::string(peer))}));
    return found != 0;
}

// A grant stored with peer '*' matches any `peer` passed in. Only the addressee is compared;
// revoked_at and exp play no part in the answer.
Result<bool> issued_grant_visible_to_peer(RemoteStore& store, std::string_view jti, std::string_view peer) {
    CT_ASSIGN_OR_RETURN(const std::int64_t found,
                        query_integer(store,
                                      "SELECT EXISTS(SELECT 1 FROM issued_grants WHERE jti=?1 AND (peer=?2 OR peer='*'))",
                                      {SqlValue(std::string(jti)), SqlValue(std::string(peer))}));
    return found != 0;
}

}  // namespace ct::remote::store
