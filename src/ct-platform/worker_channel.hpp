// The channel between the helper and an MCP worker it started: a pipe name drawn fresh for
// each worker, which the worker is given on its command line.
#pragma once

#include <cstddef>
#include <string_view>

namespace ct::platform {

inline constexpr std::string_view kWorkerChannelPrefix = "\\\\.\\pipe\\corsanth-mcp-worker-";
inline constexpr std::size_t kWorkerChannelDigits = 32;

// The prefix followed by exactly 32 hexadecimal digits of either case (61 characters).
bool is_worker_channel_name(std::string_view name);

}  // namespace ct::platform
