// What local programs see of this device's open remote approvals, and the agent hook's hold
// on an agent whose approval is still open. Each runs its locked section whole on the
// blocking lane and suspends nowhere else.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// {pending} of the caller's open approvals (an MCP caller only its own agent's, "forbidden"
// for another pid); a command-line caller also gets the requests other devices wait on here
// and {recent}, the decisions this device issued.
boost::asio::awaitable<RemoteAnswer> pending_list_op(const ct::base::json::Json& params,
                                                     std::shared_ptr<RemoteRuntime> runtime, const RemotePeer& peer);

// {pending: [{approval_id, expires_at, stop_hook_blocks}]}: the calling agent's unclaimed,
// unexpired open approvals.
boost::asio::awaitable<RemoteAnswer> pending_for_agent_op(const ct::base::json::Json& params,
                                                          std::shared_ptr<RemoteRuntime> runtime,
                                                          const RemotePeer& peer);

// One more held-back stop for an open approval of the caller's agent, within the configured
// limit: {allowed, blocks_left}. Reaching the limit is recorded once per approval.
boost::asio::awaitable<RemoteAnswer> pending_stop_block_op(const ct::base::json::Json& params,
                                                           std::shared_ptr<RemoteRuntime> runtime,
                                                           const RemotePeer& peer);

}  // namespace ct::remote
