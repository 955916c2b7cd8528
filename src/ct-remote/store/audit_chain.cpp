#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/audit_chain_entries.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/plain_json.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/sha256_hasher.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::remote::store {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::vault::AuditHead;

namespace {

Error chain_mismatch() { return ct::base::coded_error(kAuditChainMismatch); }

std::string chain_hash(std::string_view prev_hash, std::string_view entry_json) {
    std::string bytes;
    bytes.reserve(prev_hash.size() + entry_json.size());
    bytes.append(prev_hash);
    bytes.append(entry_json);
    return ct::records::sha256_hex(bytes);
}

// audit_seq_matches for an entry read in the plain form.
bool plain_audit_seq_matches(const std::vector<ct::base::json::PlainMember>& members, std::int64_t seq) {
    const auto* member = ct::base::json::find_plain_member(members, "audit_seq");
    if (member == nullptr)
        return true;
    // A negative integer is never `seq`; any other value is no integer.
    const auto value = ct::base::json::plain_whole_number(member->value);
    return value && seq >= 0 && *value == static_cast<std::uint64_t>(seq);
}

Result<std::string> last_entry_hash(RemoteStore& store) {
    CT_ASSIGN_OR_RETURN(const auto row,
                        query_first_row(store, "SELECT entry_hash FROM remote_audit ORDER BY seq DESC LIMIT 1", {}));
    if (!row)
        return std::string(ct::vault::kGenesisHash);
    auto hash = row->column_text(0);
    if (!hash)
        return state_unavailable();
    return std::move(*hash);
}

// The stored entry text as a strictly read object.
Result<Json> read_entry(std::string_view entry_json) {
    auto entry = ct::records::parse_json_strict(entry_json);
    if (!entry)
        return json_error_to_invalid_json(entry.error());
    if (!entry->is_object())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json);
    return std::move(*entry);
}

// `audit_seq` is absent, or a non-negative integer equal to `seq`.
bool audit_seq_matches(const Json& entry, std::int64_t seq) {
    const Json* member = ct::base::json::find_member(entry, "audit_seq");
    if (member == nullptr)
        return true;
    if (member->is_number_unsigned())
        return seq >= 0 && member->get<std::uint64_t>() == static_cast<std::uint64_t>(seq);
    if (member->is_number_integer())
        return member->get<std::int64_t>() >= 0 && member->get<std::int64_t>() == seq;
    return false;
}

}  // namespace

Status append_audit_entry(RemoteStore& store, ct::vault::AuthenticatedMetadataStore& metadata, Json entry,
                          std::int64_t ts_unix) {
    if (!entry.is_object())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json);
    std::optional<StateTransaction> own;
    if (store.db().autocommit()) {
        CT_ASSIGN_OR_RETURN(StateTransaction tx, begin_state_transaction(store, metadata));
        own.emplace(std::move(tx));
    }
    CT_ASSIGN_OR_RETURN(const AuditHead head, read_audit_head(store));
    // The stored seq is a signed 64-bit column: a head at its end has no successor.
    if (head.seq >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return chain_mismatch();
    const std::uint64_t seq = head.seq + 1;
    entry["ts_unix"] = ts_unix;
    entry["audit_seq"] = seq;

    CT_ASSIGN_OR_RETURN(const std::string prev_hash, last_entry_hash(store));
    CT_ASSIGN_OR_RETURN(const std::string entry_json, ct::records::canonical_text_of(entry));
    const std::string entry_hash = chain_hash(prev_hash, entry_json);
    if (!execute_sql_params(store,
                            "INSERT INTO remote_audit (seq, entry_json, prev_hash, entry_hash) VALUES (?4, ?1, ?2, ?3)",
                            {SqlValue(entry_json), SqlValue(prev_hash), SqlValue(entry_hash),
                             SqlValue(static_cast<std::int64_t>(seq))}))
        return state_unavailable();

    entry["remote_prev_hash"] = ct::base::json::text(prev_hash);
    entry["remote_hash"] = ct::base::json::text(entry_hash);
    if (!metadata.append_audit(entry))
        return ct::base::coded_error(ct::vault::kAuditUnavailable);  // drops an own transaction: ROLLBACK
    if (own)
        return commit_state_transaction(std::move(*own));
    return {};
}

