// Frames of the remote session protocol on a helper socket: LF-terminated lines of at most
// 1 MiB counting the LF, read 8 KiB at a time. First lines of connections may carry
// secrets, so every buffer that held bytes of the connection is wiped when released.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-helper/listener.hpp"
#include "ct-async/line_reader.hpp"

namespace ct::helper {

inline constexpr std::size_t kRemoteFrameLimit = 1048576;  // with its LF
inline constexpr std::size_t kRemoteReadChunk = 8192;

// read_remote_frame over one connection, keeping what was read after a frame for the next.
class FrameReader {
  public:
    // `received`: bytes already read from the connection, in front of what comes next.
    explicit FrameReader(LocalSocket& socket, ct::base::SecretBuffer received = {});

    // The next frame without its LF; nothing at a clean end (end of stream before a frame).
    // Errors (code and message): "payload_too_large", "truncated_frame", "ipc_unavailable".
    boost::asio::awaitable<ct::base::Result<std::optional<ct::base::SecretBuffer>>> read_frame();

    // The bytes read after the last frame, taken out of the reader.
    ct::base::SecretBuffer take_rest();

    // Whether bytes read from the connection wait in the reader for the next frame.
    bool holds_bytes() const { return reader_.has_pending(); }
    LocalSocket& socket() { return socket_; }

  private:
    LocalSocket& socket_;
    async::LineReader reader_;
};

// The strict JSON reading of one frame: one value, white space around it only, no member
// named twice at any depth (a peer and the helper must not read one line two ways), no
// number beyond a double, at most 127 nested levels.
ct::base::Result<ct::base::json::JsonBox> parse_json_line(std::string_view line);

}  // namespace ct::helper
