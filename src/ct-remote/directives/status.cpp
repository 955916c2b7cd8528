/*
 * Gathers what this device reports about itself: approvers with their presence, active grants,
 * open approvals and settings. remote_status puts the full report together from the smaller
 * helpers, reading database rows through the SQLite store and live data, such as presence hints
 * and the relay connection, from the guard's maps. The exported helpers also serve callers that
 * need just one part. Everything here only reads, and a read that fails ends the report with its
 * error instead of leaving a member out.
 */
#include "ct-remote/directives/status.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using ct::records::DeviceCapabilityName;
using store::SqlValue;

namespace {

// A hint younger than this counts its device online while the relay is connected; a hint at
// most kPresenceHintSecs old still tells the device's presence.
constexpr std::int64_t kOnlineHintSecs = 121;
// For whole seconds the two limits agree: an age of 120 passes both and 121 fails both. They are
// compared differently, one with < and one with <=, so a change to one needs a look at the other.
constexpr std::int64_t kPresenceHintSecs = 120;

// Either approval capability is enough; a trusted device with neither is left out of the
// approvers.
bool approves(const ct::records::DeviceRecord& device) {
    return std::ranges::any_of(device.caps, [](const auto& cap) {
        return cap.named() == DeviceCapabilityName::approve_quick || cap.named() == DeviceCapabilityName::approve_strong;
    });
}

Json approver_entry(const ct::records::DeviceRecord& device, const RemoteMaps& maps, std::int64_t now) {
    // These values stand for a device without a hint: offline and away.
    bool online = false;
    std::string_view presence = "away";
    if (const auto hint = maps.presence_hints.find(device.device_id); hint != maps.presence_hints.end()) {
        // The subtraction saturates, so extreme timestamps cannot overflow. A hint stamped later
        // than `now` gives a negative age and counts as fresh.
        const std::int64_t age = ct::base::saturating_sub(now, hint->second.received_at);
        // Only `online` depends on the relay. With the relay down, a device whose hint is 30
        // seconds old is shown as not online but keeps the presence from that hint.
        online = maps.relay_connected && age < kOnlineHintSecs;
        if (age <= kPresenceHintSecs)
            presence = ct::records::enum_text(hint->second.hint.state);
    }
    Json entry = Json::object();
    entry["attestation"] = "unverified";
    entry["device_id"] = ct::base::json::text(device.device_id);
    entry["label"] = ct::base::json::text(device.label);
    entry["online"] = online;
    entry["presence"] = ct::base::json::text(presence);
    return entry;
}

// The four counts of the active grants, received and issued.
struct GrantCounts {
    // The fields follow the order of the queries in count_grants, which fills them by position.
    std::int64_t received = 0;
    bool received_t2 = false;
    std::int64_t issued_only = 0;
    bool issued_t2 = false;
};

Result<GrantCounts> count_grants(store::RemoteStore& db, std::int64_t now) {
    // All four use the same ?1 for the time, and exp>=?1 keeps a grant active through its expiry
    // second. The third skips issued grants that are also active as received ones, so the two
    // counts can be added without counting a grant twice: 3 received and 2 issued with one `jti`
    // in common give 3 and 1, thus 4.
    static constexpr std::string_view kQueries[] = {
        "SELECT COUNT(*) FROM grants WHERE revoked_at IS NULL AND nbf<=?1 AND (exp IS NULL OR exp>=?1)",
        "SELECT EXISTS(SELECT 1 FROM grants WHERE max_tier='T2' AND revoked_at IS NULL AND nbf<=?1 AND "
        "(exp IS NULL OR exp>=?1))",
        "SELECT COUNT(*) FROM issued_grants i WHERE i.revoked_at IS NULL AND (i.exp IS NULL OR i.exp>=?1) AND NOT "
        "EXISTS(SELECT 1 FROM grants g WHERE g.jti=i.jti AND g.revoked_at IS NULL AND g.nbf<=?1 AND "
        "(g.exp IS NULL OR g.exp>=?1))",
        "SELECT EXISTS(SELECT 1 FROM issued_grants WHERE max_tier='T2' AND revoked_at IS NULL AND "
        "(exp IS NULL OR exp>=?1))",
    };
    std::int64_t values[std::size(kQueries)] = {};
    for (std::size_t i = 0; i < std::size(kQueries); ++i) {
        CT_ASSIGN_OR_RETURN(values[i], store::query_integer(db, kQueries[i], {SqlValue(now)}));
    }
    // Positions 1 and 3 are EXISTS results, 0 or 1, and become booleans. Reordering the queries
    // means reordering this line too.
    return GrantCounts{values[0], values[1] != 0, values[2], values[3] != 0};
}

Json pending_summary(const std::string& id, const store::PendingApprovalRecord& record) {
    Json summary = Json::object();
    summary["agent_pid"] = record.canonical.agent.pid;
    summary["approval_id"] = ct::base::json::text(id);
    summary["expires_at"] = record.request.exp;
    summary["kind"] = ct::base::json::text(ct::records::enum_text(record.request.kind));
    summary["state"] = ct::base::json::text(pending_state_name(record.state));
    // The member is present even without an operation, as null, so readers can rely on the key.
    summary["summary"] =
        record.request.operation ? Json(ct::base::json::text(record.request.operation->summary)) : Json(nullptr);
    summary["tier"] = ct::base::json::text(ct::records::enum_text(record.request.tier));
    return summary;
}

}  // namespace

