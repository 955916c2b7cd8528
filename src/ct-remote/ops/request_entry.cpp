/*
 * Admits one remote request and turns it into an answer, for remote sessions and for requests
 * inside a local session. The caller's kind selects a fixed list of operations, and
 * checked_dispatch takes the request through the identity check, that list and the dispatcher,
 * recording refusals and failures on the way. Relay control and the relay configuration check
 * leave before that path and judge the caller on their own. Both entry functions try to start a
 * missing runtime, but only enter_remote_request has roads that work without one. Helper
 * coroutines borrow the request or the dispatcher by reference, so they are awaited at once.
 */
#include "ct-remote/ops/request_entry.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/paths.hpp"
#include "ct-remote/ops/account_recover.hpp"
#include "ct-remote/ops/bootstrap_pairing.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/relay/control_pipe.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/startup/startup.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::records::RemoteOp;

namespace {

// These lists have static storage, so the spans handed out by allowed_remote_ops stay valid for
// the whole run.
constexpr std::array kRelayOps{RemoteOp::relay_inbound,          RemoteOp::relay_outbound_poll,
                               RemoteOp::relay_status,           RemoteOp::sign_identity,
                               RemoteOp::relay_identity,         RemoteOp::relay_config_presence,
                               RemoteOp::relay_outbound_ack,     RemoteOp::relay_control_poll,
                               RemoteOp::relay_control_complete, RemoteOp::relay_control_sign};
constexpr std::array kHookOps{RemoteOp::pending_for_agent, RemoteOp::pending_stop_block};
constexpr std::array kMcpOps{RemoteOp::wait, RemoteOp::pending_list, RemoteOp::status,
                             RemoteOp::client_timeout_observed};
constexpr std::array kCliOps{RemoteOp::account_recover, RemoteOp::audit_list,     RemoteOp::pending_list,
                             RemoteOp::decide,          RemoteOp::grant_issue,    RemoteOp::grant_list,
                             RemoteOp::grant_revoke,    RemoteOp::directive_issue, RemoteOp::pair_start,
                             RemoteOp::pair_complete,   RemoteOp::pair_confirm,   RemoteOp::devices_list,
                             RemoteOp::devices_revoke,  RemoteOp::devices_rename, RemoteOp::status};
constexpr std::array kAgentOps{RemoteOp::presence_update, RemoteOp::decide,        RemoteOp::grant_issue,
                               RemoteOp::directive_issue, RemoteOp::pair_start,    RemoteOp::pair_complete,
                               RemoteOp::pair_confirm};

RemoteAnswer entry_failure(std::string_view code) { return RemoteAnswer::failure(std::string(code), std::string(code)); }

// These operations skip checked_dispatch, so their refusals and failures leave no "ipc_rejected"
// entry from here. An operation added to this test also loses the check against the lists above.
bool is_relay_control(RemoteOp op) {
    return op == RemoteOp::relay_control_poll || op == RemoteOp::relay_control_complete ||
           op == RemoteOp::relay_control_sign;
}

// The relay job queue lives outside any runtime, so its requests need none.
asio::awaitable<RemoteAnswer> relay_control_answer(const RemoteRequest& request, const RemotePeer& peer) {
    co_return co_await serve_relay_control(request.op, *request.params, peer.kind);
}

// The check looks at the file system, so it runs on the blocking lane.
asio::awaitable<RemoteAnswer> relay_config_presence_answer(const RemoteRequest& request, const RemotePeer& peer) {
    // The refusal is passed into the check instead of ending here, so the check itself decides
    // what a caller other than the relay is told.
    const bool refused = peer.kind != RemoteCaller::relay;
    auto checked = co_await ct::async::run_blocking(
        [&] { return check_relay_config_presence(refused, *request.params, ct::base::paths::relay_client_config()); });
    if (!checked)
        co_return entry_failure("relay_config_unavailable");
    co_return std::move(*checked);
}

// Appends "ipc_rejected" for `op` under the state lock: the lock's failure as the error
// (nothing was recorded), else whether the append succeeded.
asio::awaitable<ct::base::Result<bool>> record_rejection(RemoteRuntime& runtime, RemoteOp op, std::string_view reason) {
    Json members = Json::object();
    members["remote_op"] = ct::base::json::text(ct::records::enum_text(op));
    members["reason"] = ct::base::json::text(reason);
    members["ok"] = false;
    // The callback yields a bool rather than an error, so a failed append stays distinct from a
    // lock that could not be taken; checked_dispatch treats the two differently.
    co_return co_await with_remote_state(runtime, [&](StateGuard& state) -> ct::base::Result<bool> {
        return runtime.append_remote_audit(state, "ipc_rejected", members).ok();
    });
}

// The identity check, the permission check and the dispatcher, each refusal and failure
// recorded in the remote audit chain.
asio::awaitable<RemoteAnswer> checked_dispatch(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime,
                                               RemotePeer peer, const RemoteDispatcher& dispatch) {
    // A poisoned state does not stop the request here: the operation meets it itself.
    const auto identity = co_await with_remote_state(*runtime, [](StateGuard&) { return ct::base::Status{}; });
    // The callback above is empty because just entering the state brings up a changed identity.
    // This refusal is not audited.
    if (!identity && identity.error().code == "remote_identity_changed")
        co_return entry_failure("remote_identity_changed");
    // Copied now because the request is moved into the dispatcher, and the audit afterwards still
    // needs the operation.
    const RemoteOp op = request.op;
    if (!remote_op_permitted(peer.kind, op)) {
        (void)co_await record_rejection(*runtime, op, "forbidden");
        co_return entry_failure("forbidden");
    }
    RemoteAnswer answer = co_await dispatch(std::move(request), runtime, peer);
    if (answer.ok)
        co_return answer;
    const auto recorded = co_await record_rejection(*runtime, op, answer.code);
    // A lock that was not taken leaves the operation's own failure in place, and so does a
    // successful append; only a failed append replaces it. For example, an answer of
    // "invalid_page" with a recorded value of false goes out as "audit_unavailable".
    if (recorded && !*recorded)
        co_return entry_failure("audit_unavailable");
    co_return answer;
}

// A request that finds no runtime starts one when the remote vault is there; whatever that
// start-up answers, the request goes on with the runtime installed now.
asio::awaitable<std::shared_ptr<RemoteRuntime>> runtime_started_on_demand(std::shared_ptr<RemoteRuntime> runtime) {
    if (runtime)
        co_return runtime;
    if (auto host = remote_startup_context())
        (void)co_await check_vault_present_for_remote(std::move(host));
    co_return remote_runtime_handle();
}

}  // namespace

