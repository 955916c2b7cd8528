/*
 * Turns the parameters of a pairing request into calls on the pairing code and folds each outcome
 * into a RemoteAnswer. Every operation first picks a route, from the parameters, the caller's
 * kind, the settings or the pending pairing, because the same request serves both local and relay
 * pairings. Shared state is touched only inside with_remote_state lambdas, so what they return is
 * a snapshot that may be outdated by the next step. The confirm operation depends on the pairing
 * an earlier offer and accept left pending.
 */
#include "ct-remote/ops/pair_ops.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-records/pairing.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/ops/pair_relay_confirm.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/pairing/join.hpp"
#include "ct-remote/pairing/offer_relay.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

// Only the presence of the key counts, not its value: {"confirmed": false} names `confirmed` just
// as true does. Params that are no object name nothing.
bool names_param(const Json& params, std::string_view name) {
    return params.is_object() && ct::base::json::find_member(params, name) != nullptr;
}

// For steps that yield only success or an error; success becomes an empty object, not null.
RemoteAnswer empty_or_failure(const Status& outcome) {
    if (!outcome)
        return op_failure(outcome.error());
    return RemoteAnswer::success(Json::object());
}

}  // namespace

asio::awaitable<RemoteAnswer> pair_start_request_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                    RemotePeer peer) {
    // A helper started as a service binds itself to the relay before it offers.
    if (auto host = remote_startup_context(); host && remote_runtime_handle() == runtime)
        co_return op_answer(
            co_await join_pairing_via_relay(std::move(host), peer.kind, PairingJoinMode::offer, params, runtime));
    const auto relay_url = params.is_object() ? ct::base::json::text_member(params, "relay_url") : std::nullopt;
    if (!relay_url)
        co_return op_failure(coded_error("invalid_relay_url"));
    const std::string url(*relay_url);
    RemoteRuntime& rt = *runtime;
    auto setting = co_await with_remote_state(rt, [](StateGuard& state) -> Result<std::optional<std::string>> {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        return store::store_get_setting<std::string>(sqlite->db(), "relay_url");
    });
    if (!setting)
        co_return op_failure(setting.error());
    // Only whether the setting exists decides the route. Its value is not used: both routes work
    // with the URL from the params.
    if (!*setting) {
        co_return op_answer(co_await with_remote_state(rt, [&](StateGuard& state) -> Result<Json> {
            CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(rt, state));
            return create_pair_offer(pairing->runtime(), pairing->slot(), url);
        }));
    }
    auto target = validate_relay_url(url);
    if (!target)
        co_return op_failure(target.error());
    auto reply = co_await register_pair_offer_at_relay(runtime, std::move(*target));
    if (!reply)
        co_return op_failure(reply.error());
    // Added after the relay has answered, so a failed registration never yields a binding.
    Json binding = Json::object();
    binding["relay_url"] = ct::base::json::text(url);
    binding["device_id"] = ct::base::json::text(rt.own_device_id());
    binding["account_id"] = ct::base::json::text(rt.account_id());
    (*reply)["binding"] = std::move(binding);
    co_return RemoteAnswer::success(std::move(*reply));
}

asio::awaitable<RemoteAnswer> pair_complete_request_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                       RemotePeer peer) {
    // Tested before the accept is parsed, because a `uri` request has a different shape and
    // belongs to the joining side.
    if (names_param(params, "uri"))
        co_return op_answer(co_await join_pairing_via_relay(remote_startup_context(), peer.kind, PairingJoinMode::join,
                                                            params, runtime));
    auto read = ct::records::pair_complete_params(params);
    if (!read)
        co_return op_failure(read.error());
    // The parser can return other alternatives than an accept; those are refused here.
    const auto* accept = std::get_if<ct::records::PairAccept>(&*read);
    if (accept == nullptr)
        co_return op_failure(coded_error("remote_unavailable"));
    ct::records::PairCompleteRequest request;
    request.token = accept->token;
    request.joiner = accept->joiner;
    request.extra_fields = accept->extra_fields;
    // The lambda borrows `request` and `runtime` from this coroutine's frame, which stays alive
    // while the lane runs because the result is awaited here.
    co_return op_answer(co_await on_remote_lane([&] { return pair_complete_op(*runtime, request); }));
}

asio::awaitable<RemoteAnswer> pair_confirm_request_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                      RemotePeer peer) {
    bool through_relay = false;
    // The pending pairing is looked up only for an owner's answer; a plain confirmation record
    // leaves `through_relay` false and never takes the relay route.
    if (names_param(params, "confirmed")) {
        auto relayed = co_await with_remote_state(*runtime, [](StateGuard& state) -> Result<bool> {
            const auto& pending = state.maps().pairing.pending;
            return pending && pending->relay;
        });
        if (!relayed)
            co_return op_failure(relayed.error());
        through_relay = *relayed;
    }
    auto read = ct::records::pair_confirm_params(params);
    if (!read)
        co_return op_failure(read.error());
    if (const auto* intent = std::get_if<ct::records::PairConfirmIntent>(&*read)) {
        // Comes before the `confirmed` test because confirm_relay_pairing refuses a false answer
        // itself. It also checks the pending pairing again, which may have changed since the
        // lookup above.
        if (through_relay)
            co_return op_answer(co_await confirm_relay_pairing(runtime, *intent));
        if (!intent->confirmed)
            co_return op_failure(coded_error("user_cancelled"));
        ct::records::PairConfirm typed;
        typed.sas = intent->sas;
        // The owner's choice travels as an extra field, the same place the relay confirmation
        // keeps it. No signature is set on this record.
        typed.extra_fields["exclude_global"] = intent->exclude_global;
        co_return empty_or_failure(co_await on_remote_lane([&] { return pair_confirm_op(*runtime, typed); }));
    }
    const auto& confirmation = std::get<ct::records::PairConfirm>(*read);
    // The caller's kind, not the record's content, selects the signed check: a record handed over
    // by the agent goes to pair_confirm_signed_op even if its signature is missing.
    if (peer.kind == RemoteCaller::agent)
        co_return empty_or_failure(
            co_await on_remote_lane([&] { return pair_confirm_signed_op(*runtime, confirmation); }));
    co_return empty_or_failure(co_await on_remote_lane([&] { return pair_confirm_op(*runtime, confirmation); }));
}

}  // namespace ct::remote
