// The paired devices as the owner's command line lists and renames them.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/directives/issuing.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// {devices}: every stored device by row id, revoked ones marked.
boost::asio::awaitable<RemoteAnswer> devices_list_op(std::shared_ptr<RemoteRuntime> runtime);

// Revokes a paired device (here, to the other peers and at the relay) once the owner
// confirmed at the strong level; {}.
boost::asio::awaitable<RemoteAnswer> devices_revoke_op(const ct::base::json::Json& params,
                                                       std::shared_ptr<RemoteRuntime> runtime);

// A new label for a device. Another device reached through the relay that runs directives
// renames itself: the label goes to it as a `set_device_label` directive and its result is
// awaited on `wait` ("device_rename_failed" when it refuses). Any other device, this one
// included, is renamed here after the owner confirmed at the strong level.
boost::asio::awaitable<RemoteAnswer> devices_rename_op(const ct::base::json::Json& params,
                                                       std::shared_ptr<RemoteRuntime> runtime, DirectiveWaitClock wait);
// The same, the result awaited on the steady clock.
boost::asio::awaitable<RemoteAnswer> devices_rename_op(const ct::base::json::Json& params,
                                                       std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
