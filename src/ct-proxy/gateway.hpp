// The credential gateway manager of one session: what its listener, connections and requests
// share (the vault handle, the audit hook, the approval context, the recovery list of
// approval-bound requests, the gateway tokens, the two admission limits, the revocation epoch,
// the closed flag, the port)
// and its life cycle. It is created with no listener and no gateway token; the first opened
// gateway starts the listener; a session shuts it down when it ends, however many times that
// is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/sid.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-async/connection_semaphore.hpp"
#include "ct-platform/refusal_audit.hpp"
#include "ct-proxy/gateway_approvals.hpp"
#include "ct-proxy/os/awaiting_heads.hpp"

namespace ct::vault {
struct Vault;
}

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::proxy {

// Receives one gateway audit record (a JSON object) to append to the audit log.
using GatewayAuditHook = std::function<void(base::json::Json record)>;

// Told the approver's label of a gateway request that waits for the owner's approval. Called
// from the request's task; it must not wait.
using ApprovalPendingNotifier = std::function<void(std::string label)>;

struct RecoveryList;

inline constexpr std::size_t kGatewayRequestsInFlight = 16;
inline constexpr std::size_t kGatewayConnections = 64;
// Of those, the connections that have not yet sent a complete request head.
inline constexpr std::size_t kGatewayAwaitingHeads = 16;

// What a gateway's requests need from the helper: the session's protocol environment (the
// HTTPS client settings of the upstream requests and the token engine), where vault reads run,
// and the time limits, which tests shorten.
struct GatewaySettings {
    std::shared_ptr<const protocols::ProtocolEnv> env;  // none: nothing can be forwarded
    async::BlockingStep blocking;                       // none: vault reads run in place
    std::chrono::milliseconds request_limit{600'000};   // a request, and the upstream exchange
    std::chrono::milliseconds first_bytes_limit{5'000};  // a new connection's first bytes
    std::chrono::milliseconds head_limit{60'000};       // an HTTP/1.1 request head, an idle connection
    std::uint64_t response_limit = 50ull * 1024 * 1024;  // upstream body bytes before the reply breaks off
    std::size_t refusals_per_second = platform::RefusalAudit::kPerSecond;  // audited one by one; the rest summed
};

// What a gateway token is bound to.
struct TokenEntry {
    std::string type;
    std::string name;
    std::optional<std::string> purpose;
};

// The failure of one gateway request: the code goes only to the audit record, the client sees
// the status and the message.
struct GatewayError {
    std::string code;
    std::uint16_t status = 500;
    std::string message;
};

// A cell whose every change wakes each waiter, which then reads the latest value.
class ChangeNotifier {
  public:
    std::uint64_t on_change(std::function<void()> wake);
    void forget(std::uint64_t waiter);
    void notify();

  private:
    std::mutex mutex_;
    std::uint64_t next_waiter_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

// Completes once `done()` holds, testing it at once and after every change of `notifier`.
boost::asio::awaitable<void> wait_until(ChangeNotifier& notifier, std::function<bool()> done);

struct GatewayListenerCell;
class UpstreamSharing;

class Gateway : public std::enable_shared_from_this<Gateway> {
  public:
    Gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit, std::optional<base::SidBytes> owner_sid,
            GatewaySettings settings);
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    ~Gateway();

    bool closed() const noexcept { return closed_.load(); }
    const std::optional<base::SidBytes>& owner_sid() const noexcept { return owner_sid_; }
    const std::shared_ptr<vault::Vault>& vault() const noexcept { return vault_; }
    const GatewaySettings& settings() const noexcept { return settings_; }
    // What the upstream requests share; null without a protocol environment.
    UpstreamSharing* upstream_sharing() const noexcept { return upstream_sharing_.get(); }

    // A copy of the approval context, taken under its lock; none: nothing is approval-bound.
    std::optional<GatewayApprovalContext> approval_context() const;
    // Installs (or with none, removes) the approval context; the previous one is released.
    void with_approval_context(std::optional<GatewayApprovalContext> context);
    // Whether an approval context with a service is installed: requests then need approval.
    bool has_approvals() const;

    // The recovery list of approval-bound requests, one for all gateway tokens.
    const std::shared_ptr<RecoveryList>& recovery() const noexcept { return recovery_; }

    // Passes one audit record to the audit hook.
    void audit(base::json::Json record) const;
    // The record of a refusal made before any token was known: beyond a few a second they
    // reach the hook as one summary per second (a timer on `executor` writes it).
    void audit_refusal(const boost::asio::any_io_executor& executor, base::json::Json record) const;

    // The listener's port; 0 until it is bound.
    std::uint16_t port() const;
    // Stores the bound port, before the accept loop starts.
    void set_port(std::uint16_t port);

    // The current revocation epoch (under its reader lock).
    std::uint64_t epoch() const;

    async::ConnectionSemaphore& in_flight() noexcept { return *in_flight_; }
    async::ConnectionSemaphore& connections() noexcept { return *connections_; }
    AwaitingHeads& awaiting_heads() noexcept { return *awaiting_heads_; }
    ChangeNotifier& epoch_changes() noexcept { return epoch_changes_; }
    ChangeNotifier& shutdown_changes() noexcept { return shutdown_changes_; }
    bool shutdown_signalled() const noexcept { return shutdown_signal_.load(); }

#ifdef CT_TEST_HOOKS
    // Test builds only: replaces the system random generator of token minting.
    std::function<base::Status(std::span<std::uint8_t>)> random_source;
#endif

  private:
    friend void revoke_gateway_tokens(Gateway& gateway);
    friend void shutdown_gateway(Gateway& gateway);
    friend boost::asio::awaitable<base::Result<std::pair<std::string, std::string>>> open_gateway(
        const std::shared_ptr<Gateway>& gateway, const std::string& type, const std::string& name,
        const std::optional<std::string>& purpose);
    friend base::Result<std::pair<std::string, std::string>> bind_gateway_token(
        Gateway& g, const std::string& type, const std::string& name, const std::optional<std::string>& purpose);
    friend std::optional<std::pair<TokenEntry, std::uint64_t>> resolve_gateway_token(const Gateway& gateway,
                                                                                     std::string_view token);
    friend boost::asio::awaitable<bool> is_gateway_host_bound(const Gateway& gateway, std::string_view type,
                                                              std::string_view name, std::string_view host);
    friend boost::asio::awaitable<void> wait_for_gateway_listener(const Gateway& gateway);

    std::shared_ptr<vault::Vault> vault_;
    GatewayAuditHook audit_;
    std::shared_ptr<platform::RefusalAudit> refusals_;
    std::optional<base::SidBytes> owner_sid_;
    GatewaySettings settings_;
    std::unique_ptr<UpstreamSharing> upstream_sharing_;
    std::atomic<bool> closed_{false};

    mutable std::mutex context_mutex_;
    std::optional<GatewayApprovalContext> context_;
    std::shared_ptr<RecoveryList> recovery_;

    std::shared_ptr<async::ConnectionSemaphore> in_flight_;
    std::shared_ptr<async::ConnectionSemaphore> connections_;
    std::shared_ptr<AwaitingHeads> awaiting_heads_;

    // Lock order: the token table, then the epoch's lock.
    mutable std::mutex tokens_mutex_;
    std::map<std::string, TokenEntry> tokens_;

    mutable std::shared_mutex epoch_mutex_;
    std::uint64_t epoch_ = 0;
    ChangeNotifier epoch_changes_;

    mutable std::mutex port_mutex_;
    std::uint16_t port_ = 0;

    std::atomic<bool> shutdown_signal_{false};
    ChangeNotifier shutdown_changes_;

    // The listener, started once by the first successful open.
    async::AsyncLock listener_lock_;
    std::shared_ptr<GatewayListenerCell> listener_;
};

// The runtime's own executor when `executor` is a strand of it, so that the gateway's tasks
// do not share the strand of whoever started them.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& executor);

// A new, open gateway manager for a session's vault handle; `audit` receives each of its
// audit records, `owner_sid` (the session user's SID, when known) limits who may connect.
std::shared_ptr<Gateway> new_gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit,
                                     std::optional<base::SidBytes> owner_sid, GatewaySettings settings = {});

// Binds the token of the credential `type`/`name` (minting one unless it has one; the first
// purpose stays) and starts the listener on 127.0.0.1 unless it runs. Gives (token, base URL).
boost::asio::awaitable<base::Result<std::pair<std::string, std::string>>> open_gateway(
    const std::shared_ptr<Gateway>& gateway, const std::string& type, const std::string& name,
    const std::optional<std::string>& purpose);

// The entry of a known token and the revocation epoch read with it, or nothing.
std::optional<std::pair<TokenEntry, std::uint64_t>> resolve_gateway_token(const Gateway& gateway,
                                                                          std::string_view token);

// Whether the epoch has moved on from `epoch`.
bool token_revoked_since(const Gateway& gateway, std::uint64_t epoch);

// Completes as soon as the epoch differs from `epoch`.
boost::asio::awaitable<void> wait_for_revocation(Gateway& gateway, std::uint64_t epoch);

// Forgets every gateway token of this gateway and moves the epoch, so every running request
// ends as revoked; empties the recovery list and cancels each of its entries.
void revoke_gateway_tokens(Gateway& gateway);

// Closes the gateway for good: marks it closed, revokes its tokens and stops its listener.
// Safe to call any number of times.
void shutdown_gateway(Gateway& gateway);

// Completes once the gateway's listener task has ended; at once when none was started.
boost::asio::awaitable<void> wait_for_gateway_listener(const Gateway& gateway);

// Whether an open gateway of this manager serves the credential `type`/`name` and its
// configuration admits `host`: the session proxy may then be given a certificate for it. The
// vault read runs through the gateway's blocking step (a caller cancelled before it began
// gets false). The texts are borrowed until it completes.
boost::asio::awaitable<bool> is_gateway_host_bound(const Gateway& gateway, std::string_view type,
                                                   std::string_view name, std::string_view host);

// The gateway token a request carries in authorization, x-api-key, api-key or x-goog-api-key
// (first value of each, tried in that order; headers with lower-case names), or nothing.
std::optional<std::string> extract_gateway_token(std::span<const std::pair<std::string, std::string>> headers);

// Whether a header value holds only visible ASCII characters (0x20 to 0x7E) and tabs.
bool is_visible_header_value(std::string_view value);

// The JSON body of every gateway error reply.
std::string gateway_error_body(std::string_view message);

GatewayError revoked_error();

}  // namespace ct::proxy
