#include "ct-remote/approvals/timer_pass.hpp"

#include <algorithm>
#include <limits>

#include "ct-remote/approvals/create.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;

namespace {

std::int64_t seconds_since(std::int64_t now, std::int64_t then) {
    if (then > now)
        return 0;
    // Saturating: a created_at far in the past must not wrap the difference.
    if (then < 0 && now > std::numeric_limits<std::int64_t>::max() + then)
        return std::numeric_limits<std::int64_t>::max();
    return now - then;
}

}  // namespace

Status escalate_approval(StoreTimerParts& parts, std::string_view approval_id, std::int64_t request_exp,
                         std::int64_t now, bool& changed) {
    CT_ASSIGN_OR_RETURN(const auto escalated, store::read_escalated_at(parts.store, approval_id));
    if (!escalated || escalated->has_value())
        return {};
    CT_ASSIGN_OR_RETURN(auto listed, store::list_trusted_devices(parts.store, parts.outbound.account_id));
    const auto devices = filter_approver_devices(std::move(listed), parts.outbound.device_id);
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(parts.store, parts.metadata));
    const std::string delivery_key = "delivery:" + std::string(approval_id);
    CT_ASSIGN_OR_RETURN(const auto recipients,
                        store::store_get_setting<std::vector<std::string>>(parts.store, delivery_key));
    const std::vector<std::string> told = recipients.value_or(std::vector<std::string>{});
    const ct::records::ApprovalEscalate notice{std::string(approval_id), ct::base::json::Json::object()};
    for (const ct::records::DeviceRecord& device : devices) {
        if (std::find(told.begin(), told.end(), device.device_id) == told.end())
            continue;
        CT_ASSIGN_OR_RETURN(const ct::records::Envelope envelope,
                            seal_approval_notice_for_device(parts.outbound, device,
                                                            ct::records::EnvelopeType::parse("approval_escalate"),
                                                            approval_id, request_exp, notice));
        CT_TRY(store::enqueue_outbox_envelope(parts.store, envelope));
    }
    auto marked = store::execute_sql_params(
        parts.store, "UPDATE pending_approvals SET escalated_at=?1 WHERE id=?2 AND state='waiting'",
        {store::SqlValue(now), store::SqlValue(std::string(approval_id))});
    if (!marked)
        return store::state_unavailable();
    CT_TRY(store::commit_state_transaction(std::move(tx)));
    changed = true;
    return {};
}

Status run_store_timer_steps(StoreTimerParts& parts, std::int64_t now, bool& changed) {
    CT_ASSIGN_OR_RETURN(const auto ids, store::list_live_pending_ids(parts.store));
    std::optional<std::uint32_t> threshold;
    for (const std::string& id : ids) {
        CT_ASSIGN_OR_RETURN(const store::PendingApprovalRecord row, store::load_pending_approval(parts.store, id));
        if (row.request.exp < now) {
            parts.forget_execution(id);
            CT_TRY(parts.expire_approval(id));
            changed = true;
            continue;
        }
        if (row.state != PendingState::waiting)
            continue;
        if (!threshold) {
            CT_ASSIGN_OR_RETURN(threshold, store::escalate_after_secs(parts.store));
        }
        if (seconds_since(now, row.created_at) >= static_cast<std::int64_t>(*threshold))
            CT_TRY(escalate_approval(parts, id, row.request.exp, now, changed));
    }
    auto deleted =
        store::execute_sql_params(parts.store, "DELETE FROM remote_outbox WHERE exp < ?1", {store::SqlValue(now)});
    if (!deleted)
        return store::state_unavailable();
    return {};
}

}  // namespace ct::remote