namespace {

// One row that passed the walk: its entry either as the stored text, which the plain form
// vouches is the canonical text of what a full read gives (`members` its top-level members),
// or as the tree that read gave.
struct WalkedRow {
    std::string& entry_json;
    const std::vector<ct::base::json::PlainMember>* members;  // none: `tree` holds the entry
    Json* tree;
    std::string& prev_hash;
    std::string& entry_hash;
    std::int64_t seq;
};

// Walks the table in seq order from the genesis head and checks each row's link; `take` gets
// every row that passed. An entry in the plain form is checked from its text: it is what the
// strict reader accepts and the canonical writer gives back unchanged, so the full read and
// write would find the same. Any other entry, and every entry without `text_checks`, is read
// and written the full way.
template <typename Take>
Status walk_audit_chain(RemoteStore& store, bool text_checks, const Take& take) {
    std::string expected_prev(ct::vault::kGenesisHash);
    std::int64_t previous_seq = 0;
    std::vector<ct::base::json::PlainMember> members;
    // chain_hash's digest, with the set-up made once for the walk.
    ct::base::crypto::Sha256Hasher hasher;
    return for_each_row(store, "SELECT entry_json, prev_hash, entry_hash, seq FROM remote_audit ORDER BY seq", {},
                        [&](const Statement& row) -> Status {
                            auto entry_json = row.column_text(0);
                            auto prev_hash = row.column_text(1);
                            auto entry_hash = row.column_text(2);
                            auto seq = row.column_int64(3);
                            if (!entry_json || !prev_hash || !entry_hash || !seq)
                                return state_unavailable();
                            const bool plain = text_checks && ct::base::json::read_plain_object(*entry_json, members);
                            Json entry;
                            std::string canonical;
                            if (!plain) {
                                CT_ASSIGN_OR_RETURN(entry, read_entry(*entry_json));
                                CT_ASSIGN_OR_RETURN(canonical, ct::records::canonical_text_of(entry, *entry_json));
                            }
                            if (previous_seq == std::numeric_limits<std::int64_t>::max() || *seq != previous_seq + 1)
                                return chain_mismatch();
                            if (plain ? !plain_audit_seq_matches(members, *seq) : !audit_seq_matches(entry, *seq))
                                return chain_mismatch();
                            if (*prev_hash != expected_prev)
                                return chain_mismatch();
                            if (hasher.hex_of(expected_prev, plain ? std::string_view(*entry_json) : std::string_view(canonical)) !=
                                *entry_hash)
                                return chain_mismatch();
                            expected_prev = *entry_hash;
                            previous_seq = *seq;
                            take(WalkedRow{*entry_json, plain ? &members : nullptr, &entry, *prev_hash, *entry_hash, *seq});
                            return {};
                        });
}

// An entry as list_audit_rows gives it.
Json listed_entry(Json entry, std::string_view prev_hash, std::string_view entry_hash, std::uint64_t seq) {
    return ct::vault::listed_chain_entry(std::move(entry), prev_hash, entry_hash, seq);
}

// Whether a plain entry can go to the receipt check as its text (what ChainEntry asks).
bool text_fits_chain_entry(const WalkedRow& row) {
    for (const std::string_view name : {"remote_hash", "remote_prev_hash", "legacy_seq"})
        if (ct::base::json::find_plain_member(*row.members, name))
            return false;
    return ct::base::json::is_plain_text(row.prev_hash) && ct::base::json::is_plain_text(row.entry_hash);
}

}  // namespace

Status verify_audit_chain(RemoteStore& store) {
    return walk_audit_chain(store, true, [](const WalkedRow&) {});
}

