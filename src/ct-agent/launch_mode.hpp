// Launch mode: the owner (at log-in, or by hand) asks the running helper to start the
// serving agent in the console session. It retries with a growing pause while the helper
// is unreachable or refuses for another reason, and ends once the helper accepted the
// request or refused the user.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-agent/runtime.hpp"
#include "ct-agent/user_checks.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::agent {

// Every empty member takes the installed default (as for serve mode).
struct LaunchOptions {
    platform::PipeConnector connect;
    std::shared_ptr<AgentClock> clock;
    IdentitySource identity;
};

// How a mode ended: the exit status and what to print on standard output and error.
struct ModeEnd {
    int status = 0;
    std::string_view out;
    std::string_view err;
};

// The launch-mode main, given the arguments after the program name: help and usage, the
// user checks, then connection attempts until the helper gives a final answer.
boost::asio::awaitable<ModeEnd> run_launch_mode(const std::vector<std::string>& args, const LaunchOptions& options);

// Writes the launch line and reads one reply frame, within 10 s.
boost::asio::awaitable<base::Result<base::json::JsonBox>> exchange_agent_launch(platform::PipeConnection& connection);

}  // namespace ct::agent
