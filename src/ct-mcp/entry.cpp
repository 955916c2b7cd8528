#include "ct-mcp/entry.hpp"

#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "ct-base/os/write_all.hpp"
#include "ct-mcp/launcher.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/worker.hpp"
#include "ct-platform/os/process_setup.hpp"
#include "ct-platform/worker_channel.hpp"

namespace ct::mcp {
namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Status;

namespace {

// Writes the program's own line to standard error and ends the process without running
// anything else: no other task, no destructor, no relay direction still waiting.
[[noreturn]] void exit_now(int status, std::string_view line = {}) {
    if (!line.empty())
        (void)ct::base::os::write_all(STDERR_FILENO, std::string(line) + "\n");
    ::_exit(status);
}

[[noreturn]] void exit_failed(const Error& error) { exit_now(1, std::string(kMessagePrefix) + error.message); }

}  // namespace

Error os_error(int err) {
    return Error::os(err, ct::base::errno_text(err) + " (os error " + std::to_string(err) + ")");
}

Mode mode_from_arguments(const std::vector<std::string>& args) {
    if (args.empty())
        return Mode{Role::launcher, {}};
    if (args.size() == 1 && args[0] == "--cleanup-stale")
        return Mode{Role::cleanup, {}};
    if (args.size() == 3 && args[0] == "--worker" && args[1] == "--channel" &&
        ct::platform::is_worker_channel_name(args[2]))
        return Mode{Role::worker, args[2]};
    return Mode{Role::usage, {}};
}

asio::awaitable<Status> run_mode(const std::vector<std::string>& args, Runtime& runtime) {
    Mode mode = mode_from_arguments(args);
    if (mode.role == Role::usage)
        exit_failed(Error::invalid(std::string(kUsage)));
#if CT_TEST_HOOKS
    // The usage line above touches nothing, so a test build still gives it; every role is
    // refused outside a staged root.
    if (auto staged = ct::platform::os::check_staged_root(); !staged)
        exit_failed(staged.error());
#endif

    LaunchOutcome outcome;
    switch (mode.role) {
    case Role::launcher: {
        const LauncherOptions options;
        ct::async::BlockingLane& blocking = runtime.blocking();
        outcome = co_await run_launcher(blocking, options);
        break;
    }
    case Role::cleanup:
        cleanup_stale_run_files();
        outcome = LaunchOutcome::done();
        break;
    case Role::worker: {
        const WorkerOptions options;
        outcome = co_await worker_handshake(mode.channel, options);
        break;
    }
    case Role::usage:
        break;
    }

    switch (outcome.kind) {
    case LaunchOutcome::Kind::finished:
        exit_now(0);
    case LaunchOutcome::Kind::failed:
        exit_failed(*outcome.error);
    case LaunchOutcome::Kind::worker:
        break;
    }
    co_return co_await serve_worker(*outcome.channel);
}

int program_main(int argc, char** argv) {
    // First thing, in every role: the worker holds the owner's secrets, and no role may leave
    // a core file or be read by the owner's other programs.
    ct::platform::os::keep_out_of_core_dumps_always();
    // A reader that goes away (the AI client) must give EPIPE on write, not end the process.
    ct::platform::os::ignore_broken_pipes();

    std::vector<std::string> args(argv + 1, argv + argc);
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception&) {
        exit_now(1, kRuntimeFailed);
    }

    std::optional<Status> result;
    asio::co_spawn(runtime->io, run_mode(args, *runtime), [&result](std::exception_ptr failure, Status status) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                status = Error::other(e.what());
            }
        }
        result = std::move(status);
    });
    runtime->io.run();
    exit_after_worker_start(result.value_or(ct::base::ok_status()));
}

void exit_after_worker_start(const Status& start) {
    // Only the worker's start-up comes back here, with its failure. An error carries no
    // chain of causes, so no "Caused by:" list follows.
    if (!start.ok())
        exit_now(1, "Error: " + start.error().message);
    exit_now(0);
}

}  // namespace ct::mcp
