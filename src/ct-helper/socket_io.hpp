// Writing the helper's answers on a connection: one compact JSON line, optionally followed
// by raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-helper/listener.hpp"

namespace ct::helper {

// Writes `value` as compact JSON and a line feed, then `payload`; false when the write
// failed or did not finish within `limit` (no limit: until it ends or is cancelled).
boost::asio::awaitable<bool> write_json_line(LocalSocket& socket, const ct::base::json::Json& value,
                                             std::span<const std::uint8_t> payload = {},
                                             std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace ct::helper
