/*
 * Turns a gateway forward into parameters, hashes them into a key and uses that key to find or
 * start an approval. A request first drops expired entries, then either looks up the known
 * approval without waiting or routes a new operation through the engine and remembers the approval
 * id it returns. Waiting is a separate call that goes by approval id and needs no key. Both paths
 * convert the engine's result to JSON, forget the entry once the result is no longer pending, and
 * strip a bare authorisation before answering. The pending table is the shared state, and it is
 * touched only with the table lock held.
 */
#include "ct-remote/approvals/gateway_approval.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-proxy/gateway_approval_replies.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/approvals/road.hpp"
#include "ct-remote/state/approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::text;
using ct::proxy::ApprovalAnswer;

namespace {

constexpr std::size_t kGatewayKeyLimit = 1048576;
// The forward is staged under this descriptor: once approved, its execution only confirms
// that the request may go out, and the gateway sends it, so it is sent once.
constexpr std::string_view kForwardDescriptor = "gatewayForward";
// A budget that bounds every in-call wait to nothing: the gateway does its own waiting
// through wait_gateway_approval, and its first ask must answer at once.
constexpr std::uint64_t kAtOnceBudgetS = 10;

#if CT_TEST_HOOKS
std::atomic<std::size_t> gateway_limit_for_tests{0};
#endif

std::size_t gateway_approval_limit() {
#if CT_TEST_HOOKS
    // Zero means no override, so the limit returned here is not zero as long as the constant is
    // not. request_gateway_approval relies on that when it subtracts one.
    if (const std::size_t limit = gateway_limit_for_tests.load(); limit != 0)
        return limit;
#endif
    return kGatewayApprovalLimit;
}

// A code of the engine as the gateway's error text.
Error as_text(const Error& error) {
    // The same text is set as code and as message, so a reader of either field sees it. An error
    // without a code falls back to its message.
    const std::string code = error.code.value_or(error.message);
    return Error::with_code(code, code);
}


}  // namespace

#if CT_TEST_HOOKS
void set_gateway_approval_limit_for_tests(std::size_t limit) { gateway_limit_for_tests.store(limit); }
#endif

Json gateway_approval_params(const ct::proxy::GatewayApprovalRequest& forward) {
    Json params = Json::object();
    params["type"] = text(forward.type);
    params["name"] = text(forward.name);
    params["method"] = text(forward.method);
    params["url"] = text(forward.url);
    Json headers = Json::object();
    for (const auto& [name, value] : forward.headers)
        headers[text(name)] = text(value);
    params["headers"] = std::move(headers);
    // The default text becomes part of the key, so a forward without a purpose and one that spells
    // out the default share an approval.
    params["purpose"] = text(forward.purpose.value_or(std::string(kGatewayDefaultPurpose)));
    if (!forward.body.empty()) {
        Json body = Json::object();
        // The hash makes the key depend on the body's content: a retry with one changed byte gets
        // another key and needs its own approval.
        body["sha256"] = text(ct::records::sha256_hex(forward.body));
        body["bytes"] = static_cast<std::uint64_t>(forward.body.size());
        params["body"] = std::move(body);
    }
    return params;
}

Result<std::string> gateway_approval_key(const Json& params) {
    // Works on a copy, so the caller's parameters keep these members. Only top-level ones are
    // dropped; a header named "nonce" still counts towards the key.
    Json keyed = params;
    if (keyed.is_object())
        for (const char* steering :
             {"approval_id", "nonce", "exp", "runtime_budget_s", "max_wait_ms", "wait_in_call_ms", "agent"})
            keyed.erase(steering);
    // Objects are sorted maps, so the compact text has its keys in ascending order.
    const ct::base::json::String written = ct::base::json::write_compact(keyed);
    if (written.size() > kGatewayKeyLimit)
        return ct::base::coded_error("payload_too_large");
    std::string bytes(kForwardDescriptor);
    bytes.push_back('\0');
    bytes.append(written.data(), written.size());
    return ct::records::sha256_hex(bytes);
}

