// The MCP line transport over one connected stream socket: messages are JSON texts, one per
// line. Reading cuts lines (a trailing CR dropped, empty lines skipped, over-long lines
// discarded up to their line feed); writing sends whole lines in the order they were handed
// over, through one writer shared by answers and notifications.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"
#include "ct-async/line_reader.hpp"

namespace ct::mcp::layer {

using Stream = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kLineLimit = 16 * 1024 * 1024;  // bytes before the line feed
// Bytes of lines handed over and not yet written past which a reader should hold off.
inline constexpr std::size_t kQueuedBytesBound = 1024 * 1024;

// A message's line as sent (without its line feed): the compact JSON text, byte for byte as
// ct::base::json::write_compact writes it.
ct::base::json::String compact_line_text(const ct::base::json::Json& message);

class LineTransport : public std::enable_shared_from_this<LineTransport> {
  public:
    explicit LineTransport(Stream stream);
    LineTransport(const LineTransport&) = delete;
    LineTransport& operator=(const LineTransport&) = delete;

    enum class Input {
        line,      // a message line
        too_long,  // a line over the limit, discarded through its line feed
        end,       // the stream ended, failed, or the transport was closed
    };
    // The next non-empty line into `line`. Only one reader at a time.
    boost::asio::awaitable<Input> read(ct::base::SecretBuffer& line);

    // Hands the compact text of `message` and a line feed to the writer: false once the
    // transport is closed (the message is dropped then). Lines go out whole, in order.
    bool send(const ct::base::json::Json& message);

    // Completes once the lines not yet written are at most `kQueuedBytesBound` bytes, or the
    // transport is closed: a client that does not read its answers is not read from either.
    // Waiters and writers share one thread (the transport's executor is not run by several).
    boost::asio::awaitable<void> until_queue_has_room();
    // Completes once every line handed over has been written, or the transport is closed.
    boost::asio::awaitable<void> until_written();
    std::size_t queued_bytes() const;

    bool closed() const;
    // Stops reading and writing; queued lines are dropped.
    void close();

  private:
    boost::asio::awaitable<void> write_queued(std::shared_ptr<LineTransport> self);

    Stream stream_;
    async::LineReader reader_;
    mutable std::mutex mutex_;
    std::deque<ct::base::json::String> queue_;
    std::size_t queued_bytes_ = 0;  // the queue and the line being written
    boost::asio::steady_timer room_;  // cancelled when the queue falls to the bound or empties
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace ct::mcp::layer
