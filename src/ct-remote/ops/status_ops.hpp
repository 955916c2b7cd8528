// How remote approval stands here, and the remote audit chain page by page, as the owner's
// command line and the MCP worker ask for them.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// The status report with the caller's budget ceiling; the command line also gets `pairing`
// (the pending pairing's status, or what the last one left, or null). Parameters are ignored.
boost::asio::awaitable<RemoteAnswer> status_op(std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer);

// One verified page of the remote audit chain ("invalid_json" for unreadable arguments,
// "invalid_page", "audit_chain_mismatch", the store's codes).
boost::asio::awaitable<RemoteAnswer> audit_list_op(const ct::base::json::Json& params,
                                                   std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
