// What the approval gate asks of the owner's user-session agent, and the gated
// authentication built on it. The helper hands in the session's agent link behind OwnerAgent;
// the link itself (request framing, waiting for the agent, its 130 s time-out and texts)
// belongs to the platform library.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"

namespace ct::core {

inline constexpr auto kOwnerAnswerTimeout = std::chrono::seconds(130);

class OwnerAgent {
  public:
    virtual ~OwnerAgent() = default;
    // The agent's "authenticate" request with `reason`, answered within 130 s: success only
    // when the agent answered "approved"; otherwise the failure's text (no agent, a link
    // error, a denial, a malformed reply).
    virtual boost::asio::awaitable<ct::base::Status> authenticate(std::string reason) = 0;
    // The agent's "confirm" request: the owner's answer (true only when the owner confirmed),
    // or an error when the owner could not be asked or did not answer (no agent, a link error,
    // a dialog that could not be shown, a time-out). Callers treat an error as no, reported
    // with its own text rather than as the owner's refusal. Both waits should end when the
    // awaiting coroutine is cancelled; callers check again afterwards either way.
    virtual boost::asio::awaitable<ct::base::Result<bool>> confirm(std::string message, std::string ok_label) = 0;
};

// The owner's authentication under the unlock gate of `data_dir`: busy and recent-failure
// refusals with the gate's texts (nothing recorded); otherwise the agent is asked, approval
// clears the recorded failure and every other outcome records one. The gate is released on
// every path, also when the caller abandons the wait.
boost::asio::awaitable<ct::base::Status> agent_authenticate_unlock(std::filesystem::path data_dir, OwnerAgent& agent,
                                                                   std::string reason);

}  // namespace ct::core
