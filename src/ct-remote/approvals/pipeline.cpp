#include "ct-remote/approvals/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/approvals/wait.hpp"
#include "ct-remote/config/approval_config.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/remote_ids.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::coded_error;
using ct::base::json::Json;
using ct::base::json::text;
using ct::records::CanonicalRequest;
using ct::records::ToolResult;
using ct::records::ToolStatus;

namespace {

// The longest wait a steady timer is asked for; beyond it the budget is as good as endless.
constexpr std::uint64_t kLongestTimerSecs = std::uint64_t{1} << 32;

// One of the pipeline's own outcomes, read as every received ToolResult is.
Result<ToolResult> fixed_outcome(Json value) {
    auto read = ct::records::tool_result_from_value(value);
    if (!read)
        return coded_error("invalid_json");
    return read;
}

Result<ToolResult> status_only(ToolStatus status) {
    Json value = Json::object();
    value["status"] = text(ct::records::enum_text(status));
    return fixed_outcome(std::move(value));
}

Result<ToolResult> pending_for_caller(Result<ToolResult> view) {
    if (view && view->status == ToolStatus::still_pending)
        view->status = ToolStatus::approval_pending;
    return view;
}

// Whether any trusted device of the account other than this one may approve at some level.
bool approver_among(const std::vector<JsonBox>& devices, std::string_view own_device_id) {
    return std::any_of(devices.begin(), devices.end(), [&](const JsonBox& device) {
        if (ct::base::json::text_member(*device, "device_id") == std::optional<std::string_view>(own_device_id))
            return false;
        const Json* caps = ct::base::json::find_member(*device, "caps");
        if (!caps || !caps->is_array())
            return false;
        return std::any_of(caps->begin(), caps->end(), [](const Json& cap) {
            return cap == "approve_quick" || cap == "approve_strong";
        });
    });
}

// Nonce, provisional expiry and the three bound members, then the normal form read back.
Result<CanonicalRequest> bind_and_normalise(RemoteRuntime& runtime, OperationRequest& input,
                                            std::optional<std::uint64_t> stored_unlock_ttl) {
    CT_ASSIGN_OR_RETURN(CanonicalRequest canonical, canonical_of_input(input));
    CT_ASSIGN_OR_RETURN(canonical.nonce, random_token());
    const std::uint64_t exp_s = std::min<std::uint64_t>(runtime.approval_config().default_exp_s,
                                                        std::numeric_limits<std::int64_t>::max());
    canonical.exp = ct::base::saturating_add(runtime.now_unix_secs(), static_cast<std::int64_t>(exp_s));
    if (!canonical.extra_fields.is_object())
        canonical.extra_fields = Json::object();
    canonical.extra_fields["execution_sha256"] = text(execution_sha256(input.binding));
    canonical.extra_fields["session_id"] = text(session_of_input(input));
    canonical.extra_fields["unlock_ttl_s"] = stored_unlock_ttl.value_or(runtime.approval_config().unlock_ttl_s);
    CT_ASSIGN_OR_RETURN(const std::string built, ct::records::build_canonical_request(canonical));
    CT_ASSIGN_OR_RETURN(CanonicalRequest normal, ct::records::read_canonical_request(built));
    input.canonical = JsonBox(ct::records::to_value(normal));
    return normal;
}

Result<Json> local_request(const OperationRequest& input, const CanonicalRequest& canonical) {
    CT_ASSIGN_OR_RETURN(const std::string digest, ct::records::approval_digest(canonical));
    Json request = Json::object();
    request["session_id"] = text(session_of_input(input));
    request["kind"] = text(ct::records::enum_text(canonical.kind));
    request["digest"] = text(digest);
    request["credential"] = input.credential ? ct::records::to_value(*input.credential) : Json(nullptr);
    request["operation"] = input.operation ? ct::records::to_value(*input.operation) : Json(nullptr);
    request["tier"] = text(ct::records::enum_text(input.tier));
    request["purpose"] = text(canonical.purpose);
    return request;
}

asio::awaitable<Result<ToolResult>> fall_back_to_pending(std::shared_ptr<RemoteRuntime> runtime,
                                                         OperationRequest input, RequesterKey agent) {
    auto created = co_await create_pending_approval_on_lane(runtime, std::move(input));
    if (!created) {
        if (created.error().code == "no_approver")
            co_return status_only(ToolStatus::no_approver);
        co_return std::move(created).error();
    }
    const std::string id = created->approval_id;
    RemoteRuntime& rt = *runtime;
    co_return pending_for_caller(
        co_await on_remote_lane([&] { return claim_approval(rt, id, agent, true); }));
}

// The owner's answer at this computer, or none when the time ran out first.
asio::awaitable<std::optional<Result<ct::core::ApprovalLevel>>> confirm_within(RemoteRuntime& runtime, Json request,
                                                                               std::uint64_t secs) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(std::min(secs, kLongestTimerSecs)));
    auto confirmation = runtime.production().confirm_locally("local_approval", JsonBox(std::move(request)));
    auto raced = co_await (std::move(confirmation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1)
        co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<Result<ToolResult>> local_road(std::shared_ptr<RemoteRuntime> runtime, OperationRequest input,
                                               const CanonicalRequest& canonical, std::uint64_t budget_s) {
    RemoteRuntime& rt = *runtime;
    CT_CO_ASSIGN_OR_RETURN(Json request, local_request(input, canonical));
    const RequesterKey agent{canonical.agent.uid, canonical.agent.pid};
    const std::string session = session_of_input(input);
    auto answer = co_await confirm_within(rt, std::move(request), in_call_wait_secs(rt.approval_config(), budget_s));
    if (!answer)
        co_return co_await fall_back_to_pending(std::move(runtime), std::move(input), agent);
    if (answer->ok()) {
        const bool strong_needed =
            input.tier == ct::records::Tier::T2 || canonical.kind != ct::records::ApprovalKind::use;
        const auto required = strong_needed ? ct::records::ApprovalLevel::strong : input.level;
        if (**answer == ct::core::ApprovalLevel::quick && required == ct::records::ApprovalLevel::strong) {
            CT_CO_TRY(co_await with_remote_state(rt, [&](StateGuard& state) -> Status {
                return audit_approval_rejection(state.store(), "approval_rejected", "insufficient_level", "");
            }));
            co_return coded_error("insufficient_level");
        }
        co_return co_await record_use_and_execute(std::move(runtime), std::move(input), "local");
    }
    const std::string code = answer->error().code.value_or(answer->error().message);
    if (code == "local_approval_denied" || code == "local_approval_cancelled") {
        Json members = Json::object();
        members["session"] = text(session);
        CT_CO_TRY(co_await with_remote_state(
            rt, [&](StateGuard& state) -> Status { return rt.append_remote_audit(state, code, members); }));
        if (code == "local_approval_denied")
            co_return status_only(ToolStatus::approval_denied);
        Json cancelled = Json::object();
        cancelled["status"] = text(ct::records::enum_text(ToolStatus::approval_expired));
        cancelled["reason"] = "cancelled";
        co_return fixed_outcome(std::move(cancelled));
    }
    if (code == "local_approval_timeout" || code == "local_approval_unavailable" || code == "local_approval_failed")
        co_return co_await fall_back_to_pending(std::move(runtime), std::move(input), agent);
    co_return std::move(*answer).error();
}

asio::awaitable<Result<ToolResult>> remote_road(std::shared_ptr<RemoteRuntime> runtime, OperationRequest input,
                                                const CanonicalRequest& canonical, std::uint64_t budget_s) {
    const std::uint64_t wait_s = in_call_wait_secs(runtime->approval_config(), budget_s);
    constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t max_wait_ms = wait_s > kMaxU64 / 1000 ? kMaxU64 : wait_s * 1000;
    auto created = co_await create_pending_approval_on_lane(runtime, std::move(input));
    if (!created)
        co_return std::move(created).error();
    co_return pending_for_caller(co_await wait_for_decision(std::move(runtime), created->approval_id, max_wait_ms,
                                                            budget_s, canonical.agent.uid, canonical.agent.pid));
}

}  // namespace

