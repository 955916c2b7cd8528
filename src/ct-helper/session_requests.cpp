#include "ct-helper/session_requests.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-core/dispatch.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-core/grant_ops.hpp"
#include "ct-core/params.hpp"
#include "ct-core/request_audit.hpp"
#include "ct-core/settings.hpp"
#include "ct-remote/approvals/road.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-helper/credential_redaction.hpp"
#include "ct-helper/key_protection.hpp"
#include "ct-helper/owner_link.hpp"
#include "ct-helper/session_proxy.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-i18n/language.hpp"
#include "ct-ipc/use_reports.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;

namespace {

constexpr std::string_view kGrantRequiredPrefix = "[GRANT_REQUIRED] ";

// The gateway reference is copied under the session mutex; the operation itself runs
// without it.
asio::awaitable<ipc::Response> session_proxy_road(const ipc::Request& request, const SessionRequestInputs& in) {
    std::shared_ptr<proxy::Gateway> gateway;
    if (request.op == "proxySignLeaf" && in.gateway) {
        std::optional<async::AsyncLockGuard> held;
        if (in.session_lock) {
            co_await in.session_lock->lock();
            held.emplace(*in.session_lock);
        }
        gateway = *in.gateway;
    }
    const Json params = request.params->is_object() ? *request.params : Json::object();
    auto outcome = co_await run_session_proxy_operation(request.op, params,
                                                        SessionProxyInputs{in.caller, [&gateway] { return gateway; }});
    if (!outcome)
        co_return ipc::Response::failure(request.id, outcome.error().message);
    co_return ipc::Response::success(request.id, std::move(**outcome));
}

// A credential use while remote approval runs: the pipeline decides, or an approved request
// named by `approval_id` runs once. The session mutex is never held, so a long approval wait
// does not hold up the session's other requests.
asio::awaitable<ipc::Response> approval_road(const ipc::Request& request, const ipc::ClientContext& client,
                                             const SessionRequestInputs& in) {
    auto runtime = remote::remote_runtime_handle();
    auto engine = remote::remote_engine_handle();
    if (!runtime || !engine || !in.caller)
        co_return ipc::Response::failure(request.id, "remote_unavailable");
    remote::ApprovalRoadInput input{
        request.op, ct::base::json::JsonBox(request.params->is_object() ? *request.params : Json::object()), client,
        *in.caller, client.session.value_or("")};
    auto outcome = co_await remote::run_approval_road(std::move(runtime), std::move(engine),
                                                      remote::live_session_registry(), std::move(input));
    if (!outcome)
        co_return ipc::Response::failure(request.id, outcome.error().message);
    co_return ipc::Response::success(request.id, ct::records::tool_result_to_value(*outcome));
}

std::string not_delivered_text() {
    return i18n::pick_text("未送达：结果送达之前客户端已放弃该调用",
                           "Not delivered: the client gave up on the call before its result reached it");
}

// Whether the reply hands the session the result of a credential use: on the approval road
// only an "ok" status carries one.
bool answers_with_use(const ipc::Response& response, bool approval_road) {
    if (!response.ok())
        return false;
    if (!approval_road)
        return true;
    const auto* success = std::get_if<ipc::Response::Success>(&response.form);
    return success != nullptr &&
           ct::base::json::text_member(*success->result, "status") == std::optional<std::string_view>("ok");
}

// The session reports that the result of one of its own answered uses never reached its
// client: both logs record the use as not delivered. An id that names no such use, or one
// already reported, is refused and records nothing.
asio::awaitable<ipc::Response> not_delivered_road(const ipc::Request& request, const ipc::ClientContext& client,
                                                  const SessionRequestInputs& in) {
    const Json* named = ct::base::json::find_member(*request.params, "request_id");
    const auto request_id = named ? ct::base::json::read_unsigned(*named) : std::nullopt;
    std::optional<AnsweredUse> use;
    if (request_id && in.answered_uses)
        use = in.answered_uses->take(*request_id);
    if (!use)
        co_return ipc::Response::failure(request.id, i18n::pick_text("没有可报告的凭证使用", "No answered use to report"));
    const auto audit = [&] {
        core::write_request_audit(core::RequestAudit{in.vault, use->op, *use->params, use->purpose, client}, false,
                                  not_delivered_text(), false);
        return true;
    };
    (void)co_await async::run_blocking(audit, async::LaneWork::read, true);
    if (use->approval_road) {
        if (auto runtime = remote::remote_runtime_handle()) {
            Json members = Json::object();
            members["session"] = client.session ? Json(ct::base::json::text(*client.session)) : Json(nullptr);
            members["operation"] = ct::base::json::text(use->op);
            auto written = co_await remote::with_remote_state(*runtime, [&](remote::StateGuard& state) {
                return runtime->append_remote_audit(state, "use_not_delivered", members);
            });
            if (!written)
                co_return ipc::Response::failure(request.id, written.error().code.value_or(written.error().message));
        }
    }
    co_return ipc::Response::success(request.id, Json::object());
}

// What the audit of a later report needs of an answered use.
AnsweredUse answered_use(const ipc::Request& request, bool approval_road) {
    const Json params = request.params->is_object() ? *request.params : Json::object();
    Json kept = Json::object();
    for (const char* key : {"type", "name", "purpose"})
        if (const Json* value = ct::base::json::find_member(params, key))
            kept[key] = *value;
    return AnsweredUse{request.op, ct::base::json::JsonBox(std::move(kept)), core::request_purpose(params), approval_road};
}

std::string abandoned_text() {
    return i18n::pick_text("已放弃：请求得到答复之前客户端已离开",
                           "Abandoned: the client went away before the request was answered");
}

ct::base::Error redacted(ct::base::Error error, const SessionRequestInputs& in, const Json& params) {
    error.message = redact_credential_error(in.vault, params, std::move(error.message));
    return error;
}

// A dispatcher's answer: a value, or the compact JSON text of one (core::answers_as_text).
using Answer = std::variant<ct::base::json::JsonBox, ct::base::SecretBuffer>;

// The steps between the purpose check and the dispatcher's answer; the session mutex is
// held by the caller.
asio::awaitable<ct::base::Result<Answer>> run_request(core::DispatchOp op, const Json& params,
                                                      const std::optional<std::string>& purpose,
                                                      const ipc::ClientContext& client,
                                                      const SessionRequestInputs& in) {
    if (core::purpose_required(op) && !purpose)
        co_return ct::base::Error::invalid(core::purpose_required_text());
    // A configured mode made stricter elsewhere takes effect at once, never a looser one. Under
    // remote approval the settings are read from the remote store, under its lock.
    const auto read_settings = [&] { return core::load_settings(in.vault.dir); };
    auto settings = co_await async::run_blocking(read_settings);
    if (!settings)
        co_return core::abandoned_failure(std::string(core::kAbandonedCode)).error();
    (void)core::tighten_session_grant_mode(in.grants, *settings);
    if (core::grant_required(op)) {
        CT_CO_TRY(core::format_credential_ref(core::read_str_param(params, "type").value_or(""),
                                              core::read_str_param(params, "name").value_or("")));
        // A per-use grant reads the credential for its fingerprint.
        const auto check = [&] { return core::require_session_grant(in.grants, in.vault, op, params); };
        auto granted = co_await async::run_blocking(check);
        if (!granted)
            co_return core::abandoned_failure(std::string(core::kAbandonedCode)).error();
        if (!*granted) {
            // A vault failure while the use's fingerprint was taken may quote the credential.
            if (granted->error().message.starts_with(kGrantRequiredPrefix))
                co_return std::move(*granted).error();
            co_return redacted(std::move(*granted).error(), in, params);
        }
    }
    OwnerLink owner(in.agents, in.owner_sid);
    const auto protection = [agents = in.agents](const vault::Vault& vault) {
        return key_protection_status(vault, agents.get());
    };
    core::DispatchContext context{&in.grants, in.vault, client, owner, in.abandoned, protection};
    context.blocking = async::installed_lane_step();
    context.protocols = in.protocols;
    if (core::answers_as_text(op)) {
        auto written = co_await core::dispatch_written_request(context, op, ct::base::json::JsonBox(params));
        if (!written)
            co_return redacted(std::move(written).error(), in, params);
        co_return Answer(std::move(*written));
    }
    auto outcome = co_await core::dispatch_request(context, op, ct::base::json::JsonBox(params));
    if (!outcome)
        co_return redacted(std::move(outcome).error(), in, params);
    co_return Answer(std::move(*outcome));
}

void add_created_credential_grant(core::DispatchOp op, const Json& result, core::SessionGrants& grants) {
    if (op != core::DispatchOp::set && op != core::DispatchOp::setupProtocol)
        return;
    if (grants.effective == ipc::GrantMode::per_use)
        return;
    const auto type = ct::base::json::text_member(result, "type");
    const auto name = ct::base::json::text_member(result, "name");
    if (!type || !name)
        return;
    if (auto reference = core::format_credential_ref(*type, *name))
        grants.granted.insert(*reference);
}

// Everything but the session-proxy operations. The session mutex is held from the first step
// to the audit record, and released when this returns, before the reply is written.
asio::awaitable<ipc::Response> dispatcher_road(const ipc::Request& request, const ipc::ClientContext& client,
                                               const SessionRequestInputs& in) {
    std::optional<async::AsyncLockGuard> held;
    if (in.session_lock) {
        co_await in.session_lock->lock();
        held.emplace(*in.session_lock);
    }
    Json params = request.params->is_null() ? Json::object() : *request.params;
    if (params.is_object())
        params.erase("viaProxy");  // a client never sets it
    const std::optional<std::string> purpose = core::request_purpose(params);
    const std::uint8_t index = core::op_from_name(request.op);

    ipc::Response response;
    bool quiet = false;
    // A request its session let go of (the client went away) is recorded as abandoned: it
    // changed nothing, and nobody reads its reply. That holds when the cancellation ends it
    // with an exception too: the record is written before the exception goes on.
    bool abandoned = false;
    std::exception_ptr thrown;
    if (index == core::kNoOperation) {
        response = ipc::Response::failure(request.id, core::unknown_operation_text(request.op));
    } else {
        const auto op = static_cast<core::DispatchOp>(index);
        quiet = core::is_quiet(op, params);
        std::optional<ct::base::Result<Answer>> outcome;
        try {
            outcome.emplace(co_await run_request(op, params, purpose, client, in));
        } catch (...) {
            thrown = std::current_exception();
        }
        if (!outcome) {
            if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none)
                std::rethrow_exception(thrown);
            abandoned = true;
            response = ipc::Response::failure(request.id, abandoned_text());
        } else if (*outcome) {
            if (auto* value = std::get_if<ct::base::json::JsonBox>(&**outcome)) {
                add_created_credential_grant(op, **value, in.grants);
                response = ipc::Response::success(request.id, std::move(**value));
            } else {
                response = ipc::Response::written(request.id, std::move(std::get<ct::base::SecretBuffer>(**outcome)));
            }
        } else {
            abandoned = outcome->error().code == core::kAbandonedCode;
            response = ipc::Response::failure(request.id, outcome->error().message);
        }
    }
    const auto* failure = std::get_if<ipc::Response::Failure>(&response.form);
    std::optional<std::string> error = failure ? std::optional<std::string>(failure->error) : std::nullopt;
    if (abandoned)
        error = abandoned_text();
    const auto audit = [&] {
        core::write_request_audit(core::RequestAudit{in.vault, request.op, params, purpose, client}, response.ok(),
                                  error, quiet);
        return true;
    };
    // A cancelled task would throw at its next co_await; the record is written all the same.
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await async::run_blocking(audit, async::LaneWork::read, true);
    co_await asio::this_coro::throw_if_cancelled(true);
    if (thrown)
        std::rethrow_exception(thrown);
    co_return response;
}

}  // namespace