Json authorize_gateway_result(Json result) {
    // {"status":"ok","result":{"http_forward_authorized":true}} becomes {"status":"ok"}. With the
    // string "true" instead of the boolean, or any other status, the result stays whole.
    if (ct::base::json::text_member(result, "status") != std::optional<std::string_view>("ok"))
        return result;
    const Json* inner = ct::base::json::find_member(result, "result");
    if (!inner || !inner->is_object())
        return result;
    const Json* authorized = ct::base::json::find_member(*inner, "http_forward_authorized");
    // The erase destroys what `inner` and `authorized` point to, so neither may be used after it.
    if (authorized && authorized->is_boolean() && authorized->get<bool>())
        result.erase("result");
    return result;
}

GatewayWaitBounds gateway_wait_bounds(std::chrono::milliseconds wait) {
    // A negative wait counts as zero. 2500 ms gives wait_ms 2500 and budget_s 12. The cap limits
    // the wait but not the budget: 700000 ms gives 600000 and 710.
    const std::int64_t count = std::max<std::int64_t>(wait.count(), 0);
    const auto seconds = static_cast<std::uint64_t>(count / 1000);
    const auto millis = static_cast<std::uint64_t>(count % 1000);
    GatewayWaitBounds bounds;
    // From the cap on in whole seconds the sum is not formed, so it cannot overflow.
    bounds.wait_ms = seconds >= kGatewayWaitCapMs / 1000 ? kGatewayWaitCapMs : seconds * 1000 + millis;
    // Whole seconds of a signed count stay far below the top of the unsigned range.
    bounds.budget_s = seconds + 10;
    return bounds;
}

GatewayApprovalTable::GatewayApprovalTable(std::shared_ptr<RemoteRuntime> runtime,
                                           std::shared_ptr<ApprovalEngine> engine, GatewaySessionIdentity session)
    : runtime_(std::move(runtime)), engine_(std::move(engine)), session_(std::move(session)) {}

// Takes no lock itself: request_gateway_approval calls it with the table lock held,
// wait_gateway_approval without it.
asio::awaitable<Result<ct::records::ToolResult>> GatewayApprovalTable::look(const std::string& approval_id,
                                                                            std::uint64_t wait_ms,
                                                                            std::uint64_t budget_s) {
    auto outcome = co_await engine_->wait_for_decision(runtime_, approval_id, wait_ms, budget_s,
                                                       RequesterKey{session_.caller.uid, session_.caller.agent_pid});
    if (!outcome)
        co_return as_text(outcome.error());
    co_return outcome;
}

asio::awaitable<ApprovalAnswer> GatewayApprovalTable::request_gateway_approval(
    const ct::proxy::GatewayApprovalRequest& forward) {
    if (!runtime_ || !engine_)
        co_return ct::base::coded_error("remote_unavailable");
    Json params = gateway_approval_params(forward);
    // Computed before the lock is taken, so an oversized request is refused without queuing behind
    // others.
    auto key = gateway_approval_key(params);
    if (!key)
        co_return as_text(key.error());

    co_await lock_.lock();
    ct::async::AsyncLockGuard held(lock_);
    // Read after the lock is obtained, since waiting for it may take long and an older time would
    // keep expired entries.
    const std::int64_t now = runtime_->now_unix_secs();
    // Expired entries go before the lookup and the limit test, so they neither answer a retry nor
    // take up room.
    std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires_at <= now; });

    if (const auto known = pending_.find(*key); known != pending_.end()) {
        auto outcome = co_await look(known->second.approval_id, 0, kAtOnceBudgetS);
        if (!outcome)
            co_return std::move(outcome).error();
        Json value = ct::records::tool_result_to_value(*outcome);
        // Once the approval is settled, its entry goes, and the next identical forward starts a
        // new approval. An error above leaves the entry in place for another retry.
        if (!ct::proxy::is_pending_status(value))
            pending_.erase(*key);
        co_return JsonBox(authorize_gateway_result(std::move(value)));
    }
    // Refuses when the table already holds the limit: with 128, a table of 127 entries takes one
    // more and a table of 128 does not. Known requests were answered above, so a full table does
    // not stop their retries.
    if (pending_.size() > gateway_approval_limit() - 1)
        co_return Error::with_code(std::string(kGatewayTableFull), std::string(kGatewayTableFull));
    co_return co_await route(std::move(params), std::move(*key), now);
}

