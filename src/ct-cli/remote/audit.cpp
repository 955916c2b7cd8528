/*
 * Gathers audit snapshots from this device and its paired devices, then reports how their records
 * agree. Each snapshot is fetched page by page, and a page is checked before its entries are
 * added. This device's snapshot comes first, because its account and device id decide how the
 * others are treated. Another device's failure becomes a line in the report, while a failure on
 * this side ends the run. The comparison runs once, over everything collected.
 */
#include "ct-cli/remote/audit.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/audit_compare.hpp"
#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/directives.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-cli/remote/records.hpp"
#include "ct-cli/remote/values.hpp"

namespace ct::cli {

namespace {

using base::json::Json;

CliError snapshot_over_bound() {
    return new_remote_error("audit_incomplete", "审计快照超过查询上限", "Audit snapshot exceeded the query bound");
}

// Exactly 64 hexadecimal digits, in either case.
bool is_head_hash(std::string_view hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A non-negative integer written as one (a float is refused).
std::optional<std::uint64_t> whole_unsigned(const Json* value) {
    if (value == nullptr || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(signed_value));
}

// An unsigned value above 9223372036854775807 is refused, because it would not survive the
// conversion to a signed one.
std::optional<std::int64_t> whole_signed(const Json* value) {
    if (value == nullptr || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value->get<std::int64_t>();
}

// Both routes end in the same page type, so the paging loop need not know whose audit it reads.
RemoteOutcome<AuditPageResult> query_page(const RemoteEnvironment& env, const std::optional<std::string>& device,
                                          Json query) {
    if (!device)
        return call_audit_page(RemoteOp::audit_list, query, env.ipc());
    auto answered = issue_directive(env, *device, records::DirectiveOp::query_audit, std::move(query));
    if (auto* error = std::get_if<CliError>(&answered))
        return std::move(*error);
    const records::DirectiveResult& result = std::get<records::DirectiveResult>(answered);
    // The directive was answered but refused: the device's own error code is passed on, or
    // "audit_rejected" if it gave none.
    if (!result.ok)
        return new_remote_error(result.error.value_or("audit_rejected"), "审计查询被拒绝", "Audit query rejected");
    return read_audit_page(result.state.value);
}

// The checks every page passes; `first` is none for the first page itself.
bool page_is_sound(const AuditPageResult& page, const std::optional<std::string>& device, const DeviceAudit* first,
                   std::uint64_t cursor, std::int64_t since) {
    const records::AuditPage& p = page.page;
    // The head has to describe the very entry the snapshot ends at, so its sequence must equal
    // `through`.
    if (p.account_id.empty() || p.device_id.empty() || !is_head_hash(page.head.hash) || page.head.seq != p.through)
        return false;
    if (device && p.device_id != *device)
        return false;
    // Later pages must repeat the first page's account, device, end, head hash, checkpoint and
    // history flag; otherwise entries from two different audit states could be joined into one
    // snapshot.
    if (first != nullptr &&
        (p.account_id != first->account_id || p.device_id != first->device_id || p.through != first->through ||
         page.head.hash != first->head.hash || p.checkpoint != first->checkpoint ||
         p.history_complete != first->history_complete))
        return false;
    // Sequences must rise strictly from the cursor and stay within `through`. With cursor 40 and
    // through 90, the entries 41, 45, 90 pass, while 40, a repeated 45 or 91 fail. Gaps are
    // allowed. As the cursor is the last sequence of the page before, the order holds across pages
    // too.
    std::uint64_t previous = cursor;
    for (const Json& entry : p.entries) {
        const auto seq = whole_unsigned(base::json::find_member(entry, "audit_seq"));
        if (!seq || *seq <= previous || *seq > p.through)
            return false;
        previous = *seq;
        const auto ts = whole_signed(base::json::find_member(entry, "ts_unix"));
        if (!ts || *ts < since)
            return false;
    }
    return true;
}

}  // namespace

RemoteOutcome<DeviceAudit> fetch_audit_snapshot(const RemoteEnvironment& env, const std::optional<std::string>& device,
                                                std::int64_t since, std::uint32_t limit) {
    std::uint64_t cursor = 0;
    std::optional<DeviceAudit> audit;
    for (;;) {
        // The first request names no end; later ones carry the first page's `through`, so that
        // entries added meanwhile stay out of the snapshot.
        auto page = query_page(env, device,
                               audit_list_params(since, limit, cursor,
                                                 audit ? std::optional<std::uint64_t>(audit->through) : std::nullopt));
        if (auto* error = std::get_if<CliError>(&page))
            return std::move(*error);
        AuditPageResult& result = std::get<AuditPageResult>(page);
        if (!page_is_sound(result, device, audit ? &*audit : nullptr, cursor, since))
            return invalid_response_error();
        records::AuditPage& p = result.page;
        const std::size_t gathered = audit ? audit->entries.size() : 0;
        // `limit` bounds a single page, the constant the whole snapshot. The subtraction cannot
        // wrap, since this check has kept `gathered` within the constant on every earlier page:
        // with 99,900 gathered, a page may bring 100 more.
        if (p.entries.size() > limit || p.entries.size() > kMaxAuditSnapshotEntries - gathered)
            return snapshot_over_bound();
        if (!audit)
            audit = DeviceAudit{p.account_id, p.device_id,         result.head, p.checkpoint,
                                p.through,    p.history_complete, {}};
        // Read before the entries are moved out on the next statement; afterwards the last one
        // would no longer hold its members.
        const std::optional<std::uint64_t> last_seq =
            p.entries.empty() ? std::nullopt : whole_unsigned(base::json::find_member(p.entries.back(), "audit_seq"));
        std::move(p.entries.begin(), p.entries.end(), std::back_inserter(audit->entries));
        if (!p.next_cursor)
            return std::move(*audit);
        // The next cursor has to be the last sequence just received and lie below the end. An
        // empty page that still names a cursor is refused, so each round moves forward and the
        // loop must finish.
        if (!last_seq || *p.next_cursor != *last_seq || *p.next_cursor >= audit->through)
            return invalid_response_error();
        cursor = *p.next_cursor;
    }
}

RemoteOutcome<Report> run_remote_audit(const RemoteEnvironment& env, std::int64_t since, std::uint32_t limit,
                                       const std::optional<std::string>& selector) {
    auto own = fetch_audit_snapshot(env, std::nullopt, since, limit);
    if (auto* error = std::get_if<CliError>(&own))
        return std::move(*error);
    auto listed = call_devices_list(env.ipc());
    if (auto* error = std::get_if<CliError>(&listed))
        return std::move(*error);
    std::vector<records::DeviceRecord> devices = std::move(std::get<DevicesListResult>(listed).devices);
    // The selector narrows only the listed devices; this device's snapshot is already in hand and
    // always takes part.
    if (selector) {
        auto chosen = select_devices(*selector, devices);
        if (auto* error = std::get_if<CliError>(&chosen))
            return std::move(*error);
        devices = std::move(std::get<std::vector<records::DeviceRecord>>(chosen));
    }

    Report report;
    std::vector<DeviceAudit> collected;
    collected.push_back(std::move(std::get<DeviceAudit>(own)));
    for (const records::DeviceRecord& device : devices) {
        // This device may appear in its own list; querying it again would enter its records twice.
        if (device.device_id == collected.front().device_id)
            continue;
        if (is_revoked_device(device)) {
            report.unavailable.push_back({device.device_id, "revoked_device"});
            continue;
        }
        auto snapshot = fetch_audit_snapshot(env, device.device_id, since, limit);
        if (auto* error = std::get_if<CliError>(&snapshot)) {
            report.unavailable.push_back({device.device_id, error->code});
            continue;
        }
        DeviceAudit& audit = std::get<DeviceAudit>(snapshot);
        // Records of another account are reported and kept out of the comparison.
        if (audit.account_id != collected.front().account_id) {
            report.unavailable.push_back({device.device_id, "account_mismatch"});
            continue;
        }
        collected.push_back(std::move(audit));
    }

    std::vector<DeviceAuditEntries> inputs;
    std::set<std::string> collected_ids;
    for (DeviceAudit& audit : collected) {
        // These two remarks do not exclude the device: its entries are still compared, and it can
        // appear both as an endpoint and as unavailable.
        if (audit.checkpoint != "encrypted_store" && audit.checkpoint != "vault_authenticated_metadata")
            report.unavailable.push_back({audit.device_id, "audit_checkpoint_unavailable"});
        if (!audit.history_complete)
            report.unavailable.push_back({audit.device_id, "legacy_audit_history"});
        // The entry count is taken here because the entries are moved away two statements below.
        report.endpoints.push_back(AuditSnapshot{audit.device_id, audit.head, audit.checkpoint, audit.entries.size()});
        collected_ids.insert(audit.device_id);
        inputs.push_back(DeviceAuditEntries{audit.device_id, std::move(audit.entries)});
    }
    report.comparison = compare_remote_audit(inputs);
    // With a selection, a record shared with a device that was not collected would look like a
    // missing counterpart merely because nobody asked that device. Only findings between two
    // collected devices remain. A "missing_binding" is kept regardless, since one of its ids may
    // be empty and could not be looked up.
    if (selector)
        std::erase_if(report.comparison.findings, [&](const AuditFinding& finding) {
            return finding.problem != "missing_binding" &&
                   !(collected_ids.contains(finding.issuer) && collected_ids.contains(finding.receiver));
        });
    return report;
}

RemoteOutcome<RemoteSuccess> run_audit(const RemoteEnvironment& env, const remote_command::Audit& command) {
    // Without `--since` the start is 0, the Unix epoch.
    std::int64_t since = 0;
    if (command.since) {
        auto parsed = since_to_unix(*command.since, env.now());
        if (auto* error = std::get_if<CliError>(&parsed))
            return std::move(*error);
        since = std::get<std::int64_t>(parsed);
    }
    auto report = run_remote_audit(env, since, command.limit, command.device);
    if (auto* error = std::get_if<CliError>(&report))
        return std::move(*error);
    return RemoteSuccess(std::move(std::get<Report>(report)));
}

}  // namespace ct::cli
