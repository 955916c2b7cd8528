#include "ct-helper/live_session.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;

LiveSession::LiveSession(std::string session_id, std::shared_ptr<remote::RemoteRuntime> runtime,
                         std::shared_ptr<remote::LiveSessionRegistry> registry, remote::RemoteCallerInfo caller,
                         ipc::ClientContext context)
    : session_id_(std::move(session_id)),
      runtime_(std::move(runtime)),
      registry_(std::move(registry)),
      caller_(caller),
      context_(std::move(context)) {}

asio::awaitable<proxy::ApprovalAnswer> LiveSession::request_approval(const proxy::GatewayApprovalRequest&) {
    co_return Error::with_code("remote_unavailable", "remote_unavailable");
}

asio::awaitable<proxy::ApprovalAnswer> LiveSession::wait_approval(const std::string&, std::chrono::milliseconds) {
    co_return Error::with_code("remote_unavailable", "remote_unavailable");
}

std::shared_ptr<LiveSession> new_live_session(std::shared_ptr<remote::RemoteRuntime> runtime,
                                              std::shared_ptr<remote::LiveSessionRegistry> registry,
                                              std::string session_id, const remote::RemoteCallerInfo& caller,
                                              ipc::ClientContext context) {
    return std::make_shared<LiveSession>(std::move(session_id), std::move(runtime), std::move(registry), caller,
                                         std::move(context));
}

}  // namespace ct::helper
