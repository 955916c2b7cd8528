// What each of the helper's sockets does with an accepted connection: identify the client,
// apply the socket's rule (auditing refused peers), take a connection permit and spawn the
// task that serves it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ct-helper/connection_limits.hpp"
#include "ct-helper/listener.hpp"
#include "ct-helper/shutdown_signal.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-platform/launch_thread.hpp"
#include "ct-platform/sid.hpp"

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::helper {

// What every handler of this helper shares.
struct HandlerContext {
    platform::SidBytes owner_sid;
    std::string owner_sid_text;  // empty when it cannot be written
    std::shared_ptr<platform::AgentRegistry> agents;
    std::shared_ptr<platform::LaunchThread> launcher;  // where every program for the owner starts
    boost::asio::any_io_executor pool;  // the runtime, where connection tasks run
    std::shared_ptr<async::TaskSet> tasks;
    ListenerCells cells;
    SessionBook sessions{};  // the helper socket's live local sessions
    // The helper's one protocol environment, for the dispatcher's context of each request.
    std::shared_ptr<const protocols::ProtocolEnv> protocols{};
    std::shared_ptr<ShutdownSignal> stop;  // raised when the helper is asked to stop
};

// The helper socket: elevated processes to the first-message router, the owner's other
// processes to their local session.
std::unique_ptr<PipeHandler> make_helper_pipe_handler(HandlerContext context);

// The MCP launcher socket: the owner's processes only.
std::unique_ptr<PipeHandler> make_mcp_pipe_handler(HandlerContext context);

// The relay socket: the relay account's installed, signed ct-relay-client only.
std::unique_ptr<PipeHandler> make_relay_pipe_handler(HandlerContext context, platform::SidBytes relay_sid);

}  // namespace ct::helper