std::span<const RemoteOp> allowed_remote_ops(RemoteCaller caller) {
    switch (caller) {
        case RemoteCaller::relay: return kRelayOps;
        case RemoteCaller::hook: return kHookOps;
        case RemoteCaller::mcp: return kMcpOps;
        case RemoteCaller::cli: return kCliOps;
        case RemoteCaller::agent: return kAgentOps;
    }
    // Reached for a value outside the enumerators; the empty span then permits nothing.
    return {};
}

// A hook asking for `decide` is compared with its two entries, matches neither and gets false; an
// mcp caller asking for `pending_list` matches the second entry of its list.
bool remote_op_permitted(RemoteCaller caller, RemoteOp op) {
    const auto ops = allowed_remote_ops(caller);
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

asio::awaitable<RemoteAnswer> enter_remote_request(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime,
                                                   RemotePeer peer, RemoteDispatcher dispatch) {
    // Roads that check their caller themselves and need no runtime.
    if (request.op == RemoteOp::account_recover)
        co_return op_answer(
            co_await recover_remote_account(remote_startup_context(), peer.kind, *request.params, std::move(runtime)));
    // This road and relay control come before the start-up below, so such requests do not bring a
    // runtime up.
    if (request.op == RemoteOp::relay_config_presence)
        co_return co_await relay_config_presence_answer(request, peer);
    if (is_relay_control(request.op))
        co_return co_await relay_control_answer(request, peer);
    runtime = co_await runtime_started_on_demand(std::move(runtime));
    if (!runtime) {
        // Tested before pairing, so bootstrap_pairing is reached only by callers whose list holds
        // the operation. A hook asking for pair_start ends here.
        if (!remote_op_permitted(peer.kind, request.op))
            co_return entry_failure("forbidden");
        // Pairing is how a helper without remote approval sets it up.
        if (request.op == RemoteOp::pair_start || request.op == RemoteOp::pair_complete)
            co_return co_await bootstrap_pairing(remote_startup_context(), request.op, *request.params, peer);
        co_return entry_failure("remote_unavailable");
    }
    co_return co_await checked_dispatch(std::move(request), std::move(runtime), peer, dispatch);
}

asio::awaitable<Json> run_local_remote_request(std::optional<RemoteRequest> request, std::optional<std::uint64_t> id,
                                               std::optional<RemotePeer> peer, RemoteDispatcher dispatch) {
    std::shared_ptr<RemoteRuntime> runtime = remote_runtime_handle();
    // A line without a verified caller or a readable request is refused below, so it must not
    // trigger a start-up.
    if (peer && request)
        runtime = co_await runtime_started_on_demand(std::move(runtime));
    RemoteAnswer answer;
    if (!peer)
        answer = entry_failure("forbidden");
    else if (!request)
        answer = entry_failure("invalid_remote_op");
    else if (!runtime)
        answer = entry_failure("remote_unavailable");
    else if (request->op == RemoteOp::relay_config_presence)
        answer = co_await relay_config_presence_answer(*request, *peer);
    else if (is_relay_control(request->op))
        answer = co_await relay_control_answer(*request, *peer);
    else
        answer = co_await checked_dispatch(std::move(*request), std::move(runtime), *peer, dispatch);
    auto reply = finish_remote_reply(std::move(answer));
    // An answer no JSON text can carry still gets a reply, so the client is not left waiting.
    Json out = reply ? std::move(*reply) : *finish_remote_reply(entry_failure("invalid_json"));
    // Added after the fallback is chosen, so a substituted "invalid_json" reply still carries the
    // id of its request.
    if (id)
        out["id"] = *id;
    co_return out;
}

}  // namespace ct::remote
