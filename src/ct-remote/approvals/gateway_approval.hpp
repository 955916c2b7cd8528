// The approval service behind one registered session's gateway: a forwarded request becomes
// the local operation httpRequest, routed through the approval pipeline for that session, and
// the approval it starts is remembered under a key of the request, so that the gateway's
// retries of the same request reach the same approval instead of starting new ones. The
// table belongs to the session: another session's identical forward starts its own approval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/records.hpp"
#include "ct-proxy/gateway_approvals.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::string_view kGatewayDefaultPurpose = "Use the credential through the session gateway";
inline constexpr std::size_t kGatewayApprovalLimit = 128;
#if CT_TEST_HOOKS
// Every table holds `limit` forwards from now on (0: kGatewayApprovalLimit again). Each new
// approval's creation looks over every pending one, so filling the real table spends minutes in
// a sanitizer build; a test of what a full table does fills a small one.
void set_gateway_approval_limit_for_tests(std::size_t limit);
#endif
inline constexpr std::string_view kGatewayTableFull = "Too many gateway approval requests";
// Longest wait the gateway may ask for at once.
inline constexpr std::uint64_t kGatewayWaitCapMs = 600000;

// The approval parameters of a forward: credential, method, URL, headers, purpose (the default
// text when it has none) and, for a body that is not empty, its SHA-256 and length. The body
// itself is never part of them.
ct::base::json::Json gateway_approval_params(const ct::proxy::GatewayApprovalRequest& forward);

// The table key of those parameters: lowercase hex SHA-256 of "gatewayForward", a zero byte
// and their compact key-sorted JSON without the per-call steering members;
// "payload_too_large" when that JSON is over 1048576 bytes.
ct::base::Result<std::string> gateway_approval_key(const ct::base::json::Json& params);

// An approved result whose `result` only says the forward is authorised loses that member:
// the gateway sends the request itself. Every other result passes unchanged.
ct::base::json::Json authorize_gateway_result(ct::base::json::Json result);

// The requested wait in milliseconds (capped, also when the duration would overflow) and the
// runtime budget (whole seconds + 10) of one wait of `wait`.
struct GatewayWaitBounds {
    std::uint64_t wait_ms = 0;
    std::uint64_t budget_s = 0;
};
GatewayWaitBounds gateway_wait_bounds(std::chrono::milliseconds wait);

// Who asks: the session's context (its `session` text goes to the engine with every prepared
// operation) and its caller (whose uid and agent pid go with every wait).
struct GatewaySessionIdentity {
    ct::ipc::ClientContext context;
    RemoteCallerInfo caller;
};

class GatewayApprovalTable {
  public:
    // An engine or runtime that is null answers "remote_unavailable" to every call.
    GatewayApprovalTable(std::shared_ptr<RemoteRuntime> runtime, std::shared_ptr<ApprovalEngine> engine,
                         GatewaySessionIdentity session);
    GatewayApprovalTable(const GatewayApprovalTable&) = delete;
    GatewayApprovalTable& operator=(const GatewayApprovalTable&) = delete;

    // One request at a time, the table lock held across the pipeline run (and any approval
    // it starts), so two identical forwards cannot start two approvals. Errors are texts: a
    // code, or the sentence of a full table.
    boost::asio::awaitable<ct::proxy::ApprovalAnswer> request_gateway_approval(
        const ct::proxy::GatewayApprovalRequest& forward);
    // Waits without the table lock; takes it only to forget an approval no longer pending.
    boost::asio::awaitable<ct::proxy::ApprovalAnswer> wait_gateway_approval(std::string approval_id,
                                                                            std::chrono::milliseconds wait);

  private:
    struct Pending {
        std::string approval_id;
        std::int64_t expires_at = 0;  // UNIX seconds
    };
    boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> look(const std::string& approval_id,
                                                                           std::uint64_t wait_ms,
                                                                           std::uint64_t budget_s);
    boost::asio::awaitable<ct::proxy::ApprovalAnswer> route(ct::base::json::Json params, std::string key,
                                                            std::int64_t now);

    std::shared_ptr<RemoteRuntime> runtime_;
    std::shared_ptr<ApprovalEngine> engine_;
    GatewaySessionIdentity session_;
    ct::async::AsyncLock lock_;
    std::map<std::string, Pending> pending_;  // approval key → approval
};

}  // namespace ct::remote
