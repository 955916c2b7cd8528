// What a local session gives its gateway manager: the audit hooks that add the session's
// client to each gateway audit record, and the notice that tells a command-line client which
// of its gateway requests waits for the owner's approval.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/sid.hpp"
#include "ct-helper/admission.hpp"
#include "ct-ipc/records.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-proxy/gateway.hpp"

namespace ct::vault {
struct Vault;
}

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::async {
class TaskSet;
}

namespace ct::helper {

class SessionWriter;

// The session's client context behind its lock. The handshake fills it; the gateway's audit
// hooks only try the lock and never wait for it.
struct ClientContextCell {
    async::AsyncLock lock;
    ipc::ClientContext context;
};

// Writes {"op":"gateway.approval_pending","params":{"label":label}} as one line of the session.
boost::asio::awaitable<void> notify_gateway_approval_pending(std::shared_ptr<SessionWriter> writer, std::string label);


// The audit hook of the gateway made when the session starts: adds "session" (null when the
// context has none) and "client" when the context cell is free at that moment, then appends
// the record to the vault's audit log. Failures are ignored.
proxy::GatewayAuditHook gateway_audit_with_session(std::shared_ptr<ClientContextCell> cell,
                                                   std::shared_ptr<vault::Vault> vault);

// The same for a gateway made after the handshake, adding only "client".
proxy::GatewayAuditHook gateway_audit_with_client(std::shared_ptr<ClientContextCell> cell,
                                                  std::shared_ptr<vault::Vault> vault);

// Starts the session's gateway notices as tasks of their own. The writer only borrows the
// session's socket, so the session closes the gate before the socket goes: closing refuses
// every later notice and cancels and waits for those still running.
class GatewayNoticeGate {
  public:
    GatewayNoticeGate(std::shared_ptr<SessionWriter> writer, boost::asio::any_io_executor executor);
    ~GatewayNoticeGate();
    GatewayNoticeGate(const GatewayNoticeGate&) = delete;
    GatewayNoticeGate& operator=(const GatewayNoticeGate&) = delete;

    // Starts notify_gateway_approval_pending unless the gate is closed; never waits.
    void start(std::string label);
    boost::asio::awaitable<void> close();

  private:
    std::mutex mutex_;
    bool open_ = true;
    std::shared_ptr<SessionWriter> writer_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<async::TaskSet> tasks_;
};

// The approval-pending hook of a command-line session's gateway: it copies the label and
// starts, without waiting, the notice through the gate.
proxy::ApprovalPendingNotifier approval_pending_notifier(std::shared_ptr<GatewayNoticeGate> gate);

// What a registered session's gateway is given for its approvals.
struct SessionApprovals {
    std::shared_ptr<proxy::GatewayApprovals> service;
    // The approval-pending notice; used only for a command-line caller, which is told the
    // approver's label (the approval id is not shown to it).
    proxy::ApprovalPendingNotifier approval_pending;
    std::chrono::seconds in_call_budget{600};
};

// The gateway a session takes once it is registered with remote approval: audited with the
// client alone, with an approval context over the service (none without a service), and the
// notice for a command-line caller only.
std::shared_ptr<proxy::Gateway> registered_session_gateway(std::shared_ptr<ClientContextCell> cell,
                                                           std::shared_ptr<vault::Vault> vault,
                                                           std::optional<base::SidBytes> peer_sid,
                                                           std::optional<remote::RemoteCaller> caller,
                                                           SessionApprovals approvals,
                                                           proxy::GatewaySettings settings = {});

// The settings of a session's gateway: the session's protocol environment (none in sessions
// that send nothing upstream) and the standard time limits.
proxy::GatewaySettings gateway_settings(std::shared_ptr<const protocols::ProtocolEnv> env);

// What a session's gateway is replaced with once the session is registered with remote
// approval.
struct GatewayReplacement {
    std::shared_ptr<ClientContextCell> cell;
    std::shared_ptr<vault::Vault> vault;
    std::optional<base::SidBytes> peer_sid;
    std::optional<remote::RemoteCaller> caller;  // none: not one of the installed programs
    std::shared_ptr<GatewayNoticeGate> notices;
    std::shared_ptr<proxy::GatewayApprovals> approvals;
    std::chrono::seconds in_call_budget{600};
};

// Shuts `current` down and gives its successor: audited with the client alone, with the
// approval service, and for a command-line caller the approval notices through the gate.
std::shared_ptr<proxy::Gateway> replace_session_gateway(proxy::Gateway& current, GatewayReplacement with);

}  // namespace ct::helper
