/*
 * Joins the agent's dialogs, the live-session table and two pluggable operations behind one
 * object. Session calls pass straight to HelperSessions, which does its own locking. Dialog calls
 * go through the RemoteUi pointer, which ui_mutex_ guards, and the pluggable operations run
 * whatever bodies the constructor received.
 */
#include "ct-remote/runtime/helper_production.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;

// The slots are set here and not changed by any method, so they are read without a lock.
HelperProduction::HelperProduction(std::shared_ptr<ProcessInspector> inspector, ProductionSlots slots,
                                   std::function<std::int64_t()> monotonic_millis)
    : sessions_(std::move(inspector), std::move(monotonic_millis)), slots_(std::move(slots)) {}

// std::mutex has no poisoned state, so the installation and the slot's readers never meet
// the "state_unavailable" of a poisoned slot.
Status HelperProduction::install_remote_ui(std::shared_ptr<RemoteUi> ui) {
    // Passing an empty pointer is how the agent is marked as gone: agent_connected then answers
    // false and open_remote_ui gives "remote_ui_unavailable".
    std::lock_guard lock(ui_mutex_);
    ui_ = std::move(ui);
    return {};
}

// The answer can be out of date as soon as the lock is released, so open_remote_ui tests the
// pointer again for itself.
bool HelperProduction::agent_connected() {
    std::lock_guard lock(ui_mutex_);
    return ui_ != nullptr;
}

asio::awaitable<Result<JsonBox>> HelperProduction::open_remote_ui(std::string kind, JsonBox payload) {
    std::shared_ptr<RemoteUi> ui;
    {
        // The pointer is copied under the lock and used after it. The mutex is therefore not held
        // across the co_await, and the copy keeps this RemoteUi alive if another is installed
        // while the send is running.
        std::lock_guard lock(ui_mutex_);
        ui = ui_;
    }
    if (!ui)
        co_return ct::base::coded_error("remote_ui_unavailable");
    co_return co_await ui->send(std::move(kind), std::move(payload));
}

asio::awaitable<Result<JsonBox>> HelperProduction::execute_approved_operation(JsonBox canonical,
                                                                             ExecutionBinding staged,
                                                                             std::string approval_id) {
    // Calling an empty std::function would throw, so a missing body is turned into an error code
    // first.
    if (!slots_.execute_approved_operation)
        co_return ct::base::coded_error("remote_unavailable");  // the staged bytes are wiped as they go
    co_return co_await slots_.execute_approved_operation(std::move(canonical), std::move(staged),
                                                         std::move(approval_id));
}

bool HelperProduction::session_alive(std::uint32_t uid, std::uint32_t pid, std::string_view exe_sha256) {
    return sessions_.session_alive(uid, pid, exe_sha256);
}

Status HelperProduction::clear_sessions() { return sessions_.clear_sessions(); }

asio::awaitable<Result<ct::core::ApprovalLevel>> HelperProduction::confirm_locally(std::string operation,
                                                                                  JsonBox request) {
    if (!slots_.confirm_locally)
        co_return ct::base::coded_error("remote_unavailable");
    co_return co_await slots_.confirm_locally(std::move(operation), std::move(request));
}

Status HelperProduction::register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                               std::uint64_t unlock_ttl_s, std::shared_ptr<SessionHandle> handle) {
    return sessions_.register_live_session(session, uid, agent_pid, unlock_ttl_s, std::move(handle));
}

Result<FoundSession> HelperProduction::find_live_session(std::string_view session_id) {
    return sessions_.find_live_session(session_id);
}

void HelperProduction::end_live_session(std::string_view session_id, const SessionHandle* handle) {
    sessions_.end_live_session(session_id, handle);
}

Status HelperProduction::add_session_alias(std::string_view earlier, std::string_view current) {
    return sessions_.add_session_alias(earlier, current);
}

// The order matters: aliases are judged by the sessions still in the table, so dropping them
// before the purge would keep those of sessions about to be removed.
void HelperProduction::sweep_sessions() {
    (void)sessions_.find_live_session("");  // the look-up's purge is all that is wanted here
    sessions_.drop_dangling_aliases();
}

}  // namespace ct::remote
