// Frames on the agent socket, the agent's end: reading one frame (a JSON header line and the
// raw key input it may announce), writing a reply with its payload, and the first exchange
// of a connection (hello or launch) under its time limit.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-agent/agent_protocol.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::agent {

// Reads one frame. The header is read a byte at a time, so that nothing after its LF is
// taken with it, and holds at most 65,536 bytes; it must be one JSON value. When it
// announces key input (key_input_length), exactly that many raw bytes follow; the header
// then carries them as `data`, base64url text without padding, in place of `input_len`.
// Raw bytes are kept in wiped storage, also when the read is abandoned.
boost::asio::awaitable<base::Result<base::json::JsonBox>> read_agent_frame(platform::PipeConnection& connection,
                                                                           const FrameTexts& texts);

// Writes the reply as one compact line with its members in ascending order, then the
// payload's raw bytes when there is one.
boost::asio::awaitable<base::Status> write_agent_reply(platform::PipeConnection& connection,
                                                       const base::json::Json& reply,
                                                       const base::SecretBuffer* payload);

// Writes `line` and reads one reply frame, all within `limit`; when it passes first the
// result is a timed-out error.
boost::asio::awaitable<base::Result<base::json::JsonBox>> exchange_first_line(platform::PipeConnection& connection,
                                                                              std::string_view line,
                                                                              std::chrono::nanoseconds limit,
                                                                              const FrameTexts& texts);

}  // namespace ct::agent