std::uint64_t in_call_wait_secs(const ApprovalConfig& config, std::uint64_t runtime_budget_s) {
    const std::uint64_t spare = runtime_budget_s < 10 ? 0 : runtime_budget_s - 10;
    return std::min(spare, config.wait_in_call_s);
}

asio::awaitable<Result<ToolResult>> record_use_and_execute(std::shared_ptr<RemoteRuntime> runtime,
                                                           OperationRequest input, std::string_view approval_path) {
    RemoteRuntime& rt = *runtime;
    CT_CO_TRY(co_await with_remote_state(rt, [&](StateGuard& state) -> Status {
        CT_ASSIGN_OR_RETURN(const CanonicalRequest canonical, canonical_of_input(input));
        CT_ASSIGN_OR_RETURN(const std::string digest, ct::records::approval_digest(canonical));
        Json use = Json::object();
        use["digest"] = text(digest);
        use["tier"] = text(ct::records::enum_text(input.tier));
        use["approval_path"] = text(approval_path);
        return rt.append_remote_audit(state, "use", use);
    }));
    auto ran = co_await rt.production().execute_approved_operation(std::move(input.canonical),
                                                                   std::move(input.binding), "");
    if (!ran)
        co_return std::move(ran).error();
    ToolResult result;
    result.status = ToolStatus::ok;
    result.result = std::move(*ran);
    co_return result;
}

