/*
 * Builds the gateway a session uses, together with the callbacks that gateway is given. One
 * callback adds the session's client to audit records, and the other turns a pending approval into
 * a JSON line written to the session. When a gateway is replaced, the old one is shut down first,
 * and its settings carry over to a successor built with a client-only audit hook. Notices run as
 * tasks behind a gate whose mutex orders starting against closing.
 */
#include "ct-helper/session_gateway.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-async/task_set.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;

// The arguments are taken by value because the gate spawns this as a task that can still run after
// start has returned, when references to start's own label would dangle.
asio::awaitable<void> notify_gateway_approval_pending(std::shared_ptr<SessionWriter> writer, std::string label) {
    Json params = Json::object();
    params["label"] = label;
    Json notice = Json::object();
    notice["op"] = "gateway.approval_pending";
    notice["params"] = std::move(params);
    (void)co_await writer->write_json_line(notice);
}

namespace {

// Both public hooks come from here and differ only in with_session. The returned hook shares
// ownership of the cell and the vault, so both live at least as long as the hook is kept.
proxy::GatewayAuditHook audit_hook(std::shared_ptr<ClientContextCell> cell, std::shared_ptr<vault::Vault> vault,
                                   bool with_session) {
    return [cell = std::move(cell), vault = std::move(vault), with_session](Json record) {
        // If the context is in use elsewhere, the record is still appended, only without these
        // fields. With with_session set, a missing "session" therefore means the cell was busy,
        // while null means the context had no session.
        if (cell->lock.try_lock()) {
            async::AsyncLockGuard held(cell->lock);
            if (with_session)
                record["session"] = cell->context.session ? Json(*cell->context.session) : Json(nullptr);
            record["client"] = ipc::serialize_client_context(cell->context);
        }
        (void)vault::append_audit_record(*vault, std::move(record));
    };
}

}  // namespace

proxy::GatewayAuditHook gateway_audit_with_session(std::shared_ptr<ClientContextCell> cell,
                                                   std::shared_ptr<vault::Vault> vault) {
    return audit_hook(std::move(cell), std::move(vault), true);
}

proxy::GatewayAuditHook gateway_audit_with_client(std::shared_ptr<ClientContextCell> cell,
                                                  std::shared_ptr<vault::Vault> vault) {
    return audit_hook(std::move(cell), std::move(vault), false);
}

GatewayNoticeGate::GatewayNoticeGate(std::shared_ptr<SessionWriter> writer, asio::any_io_executor executor)
    : writer_(std::move(writer)), executor_(std::move(executor)), tasks_(async::TaskSet::create()) {}

GatewayNoticeGate::~GatewayNoticeGate() = default;

void GatewayNoticeGate::start(std::string label) {
    // Held across the spawn, so a notice is either in the task set before close shuts the gate,
    // and is cancelled there, or it finds the gate closed and is dropped.
    std::lock_guard lock(mutex_);
    if (open_)
        tasks_->spawn(executor_, notify_gateway_approval_pending(writer_, std::move(label)));
}

asio::awaitable<void> GatewayNoticeGate::close() {
    {
        // The lock covers only the flag and ends before the co_await below: a coroutine may resume
        // on another thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    tasks_->cancel_all();
    // Each wait is bounded to an hour and repeated until the set reports empty, so close itself
    // has no time limit.
    while (!co_await tasks_->wait_empty(std::chrono::hours(1))) {
    }
}

proxy::ApprovalPendingNotifier approval_pending_notifier(std::shared_ptr<GatewayNoticeGate> gate) {
    return [gate = std::move(gate)](std::string label) { gate->start(std::move(label)); };
}

std::shared_ptr<proxy::Gateway> registered_session_gateway(std::shared_ptr<ClientContextCell> cell,
                                                           std::shared_ptr<vault::Vault> vault,
                                                           std::optional<base::SidBytes> peer_sid,
                                                           std::optional<remote::RemoteCaller> caller,
                                                           SessionApprovals approvals,
                                                           proxy::GatewaySettings settings) {
    // The vault is copied here and moved only in the next statement, since the hook and the
    // gateway each need it.
    auto audit = gateway_audit_with_client(std::move(cell), vault);
    auto next = proxy::new_gateway(std::move(vault), std::move(audit), std::move(peer_sid), std::move(settings));
    if (!approvals.service)
        return next;
    proxy::GatewayApprovalContext context;
    context.approvals = std::move(approvals.service);
    context.in_call_budget = approvals.in_call_budget;
    // An empty caller compares unequal to cli, so a program that was not recognised gets the
    // approval context without a notifier.
    if (caller == remote::RemoteCaller::cli && approvals.approval_pending)
        context.notifier = [notify = std::move(approvals.approval_pending)](std::string label, std::string) {
            notify(std::move(label));
        };
    next->with_approval_context(std::move(context));
    return next;
}

proxy::GatewaySettings gateway_settings(std::shared_ptr<const protocols::ProtocolEnv> env) {
    proxy::GatewaySettings settings;
    settings.env = std::move(env);
    // The gateway's vault reads leave its connections' threads for the helper's lane.
    settings.blocking = async::installed_lane_step();
    return settings;
}

// The old gateway's settings are read after its shutdown, so the caller must keep `current` alive
// until this returns.
std::shared_ptr<proxy::Gateway> replace_session_gateway(proxy::Gateway& current, GatewayReplacement with) {
    proxy::shutdown_gateway(current);
    proxy::ApprovalPendingNotifier notifier;
    if (with.caller == remote::RemoteCaller::cli)
        notifier = approval_pending_notifier(std::move(with.notices));
    return registered_session_gateway(std::move(with.cell), std::move(with.vault), std::move(with.peer_sid),
                                      with.caller,
                                      SessionApprovals{std::move(with.approvals), std::move(notifier), with.in_call_budget},
                                      current.settings());
}

}  // namespace ct::helper
