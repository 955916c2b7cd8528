#include "ct-helper/live_session.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;

LiveSession::LiveSession(std::string session_id, std::shared_ptr<remote::RemoteRuntime> runtime,
                         std::shared_ptr<remote::LiveSessionRegistry> registry, remote::RemoteCallerInfo caller,
                         ipc::ClientContext context, std::shared_ptr<remote::SessionHandle> handle)
    : session_id_(std::move(session_id)),
      runtime_(std::move(runtime)),
      registry_(std::move(registry)),
      caller_(caller),
      context_(std::move(context)),
      handle_(std::move(handle)) {}

LiveSession::~LiveSession() {
    // Without this, ended sessions would leave the table only when a look-up finds their
    // process gone, and a day of short sessions could fill it.
    if (registry_ && handle_)
        registry_->end_live_session(session_id_, handle_.get());
}

asio::awaitable<proxy::ApprovalAnswer> LiveSession::request_approval(const proxy::GatewayApprovalRequest&) {
    co_return Error::with_code("remote_unavailable", "remote_unavailable");
}

asio::awaitable<proxy::ApprovalAnswer> LiveSession::wait_approval(const std::string&, std::chrono::milliseconds) {
    co_return Error::with_code("remote_unavailable", "remote_unavailable");
}

std::shared_ptr<LiveSession> new_live_session(std::shared_ptr<remote::RemoteRuntime> runtime,
                                              std::shared_ptr<remote::LiveSessionRegistry> registry,
                                              std::string session_id, const remote::RemoteCallerInfo& caller,
                                              ipc::ClientContext context,
                                              std::shared_ptr<remote::SessionHandle> handle) {
    return std::make_shared<LiveSession>(std::move(session_id), std::move(runtime), std::move(registry), caller,
                                         std::move(context), std::move(handle));
}

}  // namespace ct::helper
