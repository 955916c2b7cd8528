// `run`: one child program whose HTTPS requests to the bound API hosts go through the session
// proxy to the helper's credential gateway, where the owner's credential is added. The child
// only learns a per-run proxy token, a CA file to trust and placeholder key variables.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-cli/console.hpp"
#include "ct-cli/run_control.hpp"
#include "ct-cli/run_environment.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-proxy/session_proxy.hpp"

namespace ct::cli {

inline constexpr std::size_t kMaxRunBindings = 16;
inline constexpr std::size_t kMaxProxyCaBytes = 16'384;
inline constexpr int kMaxGatewayExaminations = 10;

struct RunArgs {
    std::vector<std::pair<std::string, std::string>> bindings;  // (type, name), as typed
    std::vector<std::string> command;                           // the program, then its arguments
};

struct RunLimits {
    std::chrono::milliseconds handshake{180'000};
    std::chrono::milliseconds control_request = kControlReplyLimit;
    proxy::SessionProxyLimits proxy;
};

// What the run reaches outside itself; tests point it at their own helper and folders.
struct RunOptions {
    platform::PipeConnector connect;  // empty: the helper's own socket
    std::filesystem::path temporary_folder = user_temporary_folder();
    std::vector<std::filesystem::path> bundle_candidates = default_bundle_candidates();
    RunLimits limits;
    // A runtime of one thread where the session proxy runs; none: on the run's own runtime.
    boost::asio::any_io_executor proxy_executor;
};

// The grammar of the words after "run": the bindings before the first "--" and the command
// after it.
base::Result<RunArgs> read_run_words(const std::vector<std::string>& words);

// The refusal of a run from an elevated process: the fixed first line, then the unelevated
// command to use (with CORSANTH_ROOT for a staged install).
std::string elevated_run_text();

// The grammar, then the checks of the running program (the installed CLI, not elevated), then
// the run on its own runtime: the exit status, or the error text.
base::Result<int> parse_run_args(const std::vector<std::string>& words, Console& console);

// run_command on a multi-threaded runtime built for it, its session proxy on a thread of its
// own; the calling thread waits.
base::Result<int> run_on_runtime(const RunArgs& args, Console& console, const RunOptions& options);

// The helper session, the CA file, the bindings, the proxy and the child; the child's exit
// status. Everything it set up is undone before it returns.
boost::asio::awaitable<base::Result<int>> run_command(const RunArgs& args, Console& console,
                                                      const RunOptions& options);

}  // namespace ct::cli
