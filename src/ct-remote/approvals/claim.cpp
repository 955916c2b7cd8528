/*
 * Builds the view a requester gets of its approval and prepares the data that ties a re-sent
 * request to the approved one. claim_approval loads the row under the state lock, checks the
 * requester and passes the row to approval_status_view, which combines its state with the
 * runtime's maps and may hand over the stored result. The identity and hash functions give
 * comparable text, while the presence and unlock helpers read the same remote state.
 */
#include "ct-remote/approvals/claim.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json.hpp"
#include "ct-base/random.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;
using ct::records::ToolResult;
using ct::records::ToolStatus;
using remote::PendingApproval;
using remote::PendingState;

namespace {

// The view points into `value`, which must be a string and must outlive it.
std::string_view as_view(const Json& value) {
    const auto& s = value.get_ref<const String&>();
    return {s.data(), s.size()};
}

bool has_capability(const Json& device, std::string_view capability) {
    if (!device.is_object())
        return false;
    const auto caps = device.find("caps");
    if (caps == device.end() || !caps->is_array())
        return false;
    for (const Json& cap : *caps)
        if (cap.is_string() && as_view(cap) == capability)
            return true;
    return false;
}

// A presence report made at `at` still counts at `now` (one from the future counts as new).
bool presence_fresh(std::int64_t now, std::int64_t at) {
    // The branch keeps the age from going negative. A hint made at 1000 is fresh at 1120 (age 120)
    // and stale at 1121 (age 121).
    const std::int64_t age = now > at ? now - at : 0;
    return age < kPresenceFreshSeconds;
}

// The first other trusted device able to approve, and whether its latest hint is fresh.
Result<std::optional<ct::records::ToolApprover>> approver(remote::RemoteRuntime& runtime, remote::StateGuard& state) {
    CT_ASSIGN_OR_RETURN(const std::vector<JsonBox> devices, state.store().list_trusted_devices());
    const std::string own = runtime.own_device_id();
    // The order of the store's list decides: the first match is returned even when it is not
    // online.
    for (const JsonBox& device : devices) {
        if (ct::base::json::text_member(*device, "device_id") == std::optional<std::string_view>(own))
            continue;
        if (!has_capability(*device, "approve_quick") && !has_capability(*device, "approve_strong"))
            continue;
        // Stays false when presence tracking is off or the device has no hint.
        bool online = false;
        if (state.store().presence_tracking_on()) {
            const auto& presence = state.maps().presence_hints;
            if (const auto hint = presence.find(std::string(ct::base::json::text_member(*device, "device_id").value_or(""))); hint != presence.end())
                online = presence_fresh(runtime.now_unix_secs(), hint->second.received_at);
        }
        return std::optional<ct::records::ToolApprover>(ct::records::ToolApprover{std::string(ct::base::json::text_member(*device, "label").value_or("")), online});
    }
    return std::optional<ct::records::ToolApprover>();
}

Result<ToolResult> waiting_view(remote::RemoteRuntime& runtime, remote::StateGuard& state, ToolResult view,
                                ToolStatus status) {
    view.status = status;
    CT_ASSIGN_OR_RETURN(view.approver, approver(runtime, state));
    view.wait_tool = std::string(kWaitTool);
    // Both texts spell out the name held in kWaitTool, so a rename there must be repeated here.
    view.next_steps = ct::i18n::pick_text(
        "请继续其他工作，需要结果时调用 credential_wait_approval。不要重复请求，也不要索要密钥。",
        "Continue other work; call credential_wait_approval to retrieve this request's result. Do not repeat the "
        "request or ask for keys.");
    return view;
}

// Collects the stored result once: the row is marked first, then the result leaves the map.
Result<ToolResult> collect(remote::RemoteRuntime& runtime, remote::StateGuard& state, const PendingApproval& row,
                           ToolResult view) {
    // Marking first means a failed write leaves the result in the map for another try, while a
    // marked row can no longer yield it a second time.
    if (!state.store().mark_claimed(row.id, runtime.now_unix_secs()))
        return coded_error("state_unavailable");
    auto& results = state.maps().results;
    const auto stored = results.find(row.id);
    if (stored == results.end())
        return coded_error("already_consumed");
    view.result = std::move(stored->second);
    results.erase(stored);
    if (const auto frontend = row.operation.extras.find("frontend"); frontend != row.operation.extras.end())
        view.extra.emplace_back("frontend", frontend->second);
    return view;
}

}  // namespace

