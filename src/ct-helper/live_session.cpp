/*
 * Represents one live session towards remote approval. Approval requests and waits are passed on
 * to a gateway approvals object set up with the session's identity, and destruction takes the
 * session out of the registry. Runtime, registry and handle are held through shared pointers, so
 * they stay alive as long as the session does.
 */
#include "ct-helper/live_session.hpp"

namespace ct::helper {

namespace asio = boost::asio;

namespace {

// The engine prepares each forward for the session by its `session` text.
ipc::ClientContext context_with_session_text(ipc::ClientContext context, const std::string& session_id) {
    // A session text that is already present wins; the id only fills a gap. The context is a
    // by-value copy, so the caller's own stays as it was.
    if (!context.session)
        context.session = session_id;
    return context;
}

}  // namespace

// The last initializer reads the members, not the parameters, because the parameters have been
// moved from by then. The members it uses must therefore stay declared before
// `gateway_approvals_`.
LiveSession::LiveSession(std::string session_id, std::shared_ptr<remote::RemoteRuntime> runtime,
                         std::shared_ptr<remote::LiveSessionRegistry> registry, remote::RemoteCallerInfo caller,
                         ipc::ClientContext context, std::shared_ptr<remote::SessionHandle> handle)
    : session_id_(std::move(session_id)),
      runtime_(std::move(runtime)),
      registry_(std::move(registry)),
      caller_(caller),
      context_(std::move(context)),
      handle_(std::move(handle)),
      gateway_approvals_(runtime_, remote::remote_engine_handle(),
                         remote::GatewaySessionIdentity{context_with_session_text(context_, session_id_), caller_}) {}

LiveSession::~LiveSession() {
    // Without this, ended sessions would leave the table only when a look-up finds their
    // process gone, and a day of short sessions could fill it.
    if (registry_ && handle_)
        registry_->end_live_session(session_id_, handle_.get());
}

// The coroutine holds `request` by reference, so both the request and this session must outlive
// the await.
asio::awaitable<proxy::ApprovalAnswer> LiveSession::request_approval(const proxy::GatewayApprovalRequest& request) {
    co_return co_await gateway_approvals_.request_gateway_approval(request);
}

// The id is also held by reference across the wait, whereas the time limit is copied.
asio::awaitable<proxy::ApprovalAnswer> LiveSession::wait_approval(const std::string& approval_id,
                                                                  std::chrono::milliseconds maximum) {
    co_return co_await gateway_approvals_.wait_gateway_approval(approval_id, maximum);
}

// Shared ownership means that the session leaves the registry when its last holder lets go, not at
// a fixed call.
std::shared_ptr<LiveSession> new_live_session(std::shared_ptr<remote::RemoteRuntime> runtime,
                                              std::shared_ptr<remote::LiveSessionRegistry> registry,
                                              std::string session_id, const remote::RemoteCallerInfo& caller,
                                              ipc::ClientContext context,
                                              std::shared_ptr<remote::SessionHandle> handle) {
    return std::make_shared<LiveSession>(std::move(session_id), std::move(runtime), std::move(registry), caller,
                                         std::move(context), std::move(handle));
}

}  // namespace ct::helper
