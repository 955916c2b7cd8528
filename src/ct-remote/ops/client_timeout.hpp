// An MCP caller's report that its client timed out: recorded in the remote audit chain with
// the caller's own identifiers, never with anything the report says about itself.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/state/remote_answer.hpp"

namespace ct::remote {

// The `runtime_budget_s` every such record carries.
inline constexpr std::uint64_t kObservedTimeoutBudgetSecs = 50;

// "client_timeout_observed" {agent_pid, uid, runtime_budget_s 50} of `peer`; {} or the lock's
// or the audit's code.
boost::asio::awaitable<RemoteAnswer> client_timeout_observed(std::shared_ptr<RemoteRuntime> runtime,
                                                             const RemotePeer& peer);

}  // namespace ct::remote
