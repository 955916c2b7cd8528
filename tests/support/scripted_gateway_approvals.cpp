/*
 * Answers gateway approval calls from scripts set by a test. Each request or wait is logged and
 * takes a step from its own queue through next; the step is answered at once, after a delay, or
 * when the test calls decide. One mutex guards the queues, the log and the decision, and it is not
 * held while a coroutine is suspended.
 */
#include "support/scripted_gateway_approvals.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::test {

namespace asio = boost::asio;

void ScriptedGatewayApprovals::script_requests(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    requests_.assign(steps.begin(), steps.end());
}

void ScriptedGatewayApprovals::script_waits(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    waits_.assign(steps.begin(), steps.end());
}

void ScriptedGatewayApprovals::decide(Step answer) {
    {
        std::lock_guard lock(mutex_);
        decision_ = std::move(answer);
    }
    // Notifies after the lock is released, since the waiting check in play takes the same mutex.
    changes_.notify();
}

// Steps that wait for a decision block again until the next decide.
void ScriptedGatewayApprovals::withdraw() {
    std::lock_guard lock(mutex_);
    decision_.reset();
}

std::vector<ScriptedGatewayApprovals::Call> ScriptedGatewayApprovals::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedGatewayApprovals::count(std::string_view op) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Call& call : calls_)
        n += call.op == op ? 1 : 0;
    return n;
}

// The call is logged before the queue is looked at, so calls that find no script are counted too.
// The last step is never removed: a script of A, B answers A, B, B and so on.
ScriptedGatewayApprovals::Step ScriptedGatewayApprovals::next(std::deque<Step>& steps, Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (steps.empty())
        return failure("no scripted answer");
    Step step = steps.front();
    if (steps.size() > 1)
        steps.pop_front();
    return step;
}

// Both a step without a result and a result that does not parse come back as errors, the second
// quoting the bad text.
proxy::ApprovalAnswer ScriptedGatewayApprovals::to_answer(const Step& step) {
    if (!step.result)
        return base::Error::other(step.error);
    auto parsed = base::json::parse(*step.result);
    if (!parsed)
        return base::Error::other("bad scripted JSON: " + *step.result);
    return base::json::JsonBox(parsed->release());
}

asio::awaitable<proxy::ApprovalAnswer> ScriptedGatewayApprovals::play(const Step& given) {
    // Works on a copy, because a decision replaces the whole step.
    Step step = given;
    if (step.mode == Step::Mode::after_delay) {
        asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
        co_await timer.async_wait(asio::use_awaitable);
    } else if (step.mode == Step::Mode::on_decision) {
        std::function<bool()> decided = [this] {
            std::lock_guard lock(mutex_);
            return decision_.has_value();
        };
        co_await proxy::wait_until(changes_, std::move(decided));
        std::lock_guard lock(mutex_);
        // Only the decision's answer is used; its own mode and delay are ignored. The decision
        // stays set, so later waiting steps get the same answer until withdraw or another decide.
        step = *decision_;
    }
    co_return to_answer(step);
}

asio::awaitable<proxy::ApprovalAnswer> ScriptedGatewayApprovals::request_approval(
    const proxy::GatewayApprovalRequest& request) {
    Step step = next(requests_, Call{"request", {}, {}, request});
    if (step.mode == Step::Mode::at_once)
        co_return to_answer(step);
    // The step lives in this coroutine's frame, which outlasts play, so passing it by reference
    // holds across the suspension.
    co_return co_await play(step);
}

asio::awaitable<proxy::ApprovalAnswer> ScriptedGatewayApprovals::wait_approval(const std::string& approval_id,
                                                                              std::chrono::milliseconds maximum) {
    Step step = next(waits_, Call{"wait", approval_id, maximum, {}});
    if (step.mode == Step::Mode::at_once)
        co_return to_answer(step);
    co_return co_await play(step);
}

// extra is raw JSON members, added without escaping or a leading comma: "a1", 5 and "x":1 give
// {"status":"approval_pending","approval_id":"a1","expires_at":5,"x":1}.
std::string pending_result(std::string_view approval_id, std::int64_t expires_at, std::string_view extra) {
    std::string out = R"({"status":"approval_pending","approval_id":")" + std::string(approval_id) +
                      R"(","expires_at":)" + std::to_string(expires_at);
    if (!extra.empty())
        out.append(",").append(extra);
    return out + "}";
}

}  // namespace ct::test
