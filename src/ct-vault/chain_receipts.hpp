// The receipt check of the remote chain over entries that come as their stored text where
// that text is plain, so that a page of the chain need not build a tree of every entry and
// every mirror line to compare them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/plain_json.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::vault {

// One entry of the remote chain: its row's hashes and seq, and the entry either as text or
// as the tree list_audit_rows gives (`listed`). The text form is for an entry whose stored
// text is in the plain form (ct-base's plain_json.hpp) without `remote_hash`,
// `remote_prev_hash` and `legacy_seq`, and whose hashes are plain text too: `text` is then
// the plain text of the listed entry without `legacy_seq` (the stored members and the two
// hashes, in name order), and `audit_seq` its `audit_seq` when that is a whole number.
struct ChainEntry {
    std::string text;
    std::optional<std::uint64_t> audit_seq;
    std::shared_ptr<const base::json::Json> listed;
    std::string prev_hash;
    std::string entry_hash;
    std::uint64_t seq = 0;
};

// The text of a ChainEntry from the stored entry's plain members (ascending, none of them
// `remote_hash` or `remote_prev_hash`) and the row's hashes (plain text).
std::string listed_chain_text(const std::vector<base::json::PlainMember>& members, std::string_view prev_hash,
                              std::string_view entry_hash);

// An entry of the chain as list_audit_rows gives it: with `remote_hash` and
// `remote_prev_hash` (replacing members of those names) and, without `audit_seq`, `legacy_seq`.
base::json::Json listed_chain_entry(base::json::Json entry, std::string_view prev_hash, std::string_view entry_hash,
                                    std::uint64_t seq);
// The entry as list_audit_rows gives it, read from its text where it has no tree.
base::json::Json chain_entry_tree(const ChainEntry& entry);

// sink.reconcile_and_verify_receipts over the entries' trees, with the same answers. The
// vault's own store compares a plain entry with a plain mirror line by their text; any other
// store is given the trees.
base::Status reconcile_and_verify_chain(AuthenticatedMetadataStore& sink, const AuditHead& head,
                                        const std::vector<ChainEntry>& entries);

}  // namespace ct::vault
