// The two ends of a remote approval as local programs drive them: the requester's bounded wait
// for its outcome, and this device's owner deciding a request another device sent here.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// The budget a wait keeps to: the caller's declared `runtime_budget_s` when it is an unsigned
// integer, else 50, never above the caller's ceiling.
std::uint64_t wait_budget_s(const ct::records::WaitParams& params, const RemotePeer& peer);

// The approval's ToolResult once it has an outcome, or still_pending at the bound.
boost::asio::awaitable<RemoteAnswer> wait_op(const ct::base::json::Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                             const RemotePeer& peer);

// {sent: true} once the owner's decision is signed, recorded and queued for the requester.
boost::asio::awaitable<RemoteAnswer> decide_op(const ct::base::json::Json& params,
                                               std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
