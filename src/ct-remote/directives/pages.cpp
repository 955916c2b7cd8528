/*
 * Builds one page of the audit chain out of rows that have first been verified as a whole.
 * list_audit_page checks the chain, settles the range from the cursors and the head, then steps
 * through the matching rows and turns each into a reduced entry with page_entry. It stops at the
 * row limit or the byte limit, whichever comes first, and then gives the last entry's sequence
 * number as the cursor for the next page. The caller must hold the state lock throughout, so that
 * the rows read for the page are the ones just verified.
 */
#include "ct-remote/directives/pages.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/audit_chain_entries.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using ct::vault::AuditHead;

namespace {

// What a page tells of an entry; every other member of the stored entry stays in the store.
constexpr std::string_view kPageEntryKeys[] = {
    "op",           "ts_unix",          "ok",           "reason",         "approval_id",      "id",
    "digest",       "tier",             "min_level",    "agent_pid",      "approver_device",  "approval_level",
    "approval_latency_ms", "approval_path", "unattended_t2", "relay_clock_skew_s", "state", "jti",
    "jtis",         "iss",              "aud",          "peer",           "recipients",       "decision",
    "max_tier",     "directive_op",     "key",          "by",             "device_id",        "account_id",
    "audit_seq",    "decision_hash",    "grant_hash",   "directive_hash", "remote_hash",      "remote_prev_hash",
};

Json page_entry(const Json& stored, const store::RemoteAuditRow& row) {
    Json entry = Json::object();
    // Works as an allow list: a member newly added to stored entries stays out of pages until its
    // key is listed. A listed key that the entry lacks is skipped, not written as null.
    for (std::string_view key : kPageEntryKeys)
        if (const Json* value = ct::base::json::find_member(stored, key))
            entry[ct::base::json::text(key)] = *value;
    // Set after the copy, so that the row's own columns win over members of the same name in the
    // stored JSON.
    entry["audit_seq"] = row.seq;
    entry["remote_hash"] = ct::base::json::text(row.entry_hash);
    entry["remote_prev_hash"] = ct::base::json::text(row.prev_hash);
    return entry;
}

// A cursor member of the arguments: none when absent, an error for anything but an integer
// in 0 … 2^53 − 1.
Result<std::optional<std::uint64_t>> cursor_member(const ct::records::QueryAuditArgs& args, std::string_view name) {
    const Json* value = ct::base::json::find_member(args.extra_fields, name);
    if (!value)
        return std::optional<std::uint64_t>();
    // However the integer is held: a caller may build the arguments rather than parse them.
    const auto cursor = json_count(*value);
    if (!cursor || *cursor > kLargestAuditCursor)
        return ct::base::coded_error(kInvalidPage);
    return std::optional<std::uint64_t>(*cursor);
}

}  // namespace

Result<ct::records::AuditPage> list_audit_page(store::RemoteStore& db, const ct::records::QueryAuditArgs& args,
                                               std::string_view account_id, std::string_view device_id,
                                               ct::vault::AuthenticatedMetadataStore& sink) {
    // The chain by its hashes, then against the vault's checkpoint and receipts, from one read
    // of the rows.
    CT_ASSIGN_OR_RETURN(const std::vector<ct::vault::ChainEntry> rows, store::verify_and_list_audit_chain(db));
    CT_ASSIGN_OR_RETURN(const AuditHead head, store::read_audit_head(db));
    CT_TRY(ct::vault::reconcile_and_verify_chain(sink, head, rows));

    CT_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> after_member, cursor_member(args, "after"));
    CT_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> through_member, cursor_member(args, "through"));
    const std::uint64_t after = after_member.value_or(0);
    const std::uint64_t through = through_member.value_or(head.seq);
    // `after` may equal `through`, which gives an empty page. With the head at 10, after 4 and
    // through 10 is accepted, while through 11 or after 11 is refused.
    if (args.limit < 1 || args.limit > kAuditPageMaxLimit || after > through || through > head.seq)
        return ct::base::coded_error(kInvalidPage);

    // The page reports the row at `through`, not the newest head, so pages of one pinned range
    // carry the same anchor. Sequence 0 has no row, and the genesis head stands in for it.
    AuditHead anchor = AuditHead::genesis();
    if (through != 0) {
        auto row = store::read_audit_row(db, static_cast<std::int64_t>(through));
        if (!row || !*row)
            return store::state_unavailable();
        anchor = **row;
    }

    // Asks for one row more than the limit; that extra row is not returned but tells whether
    // another page follows.
    auto query = store::prepare_audit_range(db);
    if (!query || !query->bind_all({store::SqlValue(static_cast<std::int64_t>(after)),
                                    store::SqlValue(static_cast<std::int64_t>(through)), store::SqlValue(args.since),
                                    store::SqlValue(static_cast<std::int64_t>(args.limit) + 1)}))
        return store::state_unavailable();

    ct::records::AuditPage page;
    page.account_id = std::string(account_id);
    page.device_id = std::string(device_id);
    page.through = through;
    std::size_t size = kAuditPageFrameBytes;
    bool stopped_early = false;
    while (true) {
        auto more = query->step();
        if (!more)
            return store::state_unavailable();
        if (!*more)
            break;
        auto row = store::audit_row_fields(*query);
        if (!row)
            return store::state_unavailable();
        CT_ASSIGN_OR_RETURN(const Json stored, parse_canonical_json(row->entry_json));
        Json entry = page_entry(stored, *row);
        // With a limit of 2 and rows 5, 6 and 7, row 7 stops the loop here and next_cursor becomes
        // 6, so the next page begins at 7.
        if (page.entries.size() >= args.limit) {
            stopped_early = true;
            break;
        }
        // Counted before the entry is added, so the one that would cross the limit is left for the
        // next page. From the 1024 frame bytes, an entry of 30000 gives 31024 and fits; a further
        // 20000 would give 51024, over 49152.
        size += ct::base::json::write_compact(entry).size();
        if (size > kAuditPageMaxBytes) {
            // An empty page here would have no last entry to take a cursor from, and a client
            // could not get past the oversized entry, so this is an error.
            if (page.entries.empty())
                return ct::base::coded_error(kAuditRecordTooLarge);
            stopped_early = true;
            break;
        }
        page.entries.push_back(std::move(entry));
    }
    // back() is valid because both early stops require at least one entry: the limit is 1 or more,
    // and the size stop has returned if the page was empty.
    if (stopped_early)
        page.next_cursor = page.entries.back().at("audit_seq").get<std::uint64_t>();
    page.head = ct::vault::audit_head_to_value(anchor);
    page.checkpoint = std::string(sink.store_name());
    page.history_complete = true;
    return page;
}

}  // namespace ct::remote
