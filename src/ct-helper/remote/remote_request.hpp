// Remote requests inside a ready local session: each runs as a task of the session, holding
// one of its request permits, and writes its own reply line. Only the agent's presence
// update is served; every other request is answered with code and message
// "remote_unavailable".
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

namespace ct::helper {

class SessionWriter;

struct RemoteRequest {
    std::string op;
    ct::base::json::JsonBox params;  // an empty object when left off
};

// A JSON object with a text "op" and, when present, an object "params".
ct::base::Result<RemoteRequest> parse_remote_request(std::string_view line);
// The same over a line already parsed.
ct::base::Result<RemoteRequest> read_remote_request(const ct::base::json::Json& value);

// The reply to one request (or its parse error); `id` is left out when it is null.
ct::base::json::Json remote_reply(const ct::base::Result<RemoteRequest>& parsed, const ct::base::json::Json* id,
                                  const std::optional<remote::RemoteCallerInfo>& caller);

// Answers one request (or its parse error); `id` is the line's id, left out of the reply when
// there is none.
boost::asio::awaitable<void> handle_remote_request(const ct::base::Result<RemoteRequest>& parsed,
                                                   const std::optional<std::uint64_t>& id,
                                                   const std::optional<remote::RemoteCallerInfo>& caller,
                                                   SessionWriter& writer);

}  // namespace ct::helper
