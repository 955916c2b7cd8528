// The credential gateway manager of one session: what its requests share (the vault handle,
// the audit hook, the hooks through which it reports approvals, the closed flag) and its life
// cycle. It is created with no listener and no gateway token; a session shuts it down when it
// ends, however many times that is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/sid.hpp"

namespace ct::vault {
struct Vault;
}

namespace ct::proxy {

// Receives one gateway audit record (a JSON object) to append to the audit log.
using GatewayAuditHook = std::function<void(base::json::Json record)>;

// Told the short label of a gateway request that waits for the owner's approval. Called from
// the request's task; it must not wait.
using ApprovalPendingNotifier = std::function<void(std::string label)>;

// The approval service through which the gateway asks for approval of a forwarded request
// and waits for the decision; the remote-approval runtime supplies it.
class GatewayApprovals;

struct GatewayHooks {
    ApprovalPendingNotifier approval_pending;  // empty: nobody is told
    std::shared_ptr<GatewayApprovals> approvals;
};

class Gateway {
  public:
    Gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit, std::optional<base::SidBytes> owner_sid);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway();

    bool closed() const noexcept { return closed_.load(); }
    const std::optional<base::SidBytes>& owner_sid() const noexcept { return owner_sid_; }
    const std::shared_ptr<vault::Vault>& vault() const noexcept { return vault_; }

    // A copy of the current hooks, taken under their lock.
    GatewayHooks hooks() const;
    // Installs new hooks; the previous ones are released.
    void replace_hooks(GatewayHooks hooks);

    // Passes one audit record to the audit hook.
    void audit(base::json::Json record) const;

  private:
    friend void shutdown_gateway(Gateway& gateway);

    std::shared_ptr<vault::Vault> vault_;
    GatewayAuditHook audit_;
    std::optional<base::SidBytes> owner_sid_;
    std::atomic<bool> closed_{false};

    mutable std::mutex hooks_mutex_;
    GatewayHooks hooks_;
};

// A new, open gateway manager for a session's vault handle; `audit` receives each of its
// audit records, `owner_sid` (the session user's SID, when known) limits who may connect.
std::shared_ptr<Gateway> new_gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit,
                                     std::optional<base::SidBytes> owner_sid);

// Forgets every gateway token of this gateway.
void revoke_gateway_tokens(Gateway& gateway);

// Closes the gateway for good: marks it closed, revokes its tokens and stops its listener.
// Safe to call any number of times.
void shutdown_gateway(Gateway& gateway);

// Completes once the gateway's listener task has ended; at once when none was started.
boost::asio::awaitable<void> wait_for_gateway_listener(const Gateway& gateway);

// Whether an open gateway of this manager serves the credential `type`/`name` and its
// configuration admits `host`: the session proxy may then be given a certificate for it.
bool is_gateway_host_bound(const Gateway& gateway, std::string_view type, std::string_view name, std::string_view host);

}  // namespace ct::proxy
