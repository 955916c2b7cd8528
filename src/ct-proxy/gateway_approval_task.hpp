// The task that serves one approval-bound gateway request: it asks the approval service,
// waits for the decision inside the caller's call and then in the background, forwards the
// approved request, and delivers the final reply to the waiting caller or keeps it in the
// request's recovery entry for one retry. It outlives the HTTP call that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/json.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_approvals.hpp"
#include "ct-proxy/gateway_forward.hpp"
#include "ct-proxy/gateway_recovery.hpp"

namespace ct::proxy {

inline constexpr std::size_t kRetainedBodyLimit = 8 * 1024 * 1024;

// The one-shot channel from the approval task to the route that waits for its first reply.
class ReplyChannel {
  public:
    // Task side. Gives the reply to the route unless the route is gone; the channel is used
    // either way, and the reply stays with the caller when it was not delivered.
    bool send(GatewayReply& reply);
    // Closes the channel without a reply.
    void close();
    bool used() const;

    // Task side, after a send that was delivered: what became of the reply once the route's
    // client was written to. Nothing when it was written (or lost on the way); the reply
    // itself, whole, when the client could not be written to, so that it can be kept.
    boost::asio::awaitable<std::optional<GatewayReply>> delivery();

    // Route side: the reply, or nothing when the channel closed without one.
    boost::asio::awaitable<std::optional<GatewayReply>> receive();
    // Route side: the hook that reports a received reply's delivery back to the task.
    static DeliveryHook delivery_hook(std::shared_ptr<ReplyChannel> channel);
    // The route is gone: nothing sent from now on is delivered.
    void abandon();

  private:
    void settle(std::optional<GatewayReply> unsent);

    mutable std::mutex mutex_;
    bool used_ = false;
    bool closed_ = false;
    bool receiver_gone_ = false;
    std::optional<GatewayReply> reply_;
    bool settled_ = false;
    std::optional<GatewayReply> unsent_;
    ChangeNotifier changes_;
};

// The clock and sleeper of a gateway's time rules (the system's when it has no environment).
const base::Clock& gateway_clock(const Gateway& gateway);
const base::Sleeper& gateway_sleeper(const Gateway& gateway);

struct ApprovalTaskInput {
    std::shared_ptr<RecoveryEntry> entry;
    std::shared_ptr<Gateway> gateway;
    GatewayApprovalRequest request;  // asked for again, unchanged, while the relay is offline
    GatewayApprovalContext context;
    std::optional<std::uint64_t> hint_s;  // the client time-out hint
    std::uint64_t epoch = 0;
    std::shared_ptr<ReplyChannel> reply;
    std::shared_ptr<TaskAbort> abort;
    ForwardRequest forward;  // holds the request's in-flight permit
};

// Phases 1 and 2: the final reply (the pending reply may have gone through the channel on the
// way).
boost::asio::awaitable<GatewayReply> await_gateway_approval(ApprovalTaskInput& in);

// The task's body: delivers or retains the final reply, or ends as revoked or aborted.
boost::asio::awaitable<void> run_approval_task(std::shared_ptr<ApprovalTaskInput> in);

// Reads a reply completely within 8 MiB; a longer or broken body becomes the 502
// corsanth_response_unavailable reply.
boost::asio::awaitable<RetainedResponse> retain_detached_response(GatewayReply reply);

// Stores the result's approval id (when valid) and expiry (its integer expires_at, else now +
// 600 s) in the entry and starts an expiry timer for it, which holds only weak references.
void record_approval_details(const std::shared_ptr<RecoveryEntry>& entry, const std::shared_ptr<Gateway>& gateway,
                             const base::json::Json& result, const boost::asio::any_io_executor& executor);

// Starts the timer that cancels and removes the entry at `expires_at`, or re-arms for a
// changed expiry.
void start_expiry_timer(const std::shared_ptr<RecoveryEntry>& entry, const std::shared_ptr<Gateway>& gateway,
                        std::int64_t expires_at, const boost::asio::any_io_executor& executor);

}  // namespace ct::proxy
