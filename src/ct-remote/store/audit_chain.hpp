// The remote audit chain in remote_audit: each entry's hash covers the previous entry's hash
// and the entry's canonical text, every entry is mirrored into the vault's audit.log with its
// chain hashes, and the head is pinned by the vault's checkpoint through the store
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote::store {

inline constexpr std::string_view kAuditChainMismatch = "audit_chain_mismatch";

// One row as the audit listing pages it.
struct RemoteAuditRow {
    std::uint64_t seq = 0;
    std::string entry_json;
    std::string prev_hash;
    std::string entry_hash;
};

// Appends `entry` (an object; `ts_unix` and `audit_seq` are set here, replacing members of
// those names) and mirrors it into audit.log. Inside a caller's transaction the caller
// commits; otherwise the append runs in a transaction of its own, which a failed mirror
// rolls back. "state_unavailable", "audit_unavailable", "audit_chain_mismatch", a
// canonical-writer code ("invalid_json") or a code of commit_state_transaction.
ct::base::Status append_audit_entry(RemoteStore& store, ct::vault::AuthenticatedMetadataStore& metadata,
                                    ct::base::json::Json entry, std::int64_t ts_unix);

// The whole table as a valid chain from the genesis head: "audit_chain_mismatch" at the first
// bad row, "state_unavailable", or a JSON code for an entry that cannot be read or written.
// Entries are hashed in their canonical form, so a difference of formatting alone passes.
ct::base::Status verify_audit_chain(RemoteStore& store);

// verify_audit_chain and then list_audit_rows in one read of the table: each row is read and
// parsed once for both. The codes are verify_audit_chain's, then list_audit_rows'.
ct::base::Result<std::vector<ct::base::json::Json>> verify_and_list_audit_rows(RemoteStore& store);

// Every entry in seq order with `remote_hash` and `remote_prev_hash` (replacing members of
// those names) and, for entries without `audit_seq`, `legacy_seq`.
ct::base::Result<std::vector<ct::base::json::Json>> list_audit_rows(RemoteStore& store);

// The row's seq and entry_hash; none when there is no such row.
ct::base::Result<std::optional<ct::vault::AuditHead>> read_audit_row(RemoteStore& store, std::int64_t seq);

// The listing's page query: ?1 lower seq (exclusive), ?2 upper seq, ?3 earliest ts_unix,
// ?4 page size. An entry without `ts_unix` is never returned.
ct::base::Result<Statement> prepare_audit_range(RemoteStore& store);
// Columns 0 to 3 of a row of that query; a column failure is the wrapper's error.
ct::base::Result<RemoteAuditRow> audit_row_fields(const Statement& row);

}  // namespace ct::remote::store