// `row` and the maps have to be read under the same hold of the lock, since both decide the
// status: an approved row is still pending only while retries has its id.
Result<ToolResult> approval_status_view(remote::RemoteRuntime& runtime, remote::StateGuard& state,
                                        const PendingApproval& row, bool claim) {
    ToolResult view;
    view.approval_id = row.id;
    view.expires_at = remote::approval_exp(row);
    const auto& maps = state.maps();
    switch (row.state) {
        case PendingState::waiting:
            return waiting_view(runtime, state, std::move(view), ToolStatus::approval_pending);
        case PendingState::approved:
            if (maps.retries.contains(row.id))
                return waiting_view(runtime, state, std::move(view), ToolStatus::still_pending);
            view.status = ToolStatus::approved_retry_required;
            return view;
        case PendingState::approved_unused:
            view.status = ToolStatus::approved_retry_required;
            return view;
        case PendingState::executed:
            // The order matters: a run still in executions has no result to give yet, a claimed
            // row or a missing result reads already_consumed, and only then is the status ok.
            if (maps.executions.contains(row.id))
                return waiting_view(runtime, state, std::move(view), ToolStatus::still_pending);
            if (row.claimed_at || !maps.results.contains(row.id)) {
                view.status = ToolStatus::already_consumed;
                return view;
            }
            view.status = ToolStatus::ok;
            // Without `claim` the view says ok but carries no result and leaves the row unmarked,
            // so a status query can be repeated before the collection.
            if (claim)
                return collect(runtime, state, row, std::move(view));
            return view;
        case PendingState::denied:
            view.status = ToolStatus::approval_denied;
            return view;
        case PendingState::expired:
            view.status = ToolStatus::approval_expired;
            return view;
        case PendingState::cancelled:
            view.status = ToolStatus::approval_expired;
            // Cancelled shares approval_expired with a lapsed request; the reason member is what
            // tells them apart.
            view.extra.emplace_back("reason", JsonBox(Json(text("cancelled"))));
            return view;
    }
    return coded_error("invalid_pending_state");
}

