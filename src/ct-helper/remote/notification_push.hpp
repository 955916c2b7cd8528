// Approval notifications on an MCP client's local session: each resolved approval of its agent
// process is written as one line of the session, whole, through the session's shared writer,
// so that it never interleaves with a reply.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::helper {

class SessionWriter;

// Writes notifications until the source fails (the runtime replaced among its causes) or a
// write fails; a task of the session, which cancels it when it ends. Its end is not the
// session's.
boost::asio::awaitable<void> push_approval_notifications(std::shared_ptr<remote::RemoteRuntime> runtime,
                                                         remote::RemotePeer peer, std::shared_ptr<SessionWriter> writer);

}  // namespace ct::helper
