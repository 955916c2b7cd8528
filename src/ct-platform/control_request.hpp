// Control requests: one-shot exchanges with the helper that are not a session. One request
// line, then one reply header line, then, when the header announces one, a short binary
// payload (how a hardware-protected key travels without being put into JSON).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::platform {

inline constexpr std::size_t kControlHeaderLimit = 65536;  // bytes before the LF
inline constexpr std::size_t kControlPayloadLimit = 8192;
inline constexpr std::size_t kControlPayloadBufferSize = kControlPayloadLimit + 1;
inline constexpr auto kControlRequestLimit = std::chrono::seconds(140);

inline constexpr std::string_view kControlReplyTooLarge = "control reply too large";
inline constexpr std::string_view kEnclaveRequestFailed = "enclave request failed";
inline constexpr std::string_view kInvalidPayloadLength = "invalid enclave payload length";
inline constexpr std::string_view kControlRequestTimedOut = "Corsanth control request timed out";

// The fixed payload buffer. It is allocated once, pinned in RAM, kept out of core dumps,
// starts zeroed and is never reallocated; it is wiped on every failure of a request and
// when it goes. Its holder wipes it after use.
class ControlPayload {
  public:
    ControlPayload() : buffer_(kControlPayloadBufferSize) {}
    ControlPayload(const ControlPayload&) = delete;
    ControlPayload& operator=(const ControlPayload&) = delete;

    // The payload of the last request (empty when it had none).
    std::span<const std::uint8_t> bytes() const noexcept { return {buffer_.data(), size_}; }
    // All 8,193 bytes, whatever the last request left there.
    std::span<const std::uint8_t> whole() const noexcept { return buffer_.span(); }
    // Zeroes the whole buffer and empties the payload.
    void wipe() noexcept;
    // Zeroes the whole buffer and gives its first `size` bytes (at most 8,192) for a
    // payload of that length to be read into.
    std::span<std::uint8_t> receive(std::size_t size) noexcept;

  private:
    ct::base::PinnedSecret buffer_;
    std::size_t size_ = 0;
};

struct ControlReply {
    ct::base::json::JsonBox header;
    bool has_payload = false;  // then the payload is in the request's ControlPayload
};

// Opens the connection a request runs on. The default opens the helper's socket with
// connect_helper_pipe.
using PipeConnector = std::function<boost::asio::awaitable<ct::base::Result<PipeConnection>>()>;

// The connector's connection, or connect_helper_pipe() when `connect` is empty.
boost::asio::awaitable<ct::base::Result<PipeConnection>> open_connection(PipeConnector connect);

struct ControlOptions {
    std::chrono::steady_clock::duration limit = kControlRequestLimit;  // the timed forms
    PipeConnector connect;
};

// The request line: {"command":…,"op":"control","request":…} written compactly with every
// object's members in ascending byte order, then LF. Kept in wiped storage: a request may
// carry a passphrase.
ct::base::json::String build_control_request_line(std::string_view command, const ct::base::json::Json& request);

// The length a payload header announces (the header is an object with `len`). Fails with
// the header's `error` text (an empty one stays empty) or "enclave request failed" when
// `ok` is not the literal true, then with "invalid enclave payload length" unless `len` is
// an unsigned integer from 1 to 8,192.
ct::base::Result<std::size_t> parse_control_reply_header(const ct::base::json::Json& header);

// One control request: connect, write the line, read the header a byte at a time (at most
// 65,536 bytes before LF; a member given twice keeps its last value), and when it is an
// object with `len`, exactly that many payload bytes into `payload`. `payload` must outlive
// the task. Failures: the connection's error, the stream's error, "control reply too
// large", the JSON reader's error, the header's failure, an unexpected end of file (code
// "unexpected_eof", stream_error). On every failure and on cancellation the payload buffer is zeroed.
boost::asio::awaitable<ct::base::Result<ControlReply>> control_request(std::string command,
                                                                       ct::base::json::JsonBox request,
                                                                       ControlPayload& payload,
                                                                       PipeConnector connect = {});

// control_request bounded by `limit` (140 s unless the caller passes less) for the whole
// exchange; when it passes, the request is abandoned and the result is the timed-out error
// "Corsanth control request timed out".
boost::asio::awaitable<ct::base::Result<ControlReply>> control_request_timed(
    std::string command, ct::base::json::JsonBox request, ControlPayload& payload, ControlOptions options = {});

// For callers outside the asynchronous runtime: runs control_request_timed on a
// single-threaded runtime of its own and blocks the calling thread until it ends.
ct::base::Result<ControlReply> run_control_request(std::string command, ct::base::json::JsonBox request,
                                                   ControlPayload& payload, ControlOptions options = {});

}  // namespace ct::platform
