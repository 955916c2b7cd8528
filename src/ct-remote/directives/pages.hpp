// One page of the remote audit chain, verified end to end first: the chain's hashes, the
// vault's checkpoint of its head and the vault's receipt of every entry. A client pages a
// fixed range: the first page pins `through` to the head, later ones pass the previous
// `next_cursor` as `after`, so entries appended meanwhile never shift the pages.
#pragma once

#include <cstdint>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/pipe.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote {

inline constexpr std::string_view kInvalidPage = "invalid_page";
inline constexpr std::string_view kAuditRecordTooLarge = "audit_record_too_large";
// The page frame's share of a page, and the most a page may hold.
inline constexpr std::size_t kAuditPageFrameBytes = 1024;
inline constexpr std::size_t kAuditPageMaxBytes = 49152;
inline constexpr std::uint32_t kAuditPageMaxLimit = 200;
// The largest `after` or `through`: 2^53 − 1, the largest integer every JSON reader keeps.
inline constexpr std::uint64_t kLargestAuditCursor = 9007199254740991ULL;

// The entries with `seq` in (after, through] and `ts_unix` ≥ `since`, at most `limit` of
// them; `after` and `through` are read from the extras of `args` (integers 0 … 2^53 − 1;
// none: 0 and the head). "invalid_page", "audit_record_too_large" (a first entry alone over
// the page's size), "audit_chain_mismatch", the sink's codes, "invalid_json",
// "state_unavailable". Reads only; the caller holds the state lock.
ct::base::Result<ct::records::AuditPage> list_audit_page(store::RemoteStore& db, const ct::records::QueryAuditArgs& args,
                                                         std::string_view account_id, std::string_view device_id,
                                                         ct::vault::AuthenticatedMetadataStore& sink);

}  // namespace ct::remote
