// Serve mode: the agent's connection to the helper's agent socket. It says hello, answers
// the helper's requests one at a time until the connection breaks, then waits and connects
// again; it ends only when the helper refuses the user or the agent's own user checks fail.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-agent/presence_reporter.hpp"
#include "ct-agent/request_outcome.hpp"
#include "ct-agent/runtime.hpp"
#include "ct-agent/user_checks.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::agent {

// What the loop works with; every empty member takes the installed default.
struct AgentLinkOptions {
    platform::PipeConnector connect;   // connect_helper_pipe on the agent socket
    std::shared_ptr<AgentClock> clock;  // the system clock
    IdentitySource identity;            // query_own_identity
    std::shared_ptr<const RequestHandlers> handlers;  // agent_request_handlers()
    PresenceFactory presence;           // reported_presence
};

// The connector of both modes: connect_helper_pipe on the agent socket, checking that the
// server is the installed helper, within 5 s.
platform::PipeConnector agent_socket_connector();

// The serve-mode loop. Runs on a strand, which it shares with its presence reporters;
// blocking work goes to `blocking`.
boost::asio::awaitable<void> run_agent_link(ct::async::BlockingLane& blocking, const AgentLinkOptions& options);

// Writes the hello line and reads one reply frame, within 10 s.
boost::asio::awaitable<base::Result<base::json::JsonBox>> exchange_agent_hello(platform::PipeConnection& connection);

}  // namespace ct::agent
