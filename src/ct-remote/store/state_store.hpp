// The store/ folder owns the state database: its opening, schema and transactions, the device,
// settings and audit rows, the SQLite approvals store, and the remote settings kept in those rows.
// It calls state/, envelopes/ and the root; the SQLite approvals store also runs the approvals'
// execution and timer pass (approvals/execute.hpp, approvals/timer_pass.hpp), the one arrow out of
// here that goes up.
//
// The remote-approval state database (approvals.sqlite3): the trusted opening, the schema,
// the store transaction that keeps the remote audit chain and the vault's checkpoint in step,
// the pending-approval readers and the small fixed statements other operations issue.
//
// Every operation answers with its result or one code: "state_unavailable" for any storage
// failure (SQLite's detail never reaches a caller), or the code named with the operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-remote/state/approval_store.hpp"
#include "ct-remote/store/sqlite_db.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote::store {

inline constexpr std::string_view kStateUnavailable = "state_unavailable";
inline constexpr std::string_view kInvalidStatePath = "invalid_state_path";
inline constexpr std::string_view kUntrustedStateDirectory = "untrusted_state_directory";
inline constexpr std::string_view kUntrustedStateFile = "untrusted_state_file";
inline constexpr std::string_view kStateFileName = "approvals.sqlite3";

// Any storage error as "state_unavailable"; the detail is dropped.
ct::base::Error sql_error_to_state_unavailable(const ct::base::Error& error);
ct::base::Error state_unavailable();

// The one handle of the database: its connection and nothing else.
class RemoteStore {
  public:
    explicit RemoteStore(Database db) noexcept : db_(std::move(db)) {}
    Database& db() noexcept { return db_; }

  private:
    Database db_;
};

// Opens `path` (the full path of approvals.sqlite3) after the trust checks of its folder and
// file: "invalid_state_path", "untrusted_state_directory", "untrusted_state_file" or
// "state_unavailable".
ct::base::Result<RemoteStore> open_state_store(const std::filesystem::path& path);

// On a freshly opened connection: the busy timeout, the schema batch and the backfill.
// "state_unavailable" on any failure (the connection is closed).
ct::base::Result<RemoteStore> apply_state_schema(Database db);

// The row of highest seq of remote_audit, or the genesis head.
ct::base::Result<ct::vault::AuditHead> read_audit_head(RemoteStore& store);

// An open store transaction: the audit head at its start, the SQLite transaction and the
// vault's metadata store that pins the head. Dropped uncommitted, it rolls back. A vault
// checkpoint exists only inside commit_state_transaction, which aborts it itself when the
// COMMIT fails, so a dropped transaction never leaves one begun.
class StateTransaction final : public ct::remote::StateTransaction {
  public:
    StateTransaction(StateTransaction&&) noexcept = default;
    ~StateTransaction() override;

    RemoteStore& store() noexcept { return *store_; }
    const ct::vault::AuditHead& start_head() const noexcept { return start_; }

  private:
    friend ct::base::Result<StateTransaction> begin_state_transaction(RemoteStore&,
                                                                      ct::vault::AuthenticatedMetadataStore&);
    friend ct::base::Status commit_state_transaction(StateTransaction&&);
    StateTransaction(RemoteStore& store, ct::vault::AuthenticatedMetadataStore& metadata, Transaction tx,
                     ct::vault::AuditHead start) noexcept;

    ct::vault::AuditHead start_;
    Transaction tx_;
    RemoteStore* store_;
    ct::vault::AuthenticatedMetadataStore* metadata_;
    bool transaction_committed_ = false;
};

// "BEGIN DEFERRED", then the head. A nested begin fails ("state_unavailable").
ct::base::Result<StateTransaction> begin_state_transaction(RemoteStore& store,
                                                           ct::vault::AuthenticatedMetadataStore& metadata);
// Commits; when the head moved, the vault's checkpoint is begun before the COMMIT and
// committed after it. "state_unavailable", or the checkpoint's code (its commit step's code
// comes back although the rows stay committed).
ct::base::Status commit_state_transaction(StateTransaction&& transaction);

// A pending approval row as the engine reads it.
struct PendingApprovalRecord {
    ct::records::ApprovalRequest request;
    ct::records::CanonicalRequest canonical;
    PendingState state = PendingState::waiting;
    std::int64_t created_at = 0;
    std::string session_id;
    std::optional<ct::records::ApprovalDecision> decision;
    std::optional<std::int64_t> claimed_at;
    std::uint64_t epoch = 0;
};