void AnsweredUses::remember(std::uint64_t request_id, AnsweredUse use) {
    std::lock_guard lock(mutex_);
    std::erase_if(uses_, [&](const auto& entry) { return entry.first == request_id; });
    if (uses_.size() >= kAnsweredUsesKept)
        uses_.pop_front();
    uses_.emplace_back(request_id, std::move(use));
}

std::optional<AnsweredUse> AnsweredUses::take(std::uint64_t request_id) {
    std::lock_guard lock(mutex_);
    const auto found =
        std::find_if(uses_.begin(), uses_.end(), [&](const auto& entry) { return entry.first == request_id; });
    if (found == uses_.end())
        return std::nullopt;
    AnsweredUse use = std::move(found->second);
    uses_.erase(found);
    return use;
}

asio::awaitable<ipc::Response> answer_session_request(const ipc::Request& request, const SessionRequestInputs& in) {
    // What this request reports about its client, whatever the session learns later.
    const ipc::ClientContext client = in.context;
    ipc::Response response;
    const bool use = remote::is_approval_routed_operation(request.op);
    const bool by_approval = use && remote::approval_road_open(in.caller);
    if (request.op == ipc::kUseNotDeliveredOp)
        response = co_await not_delivered_road(request, client, in);
    else if (is_session_proxy_operation(request.op))
        response = co_await session_proxy_road(request, in);
    else if (by_approval)
        response = co_await approval_road(request, client, in);
    else
        response = co_await dispatcher_road(request, client, in);
    if (use && in.answered_uses && answers_with_use(response, by_approval))
        in.answered_uses->remember(request.id, answered_use(request, by_approval));
    if (const auto* written = std::get_if<ipc::Response::Written>(&response.form))
        co_await in.writer.write_written_response(response.id, written->result);
    else
        co_await in.writer.write_json_line(ipc::serialize_response(response));
    co_return response;
}

}  // namespace ct::helper
