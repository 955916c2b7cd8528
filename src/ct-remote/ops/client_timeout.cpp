/*
 * Records that a caller's client timed out: one audit entry is appended under the state lock,
 * built from the peer's pid and uid and a fixed budget.
 */
#include "ct-remote/ops/client_timeout.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

using ct::base::json::Json;

boost::asio::awaitable<RemoteAnswer> client_timeout_observed(std::shared_ptr<RemoteRuntime> runtime,
                                                             const RemotePeer& peer) {
    Json members = Json::object();
    members["agent_pid"] = peer.agent_pid;
    members["uid"] = peer.uid;
    members["runtime_budget_s"] = kObservedTimeoutBudgetSecs;
    auto recorded = co_await with_remote_state(*runtime, [&](StateGuard& state) {
        return runtime->append_remote_audit(state, "client_timeout_observed", members);
    });
    if (!recorded) {
        // An error that carries no code is reported as "state_unavailable"; the code also serves
        // as the message text.
        const std::string code = recorded.error().code.value_or("state_unavailable");
        co_return RemoteAnswer::failure(code, code);
    }
    co_return RemoteAnswer::success(Json::object());
}

}  // namespace ct::remote