Result<std::vector<Json>> verify_and_list_audit_rows(RemoteStore& store) {
    std::vector<Json> entries;
    CT_TRY(walk_audit_chain(store, false, [&](const WalkedRow& row) {
        entries.push_back(listed_entry(std::move(*row.tree), row.prev_hash, row.entry_hash,
                                       static_cast<std::uint64_t>(row.seq)));
    }));
    return entries;
}

Result<std::vector<ct::vault::ChainEntry>> verify_and_list_audit_chain(RemoteStore& store) {
    std::vector<ct::vault::ChainEntry> entries;
    CT_TRY(walk_audit_chain(store, true, [&](const WalkedRow& row) {
        ct::vault::ChainEntry entry;
        entry.seq = static_cast<std::uint64_t>(row.seq);
        if (row.members && text_fits_chain_entry(row)) {
            entry.text = ct::vault::listed_chain_text(*row.members, row.prev_hash, row.entry_hash);
            if (const auto* seq = ct::base::json::find_plain_member(*row.members, "audit_seq"))
                entry.audit_seq = ct::base::json::plain_whole_number(seq->value);
        } else {
            Json tree = std::move(*row.tree);
            if (row.members) {
                // Plain text always reads; the full reader gives the tree the checks compare.
                auto read = read_entry(row.entry_json);
                tree = read ? std::move(*read) : Json();
            }
            entry.listed = std::make_shared<const Json>(listed_entry(std::move(tree), row.prev_hash, row.entry_hash, entry.seq));
        }
        entry.prev_hash = std::move(row.prev_hash);
        entry.entry_hash = std::move(row.entry_hash);
        entries.push_back(std::move(entry));
    }));
    return entries;
}

Result<std::vector<Json>> list_audit_rows(RemoteStore& store) {
    std::vector<Json> entries;
    CT_TRY(for_each_row(store, "SELECT seq,entry_json,prev_hash,entry_hash FROM remote_audit ORDER BY seq", {},
                        [&](const Statement& row) -> Status {
                            auto fields = audit_row_fields(row);
                            if (!fields)
                                return state_unavailable();
                            CT_ASSIGN_OR_RETURN(Json entry, read_entry(fields->entry_json));
                            entries.push_back(
                                listed_entry(std::move(entry), fields->prev_hash, fields->entry_hash, fields->seq));
                            return {};
                        }));
    return entries;
}

Result<std::optional<AuditHead>> read_audit_row(RemoteStore& store, std::int64_t seq) {
    CT_ASSIGN_OR_RETURN(const auto row, query_first_row(store, "SELECT seq,entry_hash FROM remote_audit WHERE seq=?1",
                                                        {SqlValue(seq)}));
    if (!row)
        return std::optional<AuditHead>();
    auto got = row->column_int64(0);
    auto hash = row->column_text(1);
    if (!got || !hash || *got < 0)
        return state_unavailable();
    return std::optional<AuditHead>(AuditHead{static_cast<std::uint64_t>(*got), std::move(*hash)});
}

Result<Statement> prepare_audit_range(RemoteStore& store) {
    return store.db().prepare(
        "SELECT seq,entry_json,prev_hash,entry_hash FROM remote_audit WHERE seq>?1 AND seq<=?2 AND "
        "json_extract(entry_json,'$.ts_unix')>=?3 ORDER BY seq LIMIT ?4");
}

Result<RemoteAuditRow> audit_row_fields(const Statement& row) {
    CT_ASSIGN_OR_RETURN(const std::int64_t seq, row.column_int64(0));
    if (seq < 0)
        return Error::with_code(std::string(kSqliteError), "negative seq");
    CT_ASSIGN_OR_RETURN(std::string entry_json, row.column_text(1));
    CT_ASSIGN_OR_RETURN(std::string prev_hash, row.column_text(2));
    CT_ASSIGN_OR_RETURN(std::string entry_hash, row.column_text(3));
    return RemoteAuditRow{static_cast<std::uint64_t>(seq), std::move(entry_json), std::move(prev_hash),
                          std::move(entry_hash)};
}

}  // namespace ct::remote::store
