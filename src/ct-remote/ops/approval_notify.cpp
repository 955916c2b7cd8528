#include "ct-remote/ops/approval_notify.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-remote/state/change_subscription.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

Json resolved_notification(const std::string& id, std::string_view status) {
    Json params = Json::object();
    params["approval_id"] = ct::base::json::text(id);
    params["status"] = ct::base::json::text(status);
    Json out = Json::object();
    out["op"] = ct::base::json::text(kApprovalResolvedOp);
    out["params"] = std::move(params);
    return out;
}

// The status a connection is told for `row`, none when it is not to be told.
std::optional<std::string_view> reported_status(const PendingApproval& row, const RemoteMaps& maps,
                                                const RemotePeer& peer, std::int64_t now) {
    if (!(row.operation.requester == RequesterKey{peer.uid, peer.agent_pid}) || row.claimed_at ||
        approval_exp(row) < now)
        return std::nullopt;
    switch (row.state) {
        case PendingState::approved: return "ok";
        case PendingState::approved_unused: return "approved_retry_required";
        case PendingState::executed:
            if (maps.executions.contains(row.id) || maps.results.contains(row.id))
                return "ok";
            return std::nullopt;
        default: return std::nullopt;
    }
}

Status audit_notification_failure(StateGuard& state, const ct::base::Error& failure) {
    const std::string reason = failure.code.value_or("state_unavailable");
    CT_TRY(audit_approval_rejection(state.store(), "approval_notification_rejected", reason, ""));
    return ct::base::coded_error(reason);
}

// One look under the state lock: the notification to give, or none.
Result<std::optional<Json>> look(StateGuard& state, const RemotePeer& peer, NotifiedApprovals& notified) {
    const std::int64_t now = state.runtime().now_unix_secs();
    store::RemoteStore* db = state.store().database();
    auto ids = db ? store::list_agent_pending_ids(*db, peer.agent_pid, now)
                  : Result<std::vector<std::string>>(ct::base::coded_error("state_unavailable"));
    if (!ids)
        return audit_notification_failure(state, ct::base::coded_error("state_unavailable")).error();
    const std::set<std::string> listed(ids->begin(), ids->end());
    std::erase_if(notified, [&](const std::string& id) { return !listed.contains(id); });
    for (const std::string& id : *ids) {
        auto row = state.store().load_pending_approval(id);
        if (!row)
            return audit_notification_failure(state, row.error()).error();
        const auto status = reported_status(*row, state.maps(), peer, now);
        if (status && notified.insert(id).second)
            return std::optional<Json>(resolved_notification(id, *status));
    }
    return std::optional<Json>();
}

}  // namespace

asio::awaitable<Result<Json>> next_approval_notification(std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer,
                                                         NotifiedApprovals& notified) {
    const auto refuse = [&](ct::base::Error failure) -> asio::awaitable<Result<Json>> {
        auto written = co_await with_remote_state(
            *runtime, [&](StateGuard& state) -> Status { return audit_notification_failure(state, failure); });
        co_return written.error();
    };
    if (peer.kind != RemoteCaller::mcp)
        co_return co_await refuse(ct::base::coded_error("forbidden"));
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        ChangeSubscription change(*runtime, executor);
        if (auto ticked = co_await tick_remote_timers(*runtime); !ticked)
            co_return co_await refuse(ticked.error());
        auto found = co_await with_remote_state(*runtime, [&](StateGuard& state) { return look(state, peer, notified); });
        if (!found)
            co_return found.error();
        if (*found)
            co_return std::move(**found);
        (void)co_await change.channel().async_receive(ct::async::use_tuple);
    }
}

}  // namespace ct::remote
