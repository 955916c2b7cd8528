// Writing the helper's answers on a connection: one compact JSON line, optionally followed
// by raw bytes; and a session's writer, which sends each line whole under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"
#include "ct-helper/listener.hpp"
#include "ct-async/async_lock.hpp"

namespace ct::helper {

// Writes `value` as compact JSON and a line feed, then `payload`; false when the write
// failed or did not finish within `limit` (no limit: until it ends or is cancelled).
boost::asio::awaitable<bool> write_json_line(LocalSocket& socket, const ct::base::json::Json& value,
                                             std::span<const std::uint8_t> payload = {},
                                             std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// The write side of a session's socket: every line goes out whole under one lock.
class SessionWriter {
  public:
    explicit SessionWriter(LocalSocket& socket) : socket_(&socket) {}
    // False when the write failed; a failed write is never reported further, the next read
    // ends the session.
    boost::asio::awaitable<bool> write_json_line(const ct::base::json::Json& value);
    // The line of a successful response `id` whose result is already written as compact
    // JSON text; the text is sent from where it is, not copied into the line.
    boost::asio::awaitable<bool> write_written_response(std::uint64_t id, const ct::base::SecretBuffer& result);
    // A line that should not wait behind anything: when no other line holds the writer, what
    // the socket takes at this moment is sent here, and the rest (if any) by the task
    // returned, which keeps the writer until it ends, cancelled or not. False when another
    // line holds the writer (`begun` false: nothing was sent); no task when the line went out
    // whole.
    struct Started {
        bool begun = false;
        std::optional<boost::asio::awaitable<bool>> rest;
    };
    Started write_json_line_now(const ct::base::json::Json& value);
    async::AsyncLock& lock() { return lock_; }

  private:
    LocalSocket* socket_;
    async::AsyncLock lock_;
};

}  // namespace ct::helper
