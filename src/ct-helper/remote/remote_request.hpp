// Remote request lines, and the remote requests inside a ready local session: each runs as a
// task of the session, holding one of its request permits, and writes its own reply line.
// Only the agent's presence update is served; every other request is answered with code and
// message "remote_unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-helper/admission.hpp"

namespace ct::records {
enum class RemoteOp : std::uint8_t;
}

namespace ct::helper {

class SessionWriter;

// One remote request line: the operation, its params exactly as given (null counts as
// given) and every other member under its name (`id` and `notifications` among them).
struct RemoteRequest {
    ct::records::RemoteOp op{};
    ct::base::json::JsonBox params;
    ct::base::json::JsonBox extra;  // an object
};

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

// The reply to one request, or to a line that is no request (with the reader's code); `id`
// is left out when it is null.
boost::asio::awaitable<ct::base::json::Json> remote_reply(const ct::base::Result<RemoteRequest>& parsed,
                                                          const ct::base::json::Json* id,
                                                          const std::optional<remote::RemoteCallerInfo>& caller);

// Answers one request (or its parse error); `id` is the line's id, left out of the reply when
// there is none.
boost::asio::awaitable<void> handle_remote_request(const ct::base::Result<RemoteRequest>& parsed,
                                                   const std::optional<std::uint64_t>& id,
                                                   const std::optional<remote::RemoteCallerInfo>& caller,
                                                   SessionWriter& writer);

}  // namespace ct::helper
