// A local session registered with the remote engine: what the engine and the session's
// gateway know of it. It is also the gateway's approval service, with its own table of the
// approvals its forwards started; without an installed engine it answers every ask with
// "remote_unavailable", so that the gateway of a session under remote approval refuses
// approval-bound requests instead of forwarding them unapproved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ct-helper/admission.hpp"
#include "ct-remote/approvals/gateway_approval.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-ipc/records.hpp"
#include "ct-proxy/gateway_approvals.hpp"

namespace ct::helper {

class LiveSession final : public proxy::GatewayApprovals {
  public:
    LiveSession(std::string session_id, std::shared_ptr<remote::RemoteRuntime> runtime,
                std::shared_ptr<remote::LiveSessionRegistry> registry, remote::RemoteCallerInfo caller,
                ipc::ClientContext context, std::shared_ptr<remote::SessionHandle> handle = nullptr);
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;
    // The session has ended: its registration goes, its vault locked first.
    ~LiveSession() override;

    const std::string& session_id() const noexcept { return session_id_; }
    const std::shared_ptr<remote::RemoteRuntime>& runtime() const noexcept { return runtime_; }
    const std::shared_ptr<remote::LiveSessionRegistry>& registry() const noexcept { return registry_; }
    std::uint32_t uid() const noexcept { return caller_.uid; }
    std::uint32_t agent_pid() const noexcept { return caller_.agent_pid; }
    // The session's own bookkeeping in the engine, empty at first.
    std::map<std::string, std::string>& bookkeeping() noexcept { return bookkeeping_; }

    // A forward routed through the approval pipeline for this session, and the wait for its
    // decision (gateway_approval.hpp).
    boost::asio::awaitable<proxy::ApprovalAnswer> request_approval(const proxy::GatewayApprovalRequest& request) override;
    boost::asio::awaitable<proxy::ApprovalAnswer> wait_approval(const std::string& approval_id,
                                                                std::chrono::milliseconds maximum) override;

  private:
    std::string session_id_;
    std::shared_ptr<remote::RemoteRuntime> runtime_;
    std::shared_ptr<remote::LiveSessionRegistry> registry_;
    std::map<std::string, std::string> bookkeeping_;
    remote::RemoteCallerInfo caller_;
    ipc::ClientContext context_;
    std::shared_ptr<remote::SessionHandle> handle_;  // what it registered with
    remote::GatewayApprovalTable gateway_approvals_;
};

// The record of a session that has just registered (its context as registered).
std::shared_ptr<LiveSession> new_live_session(std::shared_ptr<remote::RemoteRuntime> runtime,
                                              std::shared_ptr<remote::LiveSessionRegistry> registry,
                                              std::string session_id, const remote::RemoteCallerInfo& caller,
                                              ipc::ClientContext context,
                                              std::shared_ptr<remote::SessionHandle> handle = nullptr);

}  // namespace ct::helper
