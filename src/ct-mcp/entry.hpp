// ct-mcp's entry: one program in three roles chosen by the command line — the launcher an AI
// client starts (no arguments), the worker the helper starts (--worker --channel NAME), and
// the sweep of stale run files (--cleanup-stale).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-mcp/runtime.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::mcp {

inline constexpr std::string_view kUsage = "usage: ct-mcp (the Corsanth helper service (corsanth-helper) must be installed and running)";
inline constexpr std::string_view kMessagePrefix = "corsanth-mcp: ";
inline constexpr std::string_view kRuntimeFailed = "Failed building the Runtime";

// An error the program makes itself from an errno: the system's text, then " (os error N)".
ct::base::Error os_error(int err);

// What a role's dispatch ended with.
struct LaunchOutcome {
    enum class Kind { finished, failed, worker };
    Kind kind = Kind::finished;
    std::optional<ct::base::Error> error;                // failed
    std::optional<ct::platform::PipeConnection> channel;  // worker: the hand-shake's connection

    static LaunchOutcome done() { return LaunchOutcome{}; }
    static LaunchOutcome failure(ct::base::Error error) {
        return LaunchOutcome{Kind::failed, std::move(error), std::nullopt};
    }
    static LaunchOutcome serving(ct::platform::PipeConnection channel) {
        return LaunchOutcome{Kind::worker, std::nullopt, std::move(channel)};
    }
};

enum class Role { launcher, cleanup, worker, usage };

struct Mode {
    Role role = Role::usage;
    std::string channel;  // worker
};

// The grammar: nothing → launcher; exactly "--cleanup-stale" → clean-up; exactly "--worker",
// "--channel", NAME with a valid worker channel NAME → worker; anything else → usage.
Mode mode_from_arguments(const std::vector<std::string>& args);

// The role's body. Finished and failed end the process at once (status 0, or the
// "corsanth-mcp: " line and status 1); the worker serves, and only its start-up failure
// comes back here.
boost::asio::awaitable<ct::base::Status> run_mode(const std::vector<std::string>& args, Runtime& runtime);

// Ends the process after the worker's start-up came back: the failure as "Error: " and its
// text with status 1, or status 0.
[[noreturn]] void exit_after_worker_start(const ct::base::Status& start);

int program_main(int argc, char** argv);

}  // namespace ct::mcp
