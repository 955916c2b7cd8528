#include "ct-mcp/helper_requests.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/json.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/held_requests.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/unlock.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::json::find_member;
using ct::base::json::text;
using ct::base::json::text_member;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

asio::awaitable<void> wait_for(steady_clock::duration timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A duration with `extra` added, kept from overflowing.
steady_clock::duration plus(steady_clock::duration base, steady_clock::duration extra) {
    return base > steady_clock::duration::max() - extra ? steady_clock::duration::max() : base + extra;
}

// The params of a gated operation as the helper's approval engine needs them.
Json with_approval_keys(const Session& session, const std::string& op, const Json& params,
                        const ToolCallContext* call, steady_clock::duration call_budget) {
    Json request = params;
    if (auto approval_id = call_approval_id(call))
        request["approval_id"] = std::move(**approval_id);
    Json agent = Json::object();
    agent["pid"] = agent_process_id();
    {
        std::lock_guard lock(session.shared->client_info_mutex);
        const auto name = text_member(*session.shared->client_info, "name");
        agent["runtime"] = name ? Json(text(*name)) : Json();
    }
    request["agent"] = std::move(agent);
    request["runtime_budget_s"] = runtime_budget_seconds(session);
    const steady_clock::duration in_call = std::min<steady_clock::duration>(in_call_wait(session), call_budget);
    request["wait_in_call_ms"] = whole_milliseconds(in_call);
    if (auto frontend = call_frontend_continuation(call, op, params))
        request["frontend"] = std::move(**frontend);
    return request;
}

bool has_status(const Json& value, std::string_view status) {
    return text_member(value, "status") == std::optional<std::string_view>(status);
}

// Whether a pending answer is worth waiting for in the call: the approver can be reached.
bool approver_reachable(const Json& reply) {
    if (text_member(reply, "relay") == std::optional<std::string_view>("offline"))
        return false;
    const Json* approver = find_member(reply, "approver");
    const Json* online = approver ? find_member(*approver, "online") : nullptr;
    return !(online != nullptr && online->is_boolean() && !online->get<bool>());
}

// Lowers `budget` to `value` seconds when that is smaller.
void lower_to(seconds& budget, std::uint64_t value) {
    if (value < static_cast<std::uint64_t>(budget.count()))
        budget = seconds(static_cast<seconds::rep>(value));
}

}  // namespace

bool is_approval_gated(std::string_view op) {
    return std::find(kApprovalGatedOps.begin(), kApprovalGatedOps.end(), op) != kApprovalGatedOps.end();
}

std::uint64_t runtime_budget_seconds(const Session& session) {
    const auto budget = static_cast<std::uint64_t>(std::max<seconds::rep>(client_runtime_budget(session).count(), 0));
    return budget > std::numeric_limits<std::uint64_t>::max() - 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : budget + 10;
}

std::uint32_t agent_process_id() {
    const auto parent = parent_process_id(static_cast<std::uint32_t>(::getpid()));
    return parent ? *parent : 0;
}

