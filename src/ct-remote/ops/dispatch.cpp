/*
 * Routes one remote request to its operation and returns that operation's answer. The timers are
 * run first on the blocking lane, and a failure there ends the request before the operation
 * starts. The switch then hands each operation the runtime and, where it needs them, the raw
 * parameters and the peer. The request stays in the dispatcher's coroutine frame while the
 * operation is awaited, which keeps the references to its parameters valid. A separate helper
 * searches JSON arrays by `jti` and can be resumed where it stopped.
 */
#include "ct-remote/ops/dispatch.hpp"

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-remote/ops/account_recover.hpp"
#include "ct-remote/ops/client_timeout.hpp"
#include "ct-remote/ops/device_ops.hpp"
#include "ct-remote/ops/directive_issue.hpp"
#include "ct-remote/ops/grant_ops.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/ops/pair_ops.hpp"
#include "ct-remote/ops/pending_ops.hpp"
#include "ct-remote/ops/status_ops.hpp"
#include "ct-remote/ops/wait_decide_ops.hpp"
#include "ct-remote/relay/presence_update.hpp"
#include "ct-remote/ops/relay_ops.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::records::RemoteOp;

namespace {

RemoteAnswer dispatch_failure(std::string_view code) { return RemoteAnswer::failure(std::string(code), std::string(code)); }

// Turns a bare status into an answer: success becomes {}, and an error without a code is reported
// as "state_unavailable".
RemoteAnswer answer_of(const ct::base::Status& status) {
    if (status)
        return RemoteAnswer::success(Json::object());
    return dispatch_failure(status.error().code.value_or("state_unavailable"));
}

// Returns a reference into `value`, or to a static null when the member is missing, so the result
// is valid only as long as `value` is. The static saves the missing case from referring to a
// temporary.
const Json& jti_of(const Json& value) {
    static const Json null_value;
    const Json* jti = ct::base::json::find_member(value, "jti");
    return jti ? *jti : null_value;
}

}  // namespace

// The timer pass holds the state lock and commits, so it runs on the blocking lane.
asio::awaitable<ct::base::Status> tick_remote_timers(RemoteRuntime& runtime) {
    // The lambda refers to `runtime` without owning it; the dispatcher's shared pointer keeps it
    // alive during the pass.
    auto ticked = co_await ct::async::run_blocking([&] { return runtime.run_remote_timers(); },
                                                   ct::async::LaneWork::write);
    // Two results are nested here: the outer one tells whether the lane ran the work at all, the
    // inner one is what the timers themselves reported.
    if (!ticked)
        co_return ct::base::coded_error("cancelled");
    co_return std::move(*ticked);
}

// Takes request, runtime and peer by value so that they live in this coroutine's frame across
// every suspension; the operations below are given references into it. A failed timer pass is
// answered with its own code and no operation runs.
asio::awaitable<RemoteAnswer> dispatch_remote_op(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime,
                                                 RemotePeer peer) {
    // Every request sees the timers as of its own arrival, whatever the timer task's pace.
    if (auto ticked = co_await tick_remote_timers(*runtime); !ticked)
        co_return answer_of(ticked);
    // Each case returns, so the line after the switch is reached only by a value that no case
    // names. A new operation without a case here is therefore answered "remote_unavailable".
    switch (request.op) {
        case RemoteOp::relay_config_presence:
        case RemoteOp::relay_control_poll:
        case RemoteOp::relay_control_complete:
        case RemoteOp::relay_control_sign:
            // Served by the request entry before the dispatcher; reaching here is a wrong road.
            co_return dispatch_failure("forbidden");
        case RemoteOp::presence_update:
            co_return co_await presence_update(runtime, *request.params);
        case RemoteOp::client_timeout_observed:
            co_return co_await client_timeout_observed(runtime, peer);
        case RemoteOp::pending_list:
            co_return co_await pending_list_op(*request.params, runtime, peer);
        case RemoteOp::pending_for_agent:
            co_return co_await pending_for_agent_op(*request.params, runtime, peer);
        case RemoteOp::pending_stop_block:
            co_return co_await pending_stop_block_op(*request.params, runtime, peer);
        case RemoteOp::wait:
            co_return co_await wait_op(*request.params, runtime, peer);
        case RemoteOp::decide:
            co_return co_await decide_op(*request.params, runtime);
        case RemoteOp::devices_list:
            co_return co_await devices_list_op(runtime);
        case RemoteOp::devices_rename:
            co_return co_await devices_rename_op(*request.params, runtime);
        case RemoteOp::devices_revoke:
            co_return co_await devices_revoke_op(*request.params, runtime);
        case RemoteOp::status:
            co_return co_await status_op(runtime, peer);
        case RemoteOp::audit_list:
            co_return co_await audit_list_op(*request.params, runtime);
        case RemoteOp::relay_inbound:
            co_return co_await relay_inbound(runtime, *request.params);
        case RemoteOp::relay_outbound_poll:
            co_return co_await relay_outbound_poll(runtime, *request.params, steady_poll_timing());
        case RemoteOp::relay_outbound_ack:
            co_return co_await relay_outbound_ack(runtime, *request.params);
        case RemoteOp::relay_status:
            co_return co_await relay_status(runtime, *request.params);
        case RemoteOp::sign_identity:
            co_return co_await sign_identity(runtime, *request.params);
        case RemoteOp::relay_identity:
            co_return co_await relay_identity(runtime);
        case RemoteOp::pair_start:
            co_return co_await pair_start_request_op(*request.params, runtime, peer);
        case RemoteOp::pair_complete:
            co_return co_await pair_complete_request_op(*request.params, runtime, peer);
        case RemoteOp::pair_confirm:
            co_return co_await pair_confirm_request_op(*request.params, runtime, peer);
        case RemoteOp::grant_issue:
            co_return co_await grant_issue_op(*request.params, runtime, peer);
        case RemoteOp::grant_list:
            co_return co_await grant_list_op(*request.params, runtime);
        case RemoteOp::grant_revoke:
            co_return co_await grant_revoke_op(*request.params, runtime);
        case RemoteOp::directive_issue:
            co_return co_await directive_issue_op(*request.params, runtime);
        // This operation gets the startup context and only the kind of the peer, and yields a
        // result that `op_answer` turns into an answer.
        case RemoteOp::account_recover:
            co_return op_answer(
                co_await recover_remote_account(remote_startup_context(), peer.kind, *request.params, runtime));
    }
    co_return dispatch_failure("remote_unavailable");
}

// Resumable search: start with `from` at 0 and call again with the same variable to get the next
// match. With the ids a, b, a and a probe of a, the first call returns element 0 and leaves `from`
// at 1, the second returns element 2 and leaves it at 3, and the third returns null.
const Json* find_by_jti(const Json& items, const Json& probe, std::size_t& from) {
    if (!items.is_array())
        return nullptr;
    // A probe without the member is searched for as null, so it matches elements that lack the
    // member or hold null.
    const Json& wanted = jti_of(probe);
    while (from < items.size()) {
        // The position moves on before the comparison, which is why after a match the element sits
        // at `from - 1`; callers use that to reach it.
        const Json& item = items[from++];
        if (jti_of(item) == wanted)
            return &item;
    }
    return nullptr;
}

}  // namespace ct::remote
