/*
 * Picks a mode from the arguments and runs it as one coroutine on a fresh AgentRuntime: the agent
 * link for serve, run_launch_mode for the rest. The runtime is destroyed before the mode returns
 * its status. A launch hands its text and status back in a ModeEnd, which end_with writes out
 * after the coroutine has finished.
 */
#include "ct-agent/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "ct-agent/agent_link.hpp"
#include "ct-agent/command_line.hpp"
#include "ct-agent/launch_mode.hpp"
#include "ct-agent/runtime.hpp"
#include "ct-platform/os/process_setup.hpp"

namespace ct::agent {
namespace asio = boost::asio;

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take part of the text: if 4 of 10 bytes go out, the prefix is dropped and the
        // loop sends the other 6.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

int end_with(const ModeEnd& end) {
    write_all(STDOUT_FILENO, end.out);
    write_all(STDERR_FILENO, end.err);
    return end.status;
}

// A test build never runs against a real install.
bool refused_test_build() {
#if CT_TEST_HOOKS
    if (auto staged = platform::os::check_staged_root(); !staged.ok()) {
        write_all(STDERR_FILENO, "ct-agent: " + staged.error().message + "\n");
        return true;
    }
#endif
    return false;
}

int serve_mode() {
    auto runtime = AgentRuntime::create();
    if (!runtime)
        return end_with(ModeEnd{1, {}, kServeRuntimeUnavailable});
    AgentRuntime& on = **runtime;
    const AgentLinkOptions options;
    on.run([&on, &options]() -> asio::awaitable<void> {
        ct::async::BlockingLane& blocking = on.blocking();
        co_await run_agent_link(blocking, options);
    });
    // Destroys the runtime here, so `on` must not be used past this line.
    runtime->reset();
    return 0;
}

int launch_mode(const std::vector<std::string>& args) {
    auto runtime = AgentRuntime::create();
    if (!runtime)
        return end_with(ModeEnd{1, {}, kLaunchRuntimeUnavailable});
    ModeEnd end;
    const LaunchOptions options;
    (*runtime)->run([&end, &args, &options]() -> asio::awaitable<void> {
        end = co_await run_launch_mode(args, options);
    });
    runtime->reset();
    return end_with(end);
}

}  // namespace

int program_main(int argc, char** argv) {
    // Before anything else: this process will hold the owner's secrets and answer for the
    // owner, so no core file and no same-uid tracing, whoever runs it.
    platform::os::keep_out_of_core_dumps_always();

    // Skips the program name. With argc 0 the offset is 0, which gives an empty range instead of
    // one that starts past its end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const AgentMode mode = agent_mode(args);
    // A mode other than these two skips the staged-root check and still goes to launch_mode below.
    if ((mode == AgentMode::serve || mode == AgentMode::launch) && refused_test_build())
        return 1;
    return mode == AgentMode::serve ? serve_mode() : launch_mode(args);
}

}  // namespace ct::agent
