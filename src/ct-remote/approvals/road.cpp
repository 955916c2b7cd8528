#include "ct-remote/approvals/road.hpp"

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-remote/state/agent_binding.hpp"
#include "ct-remote/approvals/claim.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;
using ct::records::ToolResult;
using remote::PendingApproval;
using remote::PendingState;

using ct::base::json::find_member;

namespace {

Error code_of(const Error& error) { return coded_error(error.code.value_or(error.message)); }

std::optional<std::uint64_t> non_negative_integer(const Json& params, const char* name) {
    if (!params.is_object())
        return std::nullopt;
    const auto it = params.find(name);
    if (it == params.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

Status audit(remote::ApprovalStore& store, std::string_view op, Json fields) {
    return store.append_remote_audit(op, fields);
}

// The approval ends here: audited with the reason, the row cancelled, the binding dropped.
Error reject_execution(remote::RemoteRuntime& runtime, remote::StateGuard& state, const std::string& id,
                       std::string_view reason) {
    state.maps().retries.erase(id);
    if (auto written = remote::audit_approval_rejection(state.store(), "approval_execution_rejected", reason, id);
        !written)
        return code_of(written.error());
    if (auto consumed = runtime.consume_approval_tx(state, id, PendingState::cancelled); !consumed)
        return code_of(consumed.error());
    return coded_error(reason);
}

// A view that answers the retry before anything runs.
Result<std::optional<ToolResult>> answer_now(Result<ToolResult> view) {
    if (!view)
        return std::move(view).error();
    return std::optional<ToolResult>(std::move(*view));
}

Result<ToolResult> claimed_view(remote::RemoteRuntime& runtime, const std::string& id,
                                const remote::RequesterKey& requester) {
    auto view = claim_approval(runtime, id, requester, true);
    if (!view)
        return code_of(view.error());
    return view;
}

}  // namespace

bool is_approval_routed_operation(std::string_view op) {
    for (const std::string_view routed : {"get", "aws", "totp", "httpTest", "accessToken", "httpRequest", "gatewayOpen"})
        if (op == routed)
            return true;
    return false;
}

bool approval_road_open(const std::optional<RemoteCallerInfo>& caller) {
    return caller && remote::remote_runtime_handle() && remote::remote_engine_handle();
}

std::uint64_t effective_runtime_budget(std::uint64_t caller_budget_s, const Json& params) {
    std::uint64_t budget = caller_budget_s;
    if (const auto asked = non_negative_integer(params, "runtime_budget_s"))
        budget = std::min(budget, *asked);
    if (const auto wait_ms = non_negative_integer(params, "wait_in_call_ms"))
        budget = std::min(budget, *wait_ms / 1000 + 10);
    return budget;
}

remote::RequesterKey requester_key(const RemoteCallerInfo& caller) { return {caller.uid, caller.agent_pid}; }

Status verify_stored_decision(const PendingApproval& row, remote::ApprovalStore& store, std::int64_t now) {
    if (!row.decision)
        return coded_error("invalid_decision");
    const Json& decision = **row.decision;
    const Json* approver = find_member(decision, "approver");
    if (!approver || !approver->is_string())
        return coded_error("invalid_decision");
    const String& approver_id = approver->get_ref<const String&>();
    auto device = store.load_device(std::string_view(approver_id.data(), approver_id.size()));
    if (!device)
        return code_of(device.error());
    if (auto matched = ct::core::check_decision_matches_request(decision, *row.approval_request,
                                                                *row.operation.canonical, **device, now);
        !matched)
        return code_of(matched.error());
    if (!ct::core::decision_allows(decision))
        return coded_error("invalid_decision");
    return {};
}

asio::awaitable<Result<ToolResult>> reexecute_approved_request(std::shared_ptr<remote::RemoteRuntime> runtime,
                                                               std::string id, remote::OperationRequest request,
                                                               remote::RequesterKey requester) {
    remote::RemoteRuntime& rt = *runtime;
    const auto claimed = [&]() -> asio::awaitable<Result<ToolResult>> {
        auto view = co_await ct::async::run_blocking([&] { return claimed_view(rt, id, requester); },
                                                     ct::async::LaneWork::write);
        if (!view)
            co_return coded_error("cancelled");
        co_return std::move(*view);
    };
    auto ticked = co_await ct::async::run_blocking([&] { return rt.run_remote_timers(); }, ct::async::LaneWork::write);
    if (!ticked)
        co_return coded_error("cancelled");
    if (!*ticked)
        co_return code_of(ticked->error());

    // Up to remembering this request's binding; a view is the answer at once.
    auto bound = co_await remote::with_remote_state(rt, [&](remote::StateGuard& state) -> Result<std::optional<ToolResult>> {
        auto row = state.store().load_pending_approval(id);
        if (!row)
            return code_of(row.error());
        if (!(row->operation.requester == requester))
            return coded_error("forbidden");
        if (row->state != PendingState::approved)
            return answer_now(approval_status_view(rt, state, *row, true));
        if (remote::approval_exp(*row) < rt.now_unix_secs()) {
            if (auto consumed = rt.consume_approval_tx(state, id, PendingState::expired); !consumed)
                return code_of(consumed.error());
            auto expired = state.store().load_pending_approval(id);
            if (!expired)
                return code_of(expired.error());
            return answer_now(approval_status_view(rt, state, *expired, true));
        }
        request.extras.insert_or_assign("execution_sha256", JsonBox(Json(text(execution_sha256(request.binding)))));
        auto fresh = request_identity_json(request);
        auto stored = request_identity_json(row->operation);
        if (!fresh)
            return code_of(fresh.error());
        if (!stored)
            return code_of(stored.error());
        if (*fresh != *stored) {
            if (auto written =
                    remote::audit_approval_rejection(state.store(), "approval_retry_rejected", "digest_mismatch", id);
                !written)
                return code_of(written.error());
            return coded_error("digest_mismatch");
        }
        // A retry of the same request already being bound keeps its own binding.
        (void)remote::insert_or_wipe(state.maps().retries, id, remote::ExecutionBinding(request.binding));
        return std::optional<ToolResult>();
    });
    if (!bound)
        co_return code_of(bound.error());
    if (*bound)
        co_return std::move(**bound);

    // The checks before the run and the `executed` mark; none: the claim answers.
    auto ready = co_await remote::with_remote_state(rt, [&](remote::StateGuard& state) -> Result<bool> {
        auto loaded = state.store().load_pending_approval(id);
        if (!loaded)
            return code_of(loaded.error());
        const PendingApproval& row = *loaded;
        const std::int64_t now = rt.now_unix_secs();
        if (row.state != PendingState::approved || remote::approval_exp(row) < now) {
            state.maps().retries.erase(id);
            return false;
        }
        auto epoch = state.store().get_setting_u64("epoch");
        if (!epoch)
            return code_of(epoch.error());
        if (row.epoch != epoch->value_or(0))
            return reject_execution(rt, state, id, "authorization_revoked");
        if (auto verified = verify_stored_decision(row, state.store(), now); !verified)
            return reject_execution(rt, state, id, verified.error().code.value_or(verified.error().message));
        if (!rt.production().session_alive(row.operation)) {
            state.maps().retries.erase(id);
            if (!state.store().mark_approved_unused(id))
                return coded_error("state_unavailable");
            return false;
        }
        auto& retries = state.maps().retries;
        const auto remembered = retries.find(id);
        if (remembered == retries.end())
            return false;
        remote::ExecutionBinding binding = std::move(remembered->second);
        retries.erase(remembered);
        const auto approved_sha = row.operation.extras.find("execution_sha256");
        const bool same = approved_sha != row.operation.extras.end() && approved_sha->second->is_string() &&
                          ct::base::json::to_std(approved_sha->second->get_ref<const String&>()) ==
                              execution_sha256(binding);
        binding.bytes.wipe();
        if (!same) {
            if (auto written = remote::audit_approval_rejection(state.store(), "approval_execution_rejected",
                                                                "digest_mismatch", id);
                !written)
                return code_of(written.error());
            return coded_error("digest_mismatch");
        }
        if (!state.store().mark_executed(id))
            return coded_error("state_unavailable");
        Json started = Json::object();
        started["approval_id"] = text(id);
        const Json* digest = find_member(*row.approval_request, "digest");
        started["digest"] = digest ? *digest : Json(nullptr);
        started["approval_path"] = "remote";
        if (auto written = audit(state.store(), "approval_execution_started", std::move(started)); !written)
            return code_of(written.error());
        state.maps().executions.insert(id);
        return true;
    });
    if (!ready)
        co_return code_of(ready.error());
    if (!*ready)
        co_return co_await claimed();

    auto outcome = co_await rt.production().execute_approved_operation(std::move(request.canonical),
                                                                       std::move(request.binding), id);

    auto kept = co_await remote::with_remote_state(rt, [&](remote::StateGuard& state) -> Status {
        state.maps().executions.erase(id);
        JsonBox result;
        if (outcome) {
            Json fields = Json::object();
            fields["approval_id"] = text(id);
            fields["ok"] = true;
            if (auto written = audit(state.store(), "approval_execution_completed", std::move(fields)); !written)
                return code_of(written.error());
            result = std::move(*outcome);
        } else {
            const std::string reason = outcome.error().code.value_or(outcome.error().message);
            if (auto written = remote::audit_approval_rejection(state.store(), "approval_execution_failed", reason, id);
                !written)
                return code_of(written.error());
            Json error = Json::object();
            error["code"] = text(reason);
            Json failed = Json::object();
            failed["ok"] = false;
            failed["error"] = std::move(error);
            result = JsonBox(std::move(failed));
        }
        auto reloaded = state.store().load_pending_approval(id);
        if (!reloaded)
            return code_of(reloaded.error());
        if (const std::int64_t exp = remote::approval_exp(*reloaded); exp >= rt.now_unix_secs()) {
            state.maps().results.insert_or_assign(id, std::move(result));
            state.maps().result_exp.insert_or_assign(id, exp);
        }
        return {};
    });
    if (!kept)
        co_return code_of(kept.error());
    rt.wake_waiters();
    co_return co_await claimed();
}

asio::awaitable<Result<ToolResult>> run_approval_road(std::shared_ptr<remote::RemoteRuntime> runtime,
                                                      std::shared_ptr<remote::ApprovalEngine> engine,
                                                      std::shared_ptr<remote::LiveSessionRegistry> sessions,
                                                      ApprovalRoadInput input) {
    const std::uint64_t budget = effective_runtime_budget(input.caller.runtime_budget_s, *input.params);
    std::optional<std::string> approval_id;
    if (const Json* id = find_member(*input.params, "approval_id"); id && id->is_string())
        approval_id = ct::base::json::to_std(id->get_ref<const String&>());
    auto away_read = co_await ct::async::run_blocking([&] { return read_owner_away(*runtime); },
                                                      ct::async::LaneWork::write);
    if (!away_read)
        co_return coded_error("cancelled");
    auto away = std::move(*away_read);
    if (!away)
        co_return code_of(away.error());
    CT_CO_ASSIGN_OR_RETURN(auto request, co_await engine->continue_frontend_operation(
                                             input.op, *input.params, input.context, input.caller, *runtime, *away));
    const remote::RequesterKey requester = requester_key(input.caller);
    if (!approval_id) {
        auto routed = co_await engine->pipeline_route_operation(std::move(request), runtime, budget);
        if (routed)
            co_return routed;
        const std::string reason = routed.error().code.value_or(routed.error().message);
        auto written = co_await remote::with_remote_state(*runtime, [&](remote::StateGuard& state) -> Status {
            return remote::audit_approval_rejection(state.store(), "approval_rejected", reason, "");
        });
        if (!written)
            co_return code_of(written.error());
        co_return coded_error(reason);
    }
    auto bound_read = co_await ct::async::run_blocking(
        [&] { return bind_retry_to_approval(*runtime, *approval_id, std::move(request)); }, ct::async::LaneWork::write);
    if (!bound_read)
        co_return coded_error("cancelled");
    auto bound = std::move(*bound_read);
    if (!bound)
        co_return code_of(bound.error());
    if (!sessions)
        co_return coded_error("session_unavailable");
    // The agent recorded with the approval (the request the owner approved), not the one the
    // retry names: the claiming session must belong to the agent that asked.
    const remote::OperationRequest& approved = bound->approved;
    if (auto tied = co_await check_approval_agent_binding(*runtime, *sessions, approved, input.session_id); !tied)
        co_return code_of(tied.error());
    co_return co_await reexecute_approved_request(std::move(runtime), std::move(*approval_id),
                                                  std::move(bound->request), requester);
}

}  // namespace ct::remote
