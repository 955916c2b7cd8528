// The launcher: started by an AI client that speaks MCP on its standard input and output. It
// describes the client's situation, asks the helper for a worker on the MCP socket, and then
// copies bytes both ways until the worker's side ends. It never reads the MCP messages and writes
// nothing of its own to standard output.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/result.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-platform/worker_channel.hpp"

namespace ct::mcp {

// The helper starts the worker within this time.
inline constexpr std::chrono::seconds kStartedReadLimit{40};
// Each piece relayed crosses to the blocking lane and back; a long answer goes in few.
inline constexpr std::size_t kRelayChunk = 65536;

inline constexpr std::string_view kGrantModeVariable = "CORSANTH_GRANT_MODE";
inline constexpr std::string_view kInvalidLaunchContext = "invalid MCP launch context";
inline constexpr std::string_view kInvalidLaunchReply = "invalid MCP launch reply";
inline constexpr std::string_view kInconsistentLaunchReply = "inconsistent MCP launch reply";
inline constexpr std::string_view kLaunchRejected = "MCP launch rejected: ";
inline constexpr std::string_view kNoCurrentDirectory = "Cannot determine the current directory";

struct LauncherOptions {
    // Opens the MCP socket; empty: connect_helper_pipe on the helper's MCP socket.
    ct::platform::PipeConnector connect;
    int input_fd = 0;
    int output_fd = 1;
    std::chrono::steady_clock::duration started_limit = kStartedReadLimit;
};

// The Context of this process: its directory (invalid UTF-8 as U+FFFD), the session lifetime
// of CORSANTH_SESSION_TTL_MINUTES in minutes, CORSANTH_GRANT_MODE as it stands (none when
// unset or not UTF-8), and the process language. Failures: the lifetime's message, the
// directory's os error.
ct::base::Result<ct::platform::Context> launch_context();

// Builds and checks the Context, connects, asks for the worker and relays; finished after a
// relay that ended well, failed otherwise. Nothing is sent for a Context the check refuses.
boost::asio::awaitable<LaunchOutcome> run_launcher(ct::async::BlockingLane& blocking, const LauncherOptions& options);

// The launcher's side of the launch hand-shake: Launch out, Started back within `limit`.
boost::asio::awaitable<ct::base::Status> request_launch(ct::platform::PipeConnection& pipe,
                                                        const ct::platform::Context& context,
                                                        std::chrono::steady_clock::duration limit);

// Copies input_fd to the pipe and the pipe to output_fd, chunk by chunk. The end of input shuts
// the pipe's writing half down and leaves the answers still coming to be copied: the end of the
// pipe is success, a read or write failure either way is that failure. The other direction is
// then abandoned where it stands, its blocking read included, so the caller must end the
// process next.
boost::asio::awaitable<ct::base::Status> relay_stdio(ct::platform::PipeConnection pipe,
                                                     ct::async::BlockingLane& blocking, int input_fd, int output_fd);

}  // namespace ct::mcp
