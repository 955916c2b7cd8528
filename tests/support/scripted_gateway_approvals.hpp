// A gateway approval service whose answers the test scripts: per call of each operation an
// answer given at once (without suspending), after a delay, or once the test releases the
// decision; calls are recorded.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-proxy/gateway_approvals.hpp"

namespace ct::test {

class ScriptedGatewayApprovals final : public proxy::GatewayApprovals {
  public:
    struct Step {
        enum class Mode { at_once, after_delay, on_decision };
        Mode mode = Mode::at_once;
        std::optional<std::string> result;  // a JSON object text; none: `error` is the error text
        std::string error;
        std::chrono::milliseconds delay{0};
    };
    static Step answer(std::string json) { return Step{Step::Mode::at_once, std::move(json), {}, {}}; }
    static Step failure(std::string text) { return Step{Step::Mode::at_once, std::nullopt, std::move(text), {}}; }
    static Step later(Step step, std::chrono::milliseconds delay) {
        step.mode = Step::Mode::after_delay;
        step.delay = delay;
        return step;
    }
    // Waits until decide() (the step's own answer is not used).
    static Step on_decision() { return Step{Step::Mode::on_decision, std::nullopt, {}, {}}; }

    struct Call {
        std::string op;  // "request" or "wait"
        std::string approval_id;
        std::chrono::milliseconds maximum{0};
        proxy::GatewayApprovalRequest request;
    };

    // Steps taken one per call; the last one is repeated once the others are used.
    void script_requests(std::vector<Step> steps);
    void script_waits(std::vector<Step> steps);  // default: every wait waits for the decision
    // Releases every call waiting for the decision, and later ones, with this answer.
    void decide(Step answer);
    // Takes the decision back: later calls wait for the next one.
    void withdraw();

    std::vector<Call> calls() const;
    std::size_t count(std::string_view op) const;

    boost::asio::awaitable<proxy::ApprovalAnswer> request_approval(const proxy::GatewayApprovalRequest& request) override;
    boost::asio::awaitable<proxy::ApprovalAnswer> wait_approval(const std::string& approval_id,
                                                                std::chrono::milliseconds maximum) override;

  private:
    Step next(std::deque<Step>& steps, Call call);
    boost::asio::awaitable<proxy::ApprovalAnswer> play(const Step& step);
    static proxy::ApprovalAnswer to_answer(const Step& step);

    mutable std::mutex mutex_;
    std::deque<Step> requests_;
    std::deque<Step> waits_{on_decision()};
    std::optional<Step> decision_;
    std::vector<Call> calls_;
    proxy::ChangeNotifier changes_;
};

// A pending result with this id and expiry (extra members appended as they are).
std::string pending_result(std::string_view approval_id, std::int64_t expires_at, std::string_view extra = "");

}  // namespace ct::test
