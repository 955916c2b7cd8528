#include "ct-mcp/launcher.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/os/write_all.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::mcp {
namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::platform::Context;
using ct::platform::PipeConnection;

namespace {

std::optional<std::string_view> variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string_view(value);
}

Result<std::string> current_directory() {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
        return os_error(errno);
    std::string text(cwd);
    std::free(cwd);
    // The worker changes into this folder: a name repaired into UTF-8 names a folder that
    // does not exist, and the AI client would only see its server vanish after the launch.
    if (!ct::base::is_valid_utf8(text))
        return Error::other(std::string(kNoCurrentDirectory));
    return text;
}

Error socket_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return os_error(ec.value());
    return ct::platform::stream_error(ec);
}

// The two directions share this. The worker's end of the pipe, an error either way or a write to
// standard output that fails decides; the end of standard input alone does not.
struct Relay {
    Relay(PipeConnection connection, const asio::any_io_executor& executor)
        : pipe(std::move(connection)), decided(executor, asio::steady_timer::time_point::max()) {}

    void finish(Status status) {
        if (result)
            return;
        result = std::move(status);
        decided.cancel();
    }

    PipeConnection pipe;
    asio::steady_timer decided;
    std::optional<Status> result;
    std::array<char, kRelayChunk> input_chunk{};
    std::array<char, kRelayChunk> output_chunk{};
};

// Bytes read, or -errno.
ssize_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

asio::awaitable<void> input_direction(std::shared_ptr<Relay> relay, ct::async::BlockingLane& blocking, int input_fd) {
    for (;;) {
        char* into = relay->input_chunk.data();
        // The relay is captured so that the chunk outlives a read the caller stopped waiting for.
        const auto read = [relay, into, input_fd] { return read_some(input_fd, into, kRelayChunk); };
        const ssize_t n = *co_await ct::async::run_blocking_on(blocking, read, ct::async::LaneWork::read, true);
        if (relay->result)
            co_return;
        if (n < 0) {
            relay->finish(os_error(static_cast<int>(-n)));
            co_return;
        }
        if (n == 0) {
            // The client has sent all it will, but the answers to what it sent may still be on
            // their way: the worker sees the end of its input and closes when it has answered,
            // and that end, read by the other direction, ends the relay.
            boost::system::error_code ignored;
            relay->pipe.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        const auto bytes = asio::buffer(relay->input_chunk.data(), static_cast<std::size_t>(n));
        auto [ec, written] = co_await asio::async_write(relay->pipe, bytes, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (ec) {
            relay->finish(socket_error(ec));
            co_return;
        }
    }
}

asio::awaitable<void> output_direction(std::shared_ptr<Relay> relay, ct::async::BlockingLane& blocking, int output_fd) {
    for (;;) {
        const auto into = asio::buffer(relay->output_chunk);
        auto [ec, n] = co_await relay->pipe.async_read_some(into, asio::as_tuple(asio::use_awaitable));
        if (relay->result)
            co_return;
        if (ec == asio::error::eof) {
            relay->finish(ct::base::ok_status());
            co_return;
        }
        if (ec) {
            relay->finish(socket_error(ec));
            co_return;
        }
        const char* from = relay->output_chunk.data();
        // Standard output is written raw: once written, the bytes are with the client.
        const auto write = [relay, from, n, output_fd] {
            auto written = ct::base::os::write_all(output_fd, std::string_view(from, n));
            return written.ok() ? 0 : written.error().os_errno;
        };
        const int err = *co_await ct::async::run_blocking_on(blocking, write, ct::async::LaneWork::read, true);
        if (relay->result)
            co_return;
        if (err != 0) {
            relay->finish(os_error(err));
            co_return;
        }
    }
}

}  // namespace

Result<Context> launch_context() {
    CT_ASSIGN_OR_RETURN(const std::chrono::seconds ttl, ct::platform::parse_session_ttl(variable(ct::platform::kSessionTtlVariable)));
    CT_ASSIGN_OR_RETURN(std::string cwd, current_directory());
    Context context;
    context.cwd = std::move(cwd);
    context.ttl_minutes = static_cast<std::uint64_t>(ttl.count()) / 60;
    if (auto grant_mode = variable(kGrantModeVariable); grant_mode && ct::base::is_valid_utf8(*grant_mode))
        context.grant_mode = std::string(*grant_mode);
    context.lang = ct::i18n::current_language() == ct::i18n::Language::chinese ? "zh" : "en";
    return context;
}

asio::awaitable<Status> request_launch(PipeConnection& pipe, const Context& context,
                                       std::chrono::steady_clock::duration limit) {
    if (!ct::platform::validate_launch_context(context))
        co_return Error::invalid(std::string(kInvalidLaunchContext));
    const ct::platform::Launch launch{std::string(ct::platform::kLaunchOp), ct::platform::kMcpProtocol, context};
    const ct::base::json::Json line = ct::platform::launch_json(launch);
    auto sent = co_await ct::platform::send_worker_hello(pipe, line);
    if (!sent)
        co_return std::move(sent).error();
    auto reply = co_await ct::platform::read_worker_hello(pipe, limit);
    if (!reply)
        co_return std::move(reply).error();
    auto started = ct::platform::parse_started_line(*reply);
    if (!started)
        co_return Error::invalid(std::string(kInvalidLaunchReply));
    if (started->ok && started->reason)
        co_return Error::invalid(std::string(kInconsistentLaunchReply));
    if (!started->ok)
        co_return Error::denied(std::string(kLaunchRejected) + started->reason.value_or("unspecified"));
    co_return ct::base::ok_status();
}

asio::awaitable<Status> relay_stdio(PipeConnection pipe, ct::async::BlockingLane& blocking, int input_fd,
                                    int output_fd) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto relay = std::make_shared<Relay>(std::move(pipe), executor);
    // Two independent operations whose completions the I/O thread runs in the order they
    // come: neither direction can starve the other.
    asio::co_spawn(executor, input_direction(relay, blocking, input_fd), asio::detached);
    asio::co_spawn(executor, output_direction(relay, blocking, output_fd), asio::detached);
    while (!relay->result)
        co_await relay->decided.async_wait(asio::as_tuple(asio::use_awaitable));
    Status result = std::move(*relay->result);
    co_return result;
}

asio::awaitable<LaunchOutcome> run_launcher(ct::async::BlockingLane& blocking, const LauncherOptions& options) {
    auto context = launch_context();
    if (!context)
        co_return LaunchOutcome::failure(std::move(context).error());
    if (!ct::platform::validate_launch_context(*context))
        co_return LaunchOutcome::failure(Error::other(std::string(kInvalidLaunchContext)));
    const ct::platform::PipeConnector connect = options.connect ? options.connect : [] {
        return ct::platform::connect_helper_pipe(ct::base::paths::mcp_socket());
    };
    auto connected = co_await connect();
    if (!connected)
        co_return LaunchOutcome::failure(std::move(connected).error());
    auto launched = co_await request_launch(*connected, *context, options.started_limit);
    if (!launched)
        co_return LaunchOutcome::failure(std::move(launched).error());
    auto relayed = co_await relay_stdio(std::move(*connected), blocking, options.input_fd, options.output_fd);
    if (!relayed)
        co_return LaunchOutcome::failure(std::move(relayed).error());
    co_return LaunchOutcome::done();
}

}  // namespace ct::mcp
