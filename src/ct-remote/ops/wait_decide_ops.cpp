/*
 * Runs the wait for and the decision on a remote approval: parameters are read into typed records
 * first, and only then does the runtime get involved. Errors from reading and from the approval
 * itself leave by the same op_failure path. The wait is bounded twice, by the requested
 * milliseconds and by a budget that wait_budget_s works out in seconds.
 */
#include "ct-remote/ops/wait_decide_ops.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-records/approval_decision.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/approvals/wait.hpp"
#include "ct-remote/relay/inbound_decide.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::json::Json;

namespace {

constexpr std::uint64_t kUndeclaredWaitBudgetSecs = 50;

}  // namespace

std::uint64_t wait_budget_s(const ct::records::WaitParams& params, const RemotePeer& peer) {
    std::uint64_t declared = kUndeclaredWaitBudgetSecs;
    // The default also covers a value of the wrong type. With a ceiling of 300, a declared 120
    // gives 120, while -5 or the text "120" falls back to 50; with a ceiling of 30 all three give
    // 30.
    if (const Json* given = ct::base::json::find_member(params.extra_fields, "runtime_budget_s");
        given && given->is_number_unsigned())
        declared = given->get<std::uint64_t>();
    return std::min(declared, peer.runtime_budget_s);
}

asio::awaitable<RemoteAnswer> wait_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                      const RemotePeer& peer) {
    auto read = ct::records::read_params<ct::records::WaitParams>(params);
    if (!read)
        co_return op_failure(read.error());
    auto outcome = co_await wait_for_decision(std::move(runtime), read->approval_id, read->max_wait_ms,
                                              wait_budget_s(*read, peer), peer.uid, peer.agent_pid);
    if (!outcome)
        co_return op_failure(outcome.error());
    co_return RemoteAnswer::success(ct::records::tool_result_to_value(*outcome));
}

asio::awaitable<RemoteAnswer> decide_op(const Json& params, std::shared_ptr<RemoteRuntime> runtime) {
    auto intent = ct::records::read_params<ct::records::DecideIntent>(params);
    if (!intent)
        co_return op_failure(intent.error());
    if (auto decided = co_await decide_approval(std::move(runtime), std::move(*intent), false); !decided)
        co_return op_failure(decided.error());
    co_return RemoteAnswer::success(Json{{"sent", true}});
}

}  // namespace ct::remote