// Loads each listed approval to learn its state and keeps just the open ones, in the order of the
// id list. A single record that cannot be loaded fails the whole call.
Result<Json> list_pending_summaries(StateGuard& state) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> ids, store::list_pending_ids(sqlite->db()));
    Json summaries = Json::array();
    for (const std::string& id : ids) {
        CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord record, store::load_pending_approval(sqlite->db(), id));
        if (is_open_state(record.state))
            summaries.push_back(pending_summary(id, record));
    }
    return summaries;
}

// Counts the revocations whose relay part is still outstanding, that is, rows with relay_done at
// 0.
Result<std::int64_t> count_pending_device_revocations(StateGuard& state) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    return store::query_integer(sqlite->db(), "SELECT COUNT(*) FROM device_revocations WHERE relay_done=0", {});
}

// True when at least one active T2 grant exists, received or issued. remote_status works out its
// `unattended` member by the same rule, so the two must be changed together.
Result<bool> status_unattended(StateGuard& state, std::int64_t now) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const GrantCounts grants, count_grants(sqlite->db(), now));
    return grants.received_t2 || grants.issued_t2;
}

Result<Json> remote_status(RemoteRuntime& runtime, StateGuard& state, std::uint64_t runtime_budget_s) {
    // Read once, so that the presence ages and the grant counts refer to the same moment.
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const std::vector<ct::records::DeviceRecord> trusted,
                        store::list_trusted_devices(db, runtime.account_id()));
    Json approvers = Json::array();
    for (const ct::records::DeviceRecord& device : trusted)
        if (approves(device))
            approvers.push_back(approver_entry(device, state.maps(), now));
    CT_ASSIGN_OR_RETURN(const GrantCounts grants, count_grants(db, now));
    CT_ASSIGN_OR_RETURN(const std::int64_t revocations, count_pending_device_revocations(state));
    CT_ASSIGN_OR_RETURN(const Json summaries, list_pending_summaries(state));
    CT_ASSIGN_OR_RETURN(const std::optional<std::string> mode, state.store().get_setting_string("mode"));
    // Stays empty when no value was ever stored; the configured default is put in further down.
    CT_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> unlock_ttl,
                        store::store_get_setting<std::uint64_t>(db, "unlock_ttl"));
    CT_ASSIGN_OR_RETURN(const std::string label, runtime.get_device_label(state));

    const ApprovalConfig& config = runtime.approval_config();
    Json approval = Json::object();
    approval["default_exp_s"] = config.default_exp_s;
    approval["progress_interval_s"] = config.progress_interval_s;
    approval["wait_in_call_s"] = config.wait_in_call_s;
    approval["wait_tool_max_s"] = config.wait_tool_max_s;

    Json status = Json::object();
    status["account_id"] = ct::base::json::text(runtime.account_id());
    status["approval"] = std::move(approval);
    status["approvers"] = std::move(approvers);
    status["device_id"] = ct::base::json::text(runtime.own_device_id());
    status["device_revocations_pending"] = revocations;
    // Adds issued_only rather than every issued grant, since a grant held on both sides is already
    // in `received`.
    status["grants_n"] = grants.received + grants.issued_only;
    status["label"] = ct::base::json::text(label);
    status["mode"] = mode ? Json(ct::base::json::text(*mode)) : Json(nullptr);
    // Covers more than the open approvals in the store: inbound requests, held in the guard's
    // maps, are added. Two summaries and one inbound request give 3, so the number can exceed the
    // length of the pending list.
    status["pending_n"] = static_cast<std::uint64_t>(summaries.size() + state.maps().inbound_requests.size());
    status["relay"] = state.maps().relay_connected ? "connected" : "offline";
    status["runtime_budget_s"] = runtime_budget_s;
    status["unattended"] = grants.received_t2 || grants.issued_t2;
    // A stored setting, such as one written by set_unlock_ttl, takes precedence over the
    // configuration.
    status["unlock_ttl_s"] = unlock_ttl.value_or(config.unlock_ttl_s);
    return status;
}

}  // namespace ct::remote
