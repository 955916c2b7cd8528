// The engine and the production operations a running helper installs with its remote
// runtime: front-end operations built from the live sessions, routed by the approval
// pipeline and waited for by the approval wait; the owner's confirmation at this computer and
// the run of an approved operation inside its session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-remote/runtime/helper_production.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

class RuntimeEngine final : public ApprovalEngine {
  public:
    explicit RuntimeEngine(std::shared_ptr<LiveSessionRegistry> sessions) : sessions_(std::move(sessions)) {}

    // The operation of the caller's session (its context's `session`), owned by the caller.
    boost::asio::awaitable<ct::base::Result<OperationRequest>> continue_frontend_operation(
        std::string_view op, const ct::base::json::Json& params, const ct::ipc::ClientContext& context,
        const RemoteCallerInfo& caller, RemoteRuntime& runtime, bool owner_away) override;
    boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> pipeline_route_operation(
        OperationRequest request, std::shared_ptr<RemoteRuntime> runtime, std::uint64_t budget_s) override;
    // The requester's `high` and `low` are the agent's uid and pid.
    boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> wait_for_decision(
        std::shared_ptr<RemoteRuntime> runtime, std::string approval_id, std::uint64_t in_call_ms,
        std::uint64_t budget_s, RequesterKey requester) override;

  private:
    std::shared_ptr<LiveSessionRegistry> sessions_;
};

// The helper's production object with both operations filled: confirm_locally over its own
// dialogs and sessions at `clock`'s time, execute_approved_operation over its sessions.
std::shared_ptr<HelperProduction> make_helper_production(std::shared_ptr<ProcessInspector> inspector,
                                                         std::shared_ptr<const RemoteClock> clock,
                                                         std::function<std::int64_t()> monotonic_millis = {});

}  // namespace ct::remote
