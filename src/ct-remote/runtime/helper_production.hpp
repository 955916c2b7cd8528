// The helper's production side effects, shared by the remote runtime and the local session
// host for the life of the process: the live-session table with its aliases, the agent's
// dialogs through the RemoteUi that start-up installs, and the two operations whose bodies
// the approval execution and the local confirmation bring (until then they answer
// "remote_unavailable").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-remote/runtime/live_sessions.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

using ExecuteApprovedOperation = std::function<boost::asio::awaitable<ct::base::Result<JsonBox>>(
    JsonBox canonical, ExecutionBinding staged, std::string approval_id)>;
using ConfirmLocally =
    std::function<boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>>(std::string operation,
                                                                                    JsonBox request)>;

// The bodies of the two filled-in operations; an empty one answers "remote_unavailable".
struct ProductionSlots {
    ExecuteApprovedOperation execute_approved_operation;
    ConfirmLocally confirm_locally;
};

class HelperProduction final : public ApprovalProduction, public LiveSessionRegistry {
  public:
    // Both tables empty and no RemoteUi. `monotonic_millis` as for HelperSessions.
    explicit HelperProduction(std::shared_ptr<ProcessInspector> inspector, ProductionSlots slots = {},
                              std::function<std::int64_t()> monotonic_millis = {});

    // Installs the agent's dialog interface, replacing any earlier one.
    ct::base::Status install_remote_ui(std::shared_ptr<RemoteUi> ui);

    bool agent_connected() override;
    boost::asio::awaitable<ct::base::Result<JsonBox>> open_remote_ui(std::string kind, JsonBox payload) override;
    boost::asio::awaitable<ct::base::Result<JsonBox>> execute_approved_operation(JsonBox canonical,
                                                                                ExecutionBinding staged,
                                                                                std::string approval_id) override;
    using ApprovalProduction::session_alive;
    bool session_alive(std::uint32_t uid, std::uint32_t pid, std::string_view exe_sha256) override;
    ct::base::Status clear_sessions() override;
    boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(std::string operation,
                                                                                     JsonBox request) override;

    ct::base::Status register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                           std::uint64_t unlock_ttl_s, std::shared_ptr<SessionHandle> handle) override;
    ct::base::Result<FoundSession> find_live_session(std::string_view session_id) override;
    void end_live_session(std::string_view session_id, const SessionHandle* handle) override;
    // An earlier session id of a live session leads to its current one (at most 128).
    ct::base::Status add_session_alias(std::string_view earlier, std::string_view current);
    // The periodic sweep: ended sessions purged (their vaults locked), then the aliases that
    // led to them dropped.
    void sweep_sessions();

  private:
    HelperSessions sessions_;
    ProductionSlots slots_;
    std::mutex ui_mutex_;
    std::shared_ptr<RemoteUi> ui_;
};

}  // namespace ct::remote