// "not_waiting" without a row; a reader's code ("invalid_json"), "invalid_pending_state",
// or "state_unavailable" (a negative epoch among them). A bad row is never repaired.
ct::base::Result<PendingApprovalRecord> load_pending_approval(RemoteStore& store, std::string_view id);
// Every pending id by created_at, then id.
ct::base::Result<std::vector<std::string>> list_pending_ids(RemoteStore& store);
// The same for the rows still in play (waiting, approved, approved_unused) only, through
// the index pending_approvals_live: what a pass that runs every second may read, so that its
// cost does not grow with every approval ever made.
ct::base::Result<std::vector<std::string>> list_live_pending_ids(RemoteStore& store);
#if CT_TEST_HOOKS
// How many rows load_pending_approval has read in this process.
std::uint64_t pending_approval_loads_for_tests();
#endif
// The ids of one agent process's rows not yet expired at `now` (exp ≥ now), any state.
ct::base::Result<std::vector<std::string>> list_agent_pending_ids(RemoteStore& store, std::uint32_t agent_pid,
                                                                  std::int64_t now);

// Runs a query with its parameters and hands each row to `visit`; a storage failure is
// "state_unavailable", and the first error of `visit` ends the query and is returned as it is.
ct::base::Status for_each_row(RemoteStore& store, std::string_view sql, const std::vector<SqlValue>& params,
                              const std::function<ct::base::Status(const Statement&)>& visit);
// The text of column 0 of every row.
ct::base::Result<std::vector<std::string>> query_texts(RemoteStore& store, std::string_view sql,
                                                       const std::vector<SqlValue>& params);
// The statement stepped to its first row; none when there is none. Any failure is
// "state_unavailable".
ct::base::Result<std::optional<Statement>> query_first_row(RemoteStore& store, std::string_view sql,
                                                           const std::vector<SqlValue>& params);
// Column 0 of the first row as an integer (a COUNT or EXISTS); no row, another type or any
// failure is "state_unavailable".
ct::base::Result<std::int64_t> query_integer(RemoteStore& store, std::string_view sql,
                                             const std::vector<SqlValue>& params);

// Runs one statement with exactly its number of parameters; the rows it changed. A storage
// error or a wrong parameter count comes back as the wrapper's error, for the caller to map.
ct::base::Result<std::int64_t> execute_sql_params(RemoteStore& store, std::string_view sql,
                                                  const std::vector<SqlValue>& params);

// The fixed queries other operations issue. A query that expects one row answers none when
// there is none; every other failure is "state_unavailable".
ct::base::Result<std::int64_t> record_approval_history(RemoteStore& store, std::string_view approval_id);
ct::base::Result<std::optional<bool>> read_revocation_relay_done(RemoteStore& store, std::string_view device_id);
ct::base::Result<std::optional<bool>> read_issued_grant_revoked(RemoteStore& store, std::string_view jti);
ct::base::Result<std::optional<std::uint32_t>> read_stop_hook_blocks(RemoteStore& store, std::string_view approval_id);
ct::base::Result<std::vector<std::string>> list_revocation_target_envelopes(RemoteStore& store,
                                                                            std::string_view device_id);
// None without a row; the inner value is none when escalated_at is NULL.
ct::base::Result<std::optional<std::optional<std::int64_t>>> read_escalated_at(RemoteStore& store,
                                                                               std::string_view approval_id);
ct::base::Result<std::optional<std::string>> read_setting_value_json(RemoteStore& store, std::string_view key);
struct IssuedDirectiveResult {
    std::string peer;
    std::optional<bool> result_ok;
};
ct::base::Result<std::optional<IssuedDirectiveResult>> read_issued_directive_result(RemoteStore& store,
                                                                                    std::string_view id);
ct::base::Result<bool> device_row_exists(RemoteStore& store, std::string_view device_id);
ct::base::Result<bool> issued_approval_exists(RemoteStore& store, std::string_view approval_id);

// A decision this device made on another device's request, as its row keeps it.
struct IssuedApproval {
    std::string approval_id;
    std::string peer;  // the requesting device's id
    std::string kind;
    std::string digest;
    std::string decision;  // "allow" or "deny"
    std::string level;
    std::optional<std::string> scope_json;  // none: the decision carries no scope
    std::int64_t issued_at = 0;
    std::string summary_text;
};

// These run inside the caller's lock and transaction; any failure (an approval id already
// recorded among them) is "state_unavailable" and the caller drops its transaction.
ct::base::Result<std::int64_t> record_issued_approval(RemoteStore& store, const IssuedApproval& approval);
// Whether this device allowed `approval_id` with a scope, to that `peer`.
ct::base::Result<bool> issued_allow_with_scope_exists(RemoteStore& store, std::string_view approval_id,
                                                      std::string_view peer);
// Whether grant `jti` was issued to `peer` or to every peer.
ct::base::Result<bool> issued_grant_visible_to_peer(RemoteStore& store, std::string_view jti, std::string_view peer);

}  // namespace ct::remote::store