asio::awaitable<Result<ToolResult>> pipeline_route_operation(std::shared_ptr<RemoteRuntime> runtime,
                                                             OperationRequest input, std::uint64_t runtime_budget_s) {
    RemoteRuntime& rt = *runtime;
    CT_CO_ASSIGN_OR_RETURN(const auto stored_ttl, co_await with_remote_state(rt, [](StateGuard& state) {
                               return state.store().get_setting_u64("unlock_ttl");
                           }));
    CT_CO_ASSIGN_OR_RETURN(const CanonicalRequest canonical, bind_and_normalise(rt, input, stored_ttl));

    GrantMatchRequest asked{canonical,
                            std::move(input.grant_hosts),
                            std::move(input.grant_methods),
                            session_of_input(input),
                            input.operation ? input.operation->body_bytes : 0,
                            input.tier};
    CT_CO_ASSIGN_OR_RETURN(std::vector<std::string> grants,
                           co_await on_remote_lane([&] { return match_standing_grant(rt, asked); }));

    CT_CO_ASSIGN_OR_RETURN(const bool approver, co_await with_remote_state(rt, [&](StateGuard& state) -> Result<bool> {
                               CT_ASSIGN_OR_RETURN(const auto devices, state.store().list_trusted_devices());
                               return approver_among(devices, rt.own_device_id());
                           }));

    switch (choose_approval_route(std::move(grants), input.owner_present, rt.approval_config().prefer, approver).kind) {
    case ApprovalRoute::Kind::by_grant:
        co_return co_await record_use_and_execute(std::move(runtime), std::move(input), "grant_or_auto");
    case ApprovalRoute::Kind::local:
        co_return co_await local_road(std::move(runtime), std::move(input), canonical, runtime_budget_s);
    case ApprovalRoute::Kind::remote:
        co_return co_await remote_road(std::move(runtime), std::move(input), canonical, runtime_budget_s);
    case ApprovalRoute::Kind::no_approver:
        break;
    }
    CT_CO_TRY(co_await with_remote_state(rt, [](StateGuard& state) -> Status {
        return audit_approval_rejection(state.store(), "approval_rejected", "no_approver", "");
    }));
    co_return status_only(ToolStatus::no_approver);
}

}  // namespace ct::remote