Result<ToolResult> claim_approval(remote::RemoteRuntime& runtime, std::string_view approval_id,
                                  const remote::RequesterKey& requester, bool claim) {
    CT_TRY(runtime.run_remote_timers());
    CT_ASSIGN_OR_RETURN(remote::StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(const PendingApproval row, state.store().load_pending_approval(approval_id));
    // Compared before any view is built, so a different requester neither learns the state nor
    // collects the result.
    if (!(row.operation.requester == requester))
        return coded_error("forbidden");
    return approval_status_view(runtime, state, row, claim);
}

// The zero byte marks where the label ends: label `ab` with bytes `c` and label `a` with bytes
// `bc` would otherwise hash the same input.
std::string execution_sha256(const remote::ExecutionBinding& binding) {
    ct::base::SecretBuffer input(binding.label);
    input.push_back(0);
    input.append(binding.bytes.span());
    return ct::base::to_hex(ct::base::crypto::sha256(input.span()));
}

Result<std::string> request_identity_json(const remote::OperationRequest& request) {
    Json identity = *request.canonical;
    if (!identity.is_object())
        return coded_error("invalid_json");
    // A stored canonical request carries the members its creation added, a re-sent one does
    // not: they are left out of both. The session and the bytes to run are compared on their
    // own (the agent binding, execution_sha256).
    for (const char* added : {"nonce", "exp", "execution_sha256", "session_id", "unlock_ttl_s"})
        identity.erase(added);
    return ct::base::json::write_canonical(identity);
}

// Unlike the overload above, this keeps execution_sha256, so requests that would run different
// bytes get different text and are not merged.
Result<std::string> request_identity_json(const ct::records::CanonicalRequest& canonical) {
    Json identity = ct::records::to_value(canonical);
    identity.erase("nonce");
    identity.erase("exp");
    return ct::base::json::write_canonical(identity);
}

Result<BoundRetry> bind_retry_to_approval(remote::RemoteRuntime& runtime, std::string_view approval_id,
                                          remote::OperationRequest request) {
    CT_ASSIGN_OR_RETURN(remote::StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(PendingApproval row, state.store().load_pending_approval(approval_id));
    // Stored values replace what the retry sent; a name the stored row lacks is left as it came.
    for (const char* name : {"session_id", "unlock_ttl_s"})
        if (const auto it = row.operation.extras.find(name); it != row.operation.extras.end())
            request.extras.insert_or_assign(name, it->second);
    // Hashed from the re-sent binding, not the stored one, so the later comparison sees the bytes
    // that would run now.
    request.extras.insert_or_assign("execution_sha256", JsonBox(Json(text(execution_sha256(request.binding)))));
    return BoundRetry{std::move(request), std::move(row.operation)};
}

std::optional<ct::records::Presence> conclusive_presence(const remote::PresenceSnapshot& snapshot) {
    const ct::platform::PresenceSnapshot& r = snapshot.readings;
    // A missing reading matches neither true nor false, so an unknown flag makes the snapshot
    // inconclusive.
    const auto is = [](const std::optional<bool>& flag, bool value) { return flag.has_value() && *flag == value; };
    if (!is(r.user_match, true) || !is(r.session_active, true) || !is(r.locked, false) ||
        !is(r.screen_saver, false) || !r.idle_seconds || !r.display_attached || !r.display_on ||
        !r.remote_session || !is(r.hello_supported, true))
        return std::nullopt;
    // A remote session needs no lit display: remote true with the display off goes on, remote
    // false with the display off gives none.
    if (!*r.remote_session && !(*r.display_attached && *r.display_on))
        return std::nullopt;
    if (!snapshot.owner_present)
        return std::nullopt;
    return *snapshot.owner_present ? ct::records::Presence::present : ct::records::Presence::away;
}

// The source is queried only when no fresh report is stored. A fresh report wins even if it says
// away, and an inconclusive snapshot counts as away.
ct::records::Presence current_presence(remote::RemoteRuntime& runtime, const remote::RemoteMaps& maps,
                                       std::int64_t now) {
    if (maps.local_presence && presence_fresh(now, maps.local_presence->received_at))
        return maps.local_presence->hint.state;
    return conclusive_presence(runtime.presence().presence_snapshot()).value_or(ct::records::Presence::away);
}

// A failed lock is returned as an error, not as away.
Result<bool> read_owner_away(remote::RemoteRuntime& runtime) {
    CT_ASSIGN_OR_RETURN(remote::StateGuard state, runtime.lock_remote_state());
    return current_presence(runtime, state.maps(), runtime.now_unix_secs()) != ct::records::Presence::present;
}

std::uint64_t current_unlock_ttl(remote::RemoteRuntime& runtime) {
    auto state = runtime.lock_remote_state();
    if (!state)
        return runtime.default_unlock_ttl_s();
    const auto ttl = state->store().get_setting_u64("unlock_ttl");
    // The first test catches a failed read, the second an absent setting; a stored 0 is neither
    // and is returned as it stands.
    if (!ttl || !*ttl)
        return runtime.default_unlock_ttl_s();
    return **ttl;
}

}  // namespace ct::remote