std::uint64_t whole_milliseconds(steady_clock::duration duration) {
    if (duration <= steady_clock::duration::zero())
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

asio::awaitable<Outcome> send_with_timeout(const std::shared_ptr<Session>& session, const std::string& op,
                                           const Json& params, steady_clock::duration timeout) {
    co_return reply_as_value(co_await send_with_timeout_as(session, op, params, timeout, ResultForm::value));
}

asio::awaitable<ReplyOutcome> send_with_timeout_as(const std::shared_ptr<Session>& session, const std::string& op,
                                                   const Json& params, steady_clock::duration timeout,
                                                   ResultForm form) {
    auto sending = send_request_as(session, op, params, form);
    auto waiting = wait_for(timeout);
    auto first = co_await (std::move(sending) || std::move(waiting));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return Error::other(ct::i18n::pick_text("helper 响应超时", "Helper response timed out"));
}

asio::awaitable<Outcome> remote_query(const std::shared_ptr<Session>& session, const std::string& op,
                                      const Json& params, steady_clock::duration timeout) {
    bool ready = false;
    {
        std::lock_guard lock(session->connection_mutex);
        ready = session->connection.ready;
    }
    if (ready) {
        auto sent = co_await send_with_timeout(session, op, params, timeout);
        co_return sent;
    }
    auto querying = one_shot_request(session->endpoint, op, params, session->clock());
    auto waiting = wait_for(timeout);
    auto first = co_await (std::move(querying) || std::move(waiting));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return Error::other("Remote helper query timed out");
}

asio::awaitable<Outcome> request_with_approval(const std::shared_ptr<Session>& session, const std::string& op,
                                               const Json& params, const std::string& purpose,
                                               const std::optional<ct::ipc::CredentialHint>& hint,
                                               ToolCallContext* call) {
    co_return reply_as_value(co_await request_with_approval_as(session, op, params, purpose, hint, call, ResultForm::value));
}

asio::awaitable<ReplyOutcome> request_with_approval_as(const std::shared_ptr<Session>& session, const std::string& op,
                                                       const Json& params, const std::string& purpose,
                                                       const std::optional<ct::ipc::CredentialHint>& hint,
                                                       ToolCallContext* call, ResultForm form) {
    if (auto replayed = take_replay_result(call, op, params))
        co_return std::move(*replayed);
    auto unlocked = co_await ensure_unlocked(session, purpose, hint, call);
    if (!unlocked)
        co_return std::move(unlocked).error();
    co_await refresh_approval_budgets(session, call);
    const SessionClock& clock = session->clock();
    const steady_clock::duration call_budget = cap_to_call(client_runtime_budget(*session), call, clock);

    const Json given = params.is_object() ? params : Json::object();
    const Json request = is_approval_gated(op) ? with_approval_keys(*session, op, given, call, call_budget) : given;
    // A use whose call stops waiting stays in flight for the same call made again.
    ReplyOutcome reply = Error::other(text_cannot_write());
    if (is_approval_gated(op)) {
        // Passed as a named object of the parameter's own type: with GCC 12, a converted
        // temporary bound to a coroutine's by-value parameter was released twice.
        const std::shared_ptr<layer::Cancellation> caller = call != nullptr ? call->cancellation : nullptr;
        reply = co_await send_joinable(session, op, request, plus(call_budget, kSendMargin), form,
                                       approval_lifetime(*session), caller);
    } else {
        reply = co_await send_with_timeout_as(session, op, request, plus(call_budget, kSendMargin), form);
    }

    if (!reply) {
        const std::string& message = reply.error().message;
        if (!message.starts_with(kGrantRequiredPrefix))
            co_return reply;
        const std::string_view wanted = ct::base::trim_white_space(std::string_view(message).substr(kGrantRequiredPrefix.size()));
        const std::size_t slash = wanted.find('/');
        if (slash == std::string_view::npos)
            co_return reply;
        const std::string type(wanted.substr(0, slash));
        const std::string name(wanted.substr(slash + 1));
        const std::optional<std::string> operation(op);
        const std::optional<JsonBox> grant_request(JsonBox{request});
        auto granted = co_await request_grant(session, type, name, purpose, operation, grant_request, call);
        if (!granted)
            co_return std::move(granted).error();
        if (is_approval_status(**granted)) {
            reply = value_as_reply(std::move(granted));
        } else {
            const steady_clock::duration again = cap_to_call(call_budget, call, clock);
            reply = co_await send_with_timeout_as(session, op, request, again, form);
            if (!reply)
                co_return reply;
        }
    }

    // An array result is no approval status: nothing below applies to it.
    if (std::holds_alternative<ResultText>(*reply))
        co_return reply;
    Json value = std::move(*std::get<JsonBox>(*reply));
    const auto status = text_member(value, "status");
    if (status && is_pending_status(*status)) {
        remember_pending_call(call, value, op, given);
        const auto approval_id = text_member(value, "approval_id");
        if (approver_reachable(value) && approval_id) {
            const steady_clock::duration wait = cap_to_call(in_call_wait(*session), call, clock);
            if (wait > steady_clock::duration::zero()) {
                const std::string id(*approval_id);
                auto waited = co_await wait_for_approval_in_call(session, id, wait);
                if (!waited)
                    co_return std::move(waited).error();
                value = std::move(**waited);
            }
        }
    }
    if (has_status(value, "still_pending"))
        value["status"] = text("approval_pending");
    if (is_approval_status(value)) {
        if (has_status(value, "ok")) {
            forget_pending_call(call);
            const Json* result = find_member(value, "result");
            co_return JsonBox(result ? *result : Json());
        }
        if (has_status(value, "approval_pending"))
            remember_pending_call(call, value, op, given);
        else
            forget_pending_call(call);
    }
    co_return JsonBox(std::move(value));
}

asio::awaitable<Outcome> request_grant(const std::shared_ptr<Session>& session, const std::string& type,
                                       const std::string& name, const std::string& purpose,
                                       const std::optional<std::string>& operation,
                                       const std::optional<JsonBox>& request, const ToolCallContext* call) {
    co_await session->grant_lock.lock();
    async::AsyncLockGuard holding(session->grant_lock);
    Json params = Json::object();
    params["type"] = text(type);
    params["name"] = text(name);
    params["purpose"] = text(purpose);
    if (operation)
        params["operation"] = text(*operation);
    if (request)
        params["request"] = **request;
    const steady_clock::duration bound = cap_to_call(in_call_wait(*session), call, session->clock());
    const std::string op = "grant";
    auto reply = co_await send_with_timeout(session, op, params, bound);
    co_return reply;
}

asio::awaitable<void> refresh_approval_budgets(const std::shared_ptr<Session>& session, const ToolCallContext* call) {
    SessionShared& shared = *session->shared;
    if (shared.budgets_refreshed.exchange(true))
        co_return;
    const Json params = Json::object();
    const std::string op = "remote.status";
    const steady_clock::duration bound = cap_to_call(kStatusQueryTimeout, call, session->clock());
    auto reply = co_await remote_query(session, op, params, bound);
    if (!reply) {
        shared.budgets_refreshed = false;
        co_return;
    }
    const Json* approval = find_member(**reply, "approval");
    if (approval == nullptr)
        co_return;
    const auto read = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const Json* value = find_member(*approval, key);
        return value ? ct::base::json::read_unsigned(*value) : std::nullopt;
    };
    std::lock_guard lock(shared.budgets_mutex);
    if (const auto wait_in_call = read("wait_in_call_s"))
        lower_to(shared.budgets.wait_in_call, *wait_in_call);
    if (const auto wait_tool_max = read("wait_tool_max_s"))
        lower_to(shared.budgets.wait_tool_max, *wait_tool_max);
    if (const auto lifetime = read("default_exp_s"); lifetime && *lifetime > 0)
        lower_to(shared.budgets.approval_lifetime, *lifetime);
    if (const auto interval = read("progress_interval_s"); interval && *interval > 0)
        lower_to(shared.budgets.progress_interval, std::min<std::uint64_t>(*interval, 60));
}

asio::awaitable<Outcome> call_helper_decoded(const ToolContext& tool, const std::string& op, const Json& params) {
    co_return reply_as_value(co_await call_helper_as(tool, op, params, ResultForm::value));
}

asio::awaitable<ReplyOutcome> call_helper_as(const ToolContext& tool, const std::string& op, const Json& params,
                                             ResultForm form) {
    const Json request = add_purpose_param(params, tool.purpose);
    auto reply = co_await request_with_approval_as(tool.session, op, request, tool.purpose, tool.hint, tool.call, form);
    if (!reply)
        co_return reply;
    if (const auto* value = std::get_if<JsonBox>(&*reply); value && is_approval_status(**value) && !has_status(**value, "ok"))
        co_return Error::other(approval_result_text(**value));
    co_return reply;
}

ct::base::Result<bool> decode_boolean(const Json& value) {
    if (!value.is_boolean())
        return Error::invalid("invalid type: expected a boolean");
    return value.get<bool>();
}

}  // namespace ct::mcp
