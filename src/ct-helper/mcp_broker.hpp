// The MCP launch broker: one task per admitted launcher connection. It reads the launcher's
// Launch line, checks the installed ct-mcp, creates a private worker socket, starts a
// protected worker in the launcher's session, accepts only that worker, exchanges
// WorkerHello and Ready, answers Started, relays bytes both ways until either side ends,
// then winds the worker down and starts the stale-file clean-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/connection_limits.hpp"
#include "ct-helper/listener.hpp"
#include "ct-helper/mcp_workers.hpp"
#include "ct-helper/shutdown_signal.hpp"
#include "ct-platform/launch_thread.hpp"
#include "ct-platform/protected_launch.hpp"
#include "ct-platform/sid.hpp"

namespace ct::helper {

// The bounds of one launch.
struct McpLaunchLimits {
    std::chrono::milliseconds launch_line{5000};
    std::chrono::milliseconds trust_check{10000};
    std::chrono::milliseconds worker_creation{5000};
    std::chrono::milliseconds acceptance{15000};
    std::chrono::milliseconds worker_hello{5000};
    std::chrono::milliseconds worker_exit{2000};  // after the pipe closed, and again after the kill
    std::chrono::milliseconds cleanup_run{1000};
};

// What the broker uses of the system; installed() is the helper's, tests give their own.
struct McpLaunchServices {
    using StartWorker = std::function<ct::base::Result<platform::ProtectedProcess>(
        std::uint32_t session_id, std::span<const std::uint8_t> owner_sid, const std::string& channel,
        std::optional<uid_t> login_uid)>;
    using StartCleanup = std::function<ct::base::Result<platform::ProtectedProcess>(
        std::uint32_t session_id, std::span<const std::uint8_t> owner_sid, std::optional<uid_t> login_uid)>;

    // The installed ct-mcp passes the trust rule; blocking. Run on a thread of its own that a
    // launch over its time lets go, so it may outlive the launch: it owns what it uses.
    std::function<bool()> trusted;
    StartWorker start_worker;       // run on the launch thread
    StartCleanup start_cleanup;     // run on the launch thread
    std::shared_ptr<platform::LaunchThread> launch_thread;
    std::filesystem::path worker_program;                 // what an accepted worker runs
    std::function<void(std::string_view line)> log;       // one line of standard error
    McpWorkerRegistry* registry = nullptr;
    McpLaunchLimits limits{};

    static McpLaunchServices installed(std::shared_ptr<platform::LaunchThread> launch_thread);
};

// One admitted launcher connection with what the listener learnt of it.
struct McpLaunch {
    LocalSocket launcher;
    async::ConnectionPermit permit;
    platform::SidBytes owner_sid;
    std::shared_ptr<ShutdownSignal> stop;
    std::shared_ptr<const PeerFacts> launcher_peer;  // pid, session, login uid, parent lookup
};

inline constexpr std::string_view kMcpLogPrefix = "corsanth-helper: MCP worker: ";

// Serves the launch to its end: reply, log line and clean-up are all handled inside. The
// permit is released when it returns, whatever the path.
boost::asio::awaitable<void> serve_mcp_launch(McpLaunch launch, McpLaunchServices services);

// Worker sockets live in the run folder under this prefix.
inline constexpr std::string_view kWorkerSocketPrefix = "corsanth-mcp-worker-";

}  // namespace ct::helper
