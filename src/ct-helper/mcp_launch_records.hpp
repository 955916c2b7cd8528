// The records that cross the MCP launcher pipe and the worker pipe: the launcher's Launch,
// the worker's WorkerHello, the helper's Started (to the launcher) and Ready (to the worker).
// Readers are strict (every key required except grant_mode; an unknown, repeated, missing or
// mistyped key makes the line unreadable); writers give sorted compact objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/worker_channel.hpp"

namespace ct::helper {

inline constexpr std::string_view kLaunchOp = "mcp-launch";
inline constexpr std::string_view kWorkerHelloOp = "mcp-worker";
inline constexpr std::uint32_t kMcpProtocol = 1;
inline constexpr std::string_view kLaunchFailedReason = "worker-launch-failed";

struct Launch {
    std::string op;
    std::uint32_t protocol = 0;
    platform::Context context;
};

struct WorkerHello {
    std::string op;
    std::uint32_t protocol = 0;
};

struct Started {
    bool ok = false;
    std::optional<std::string> reason;  // on failure only
};

struct Ready {
    bool ok = true;
    platform::Context context;
};

ct::base::Result<Launch> read_launch(std::string_view line);
ct::base::Result<WorkerHello> read_worker_hello(std::string_view line);
ct::base::Result<Started> read_started(std::string_view line);
ct::base::Result<Ready> read_ready(std::string_view line);

ct::base::json::Json launch_json(const Launch& launch);
ct::base::json::Json worker_hello_json(const WorkerHello& hello);
ct::base::json::Json started_json(const Started& started);
ct::base::json::Json ready_json(const Ready& ready);

// {"ok":true} and {"ok":false,"reason":"worker-launch-failed"}.
Started started_ok();
Started started_failed();

// op "mcp-launch", protocol 1 and a context that validate_launch_context accepts.
bool is_valid_launch(const Launch& launch);
// op "mcp-worker" and protocol 1.
bool is_valid_worker_hello(const WorkerHello& hello);

}  // namespace ct::helper
