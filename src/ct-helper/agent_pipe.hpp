// The agent socket: the per-user agent that this listener starts for the owner says hello
// here and then serves the helper's dialog and hardware-key requests; the owner's ct-agent
// asks here for that agent to be started. Connections are handled one at a time inside the
// listener, which also watches the started agent every 10 seconds.
#pragma once

#include <memory>

#include "ct-base/json.hpp"
#include "ct-helper/pipe_handlers.hpp"

namespace ct::helper {

std::unique_ptr<PipeHandler> make_agent_pipe_handler(HandlerContext context);

// The line an accepted agent gets: {"ok":true}, with "device_id" once the remote runtime
// has stored the helper's device id.
ct::base::json::Json agent_hello_accepted_reply();

}  // namespace ct::helper
