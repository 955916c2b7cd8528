// The body of credential_wait_approval: waits within its budget for the owner's decision on
// one pending approval and answers what the requesting tool would have answered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/args.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// Once approved: the re-run of the call this worker remembers for the approval, else the
// result shaped by the approval's frontend continuation, else the approval status. A call
// remembered for an approval that ended otherwise is discarded.
boost::asio::awaitable<ToolOutcome> wait_approval(const ToolCall& call, WaitArgs args);

}  // namespace ct::mcp
