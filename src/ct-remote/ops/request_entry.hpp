// The way into the remote operations: which caller may run which operation, the roads that
// bypass the dispatcher, the check that the runtime is still this helper's, and the audit of
// every refused or failed request. Two forms share it: the remote session's (whose race with
// its connection is the session's) and the one of a request inside a local session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// The dispatcher the entry hands a permitted request to; production passes
// dispatch_remote_op.
using RemoteDispatcher = std::function<boost::asio::awaitable<RemoteAnswer>(
    RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer)>;

// The operations each caller may ask for, searched front to back.
std::span<const ct::records::RemoteOp> allowed_remote_ops(RemoteCaller caller);
bool remote_op_permitted(RemoteCaller caller, ct::records::RemoteOp op);

// One request of a remote session, without the watch on its connection: the relay
// configuration check, relay control and account recovery (with the session's runtime or
// without one) answered on their own roads; a missing runtime is started first where the
// remote vault exists; still without one, "forbidden" for an operation the caller may not ask
// for, the bootstrap pairing for a permitted remote.pair.start or remote.pair.complete, and
// "remote_unavailable" otherwise, nothing audited; with one, the identity check (only
// "remote_identity_changed" stops the request), the permission check (a refusal audited
// "ipc_rejected"), the dispatcher, and the audit of its failure ("audit_unavailable" when
// that entry cannot be written).
boost::asio::awaitable<RemoteAnswer> enter_remote_request(RemoteRequest request, std::shared_ptr<RemoteRuntime> runtime,
                                                          RemotePeer peer, RemoteDispatcher dispatch);

// One remote request inside a local session, on the runtime installed now: "forbidden" for a
// session without a verified caller (even when the line was no request), "invalid_remote_op"
// for a line that was no request, "remote_unavailable" without a runtime (started first where
// the remote vault exists; this form sets nothing up, so neither pairing nor recovery runs
// without a runtime); then the relay roads and the checks of the session form (account
// recovery goes to the dispatcher here).
// The reply object, with `id` set when there is one.
boost::asio::awaitable<ct::base::json::Json> run_local_remote_request(std::optional<RemoteRequest> request,
                                                                      std::optional<std::uint64_t> id,
                                                                      std::optional<RemotePeer> peer,
                                                                      RemoteDispatcher dispatch = dispatch_remote_op);

}  // namespace ct::remote