// Must be called with the table lock held, because it writes `pending_` after suspending. `now` is
// the time at which expired entries were dropped.
asio::awaitable<ApprovalAnswer> GatewayApprovalTable::route(Json params, std::string key, std::int64_t now) {
    ct::ipc::ClientContext context = session_.context;
    // The gateway's forwards never take the owner's confirmation here: the owner is not
    // watching a gateway's child, so they count as away.
    auto prepared = co_await engine_->continue_frontend_operation("httpRequest", params, context, session_.caller,
                                                                  *runtime_, true);
    if (!prepared)
        co_return as_text(prepared.error());
    OperationRequest request = std::move(*prepared);
    request.owner_present = false;
    request.binding.label = std::string(kForwardDescriptor);

    auto routed = co_await engine_->pipeline_route_operation(std::move(request), runtime_, kAtOnceBudgetS);
    if (!routed) {
        const std::string reason = routed.error().code.value_or(routed.error().message);
        // The audit entry has an empty approval id because the failed route returned none. If the
        // entry cannot be written, that error replaces the original reason.
        auto written = co_await with_remote_state(*runtime_, [&](StateGuard& state) -> ct::base::Status {
            return audit_approval_rejection(state.store(), "approval_rejected", reason, "");
        });
        if (!written)
            co_return as_text(written.error());
        co_return ct::base::coded_error(reason);
    }
    Json value = ct::records::tool_result_to_value(*routed);
    // A result without an approval id leaves no entry, so there is nothing for a retry to find.
    if (const auto id = ct::base::json::text_member(value, "approval_id")) {
        const Json* expires = ct::base::json::find_member(value, "expires_at");
        // Without a usable expiry the entry gets `now`, so the next request drops it as expired.
        // Unsigned values above the signed maximum count as unusable, because the conversion would
        // not preserve them.
        std::int64_t expires_at = now;
        if (expires && expires->is_number_integer() &&
            (!expires->is_number_unsigned() ||
             expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            expires_at = expires->get<std::int64_t>();
        // `id` is a view into `value`, so it has to be copied here, before `value` is moved away
        // below.
        pending_.insert_or_assign(std::move(key), Pending{std::string(*id), expires_at});
    }
    co_return JsonBox(authorize_gateway_result(std::move(value)));
}

asio::awaitable<ApprovalAnswer> GatewayApprovalTable::wait_gateway_approval(std::string approval_id,
                                                                            std::chrono::milliseconds wait) {
    if (!runtime_ || !engine_)
        co_return ct::base::coded_error("remote_unavailable");
    const GatewayWaitBounds bounds = gateway_wait_bounds(wait);
    // Runs without the lock, so a wait of up to 600000 ms does not hold up new requests.
    auto outcome = co_await look(approval_id, bounds.wait_ms, bounds.budget_s);
    if (!outcome)
        co_return std::move(outcome).error();
    Json value = ct::records::tool_result_to_value(*outcome);
    if (!ct::proxy::is_pending_status(value)) {
        co_await lock_.lock();
        ct::async::AsyncLockGuard held(lock_);
        // The key is not known here, so the entry is searched by id. It may have been dropped
        // during the wait, in which case nothing is erased.
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.approval_id == approval_id; });
    }
    co_return JsonBox(authorize_gateway_result(std::move(value)));
}

}  // namespace ct::remote
