// Remote request lines as a remote session reads them, and the race of one request against
// the session's connection: a client that goes away drops its request where it waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-remote/ops/request_entry.hpp"

namespace ct::helper {

class FrameReader;

using remote::RemoteRequest;

// A JSON object with `op` (one of the operation names, as a string or as {"name":null}) and
// `params`. The reader says only that it failed: "invalid_json" when the bytes are not one
// strict JSON value, "invalid_remote_op" when the value is not a request.
ct::base::Result<RemoteRequest> parse_remote_request(std::string_view line);
// The same over a value already parsed strictly; its failure is "invalid_remote_op".
ct::base::Result<RemoteRequest> read_remote_request(const ct::base::json::Json& value);

// The request id of a line or of a request's `extra`: its member `id` when that is a JSON
// integer from 0 to 2^64 − 1.
std::optional<std::uint64_t> request_id_of(const ct::base::json::Json& object);
// Whether a request's `extra` asks for approval notifications: only `notifications` true.
bool wants_notifications(const ct::base::json::Json& extra);

// The client left while its request ran: at the end of its input (no reason), or with a read
// error ("ipc_unavailable").
struct ClientGone {
    std::optional<std::string> reason;
};
using RemoteOutcome = std::variant<remote::RemoteAnswer, ClientGone>;

// Runs the request through the entry while it watches the session's connection without
// taking anything from it: bytes already in `reader`, or arriving early, end the watch and
// stay for the next frame; the end of input or a read error drops the request (its coroutine
// is cancelled and has ended when this returns).
boost::asio::awaitable<RemoteOutcome> handle_remote_request(RemoteRequest request,
                                                            std::shared_ptr<remote::RemoteRuntime> runtime,
                                                            remote::RemotePeer peer, FrameReader& reader,
                                                            remote::RemoteDispatcher dispatch);

}  // namespace ct::helper
