#include "ct-helper/mcp_broker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-helper/fatal.hpp"
#include "ct-helper/os/pipe_socket.hpp"
#include "ct-async/detached_call.hpp"
#include "ct-platform/signer.hpp"
#include "ct-platform/worker_channel.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// A long answer (a list of many credentials) crosses in fewer reads and writes.
constexpr std::size_t kRelayBuffer = 65536;
constexpr auto kExitPoll = std::chrono::milliseconds(100);

bool coin() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1U) != 0;
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// --- races -------------------------------------------------------------------------------

template <typename T>
asio::awaitable<std::optional<T>> stopped_branch(ShutdownSignal& stop) {
    co_await wait_raised(stop);
    co_return std::nullopt;
}

template <typename T>
asio::awaitable<std::optional<T>> work_branch(asio::awaitable<T> work) {
    // Named: this compiler may destroy a temporary inside a co_await twice.
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
}

// `work` raced against the stop signal, the ready branch taken in random order when both
// are; none when the stop signal won.
template <typename T>
asio::awaitable<std::optional<T>> unless_stopped(ShutdownSignal& stop, asio::awaitable<T> work) {
    auto stopping = stopped_branch<T>(stop);
    auto working = work_branch<T>(std::move(work));
    std::optional<T> result;
    if (coin()) {
        auto outcome = co_await (std::move(stopping) || std::move(working));
        result = std::visit([](auto& value) { return std::move(value); }, outcome);
    } else {
        auto outcome = co_await (std::move(working) || std::move(stopping));
        result = std::visit([](auto& value) { return std::move(value); }, outcome);
    }
    co_return result;
}

// `work` within `limit`: none when the time ran out first.
template <typename T>
asio::awaitable<std::optional<T>> within(Clock::duration limit, asio::awaitable<T> work) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(work) || std::move(waiting));
    std::optional<T> result;
    if (outcome.index() == 0)
        result.emplace(std::move(std::get<0>(outcome)));
    co_return result;
}

// A blocking call on a thread of its own, awaited until `limit` or the stop signal; never
// cancelled: a result that comes later is dropped, and the call, which owns what it uses,
// ends on its own.
template <typename T>
asio::awaitable<Result<std::optional<T>>> call_within(const std::function<T()>& call, ShutdownSignal& stop,
                                                      Clock::duration limit) {
    CT_CO_ASSIGN_OR_RETURN(auto started, async::DetachedCall<T>::start(call));
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto stopping = wait_raised(stop);
    auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto finishing = started.result();
    auto outcome = co_await (std::move(stopping) || std::move(expiring) || std::move(finishing));
    std::optional<T> result;
    if (!stop.is_raised() && outcome.index() == 2)
        result = std::move(std::get<2>(outcome));
    co_return result;
}

// --- the worker socket -------------------------------------------------------------------

// The listening worker socket; its file goes with it (only while the path names it).
class WorkerSocket {
  public:
    WorkerSocket(asio::local::stream_protocol::acceptor acceptor, os::PipeInstance instance)
        : acceptor_(std::move(acceptor)), instance_(std::move(instance)) {}
    WorkerSocket(const WorkerSocket&) = delete;
    WorkerSocket& operator=(const WorkerSocket&) = delete;
    ~WorkerSocket() { close(); }

    asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }
    void close() noexcept {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        os::close_pipe_instance(instance_);
    }

  private:
    asio::local::stream_protocol::acceptor acceptor_;
    os::PipeInstance instance_;
};

Result<std::unique_ptr<WorkerSocket>> create_worker_socket(const asio::any_io_executor& executor,
                                                           const std::string& channel,
                                                           std::span<const std::uint8_t> owner_sid) {
    std::filesystem::path path;
    if (!base::paths::pipe_name_to_socket(channel, path))
        return Error::invalid("invalid MCP worker channel");
    const auto owner_uid = platform::uid_of_user_sid(owner_sid);
    if (!owner_uid)
        return Error::invalid("invalid owner SID");
    CT_ASSIGN_OR_RETURN(auto security, os::PipeSecurity::build(*owner_uid));
    auto instance = os::create_first_pipe_instance(path, security);
    if (!instance)
        return Error::os(instance.error().os_errno, "cannot create the MCP worker pipe: " + instance.error().message);
    const int fd = instance->listening.release();
    asio::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code error;
    acceptor.assign(asio::local::stream_protocol(), fd, error);
    if (error) {
        ::close(fd);
        os::close_pipe_instance(*instance);
        return Error::os(error.value(), "cannot create the MCP worker pipe: " + error.message());
    }
    return std::make_unique<WorkerSocket>(std::move(acceptor), std::move(*instance));
}

// --- one launch --------------------------------------------------------------------------

struct RegistryEntry {
    McpWorkerRegistry* registry = nullptr;
    std::optional<std::uint32_t> pid;
    void remove() noexcept {
        if (pid && registry)
            unregister_mcp_worker(*registry, *pid);
        pid.reset();
    }
    ~RegistryEntry() { remove(); }
};

// Waits until the worker has ended or `limit` has passed, watching its pidfd.
asio::awaitable<void> wait_worker_exit(platform::ProtectedProcess& worker, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (worker.is_running() && Clock::now() < deadline) {
        const auto left = deadline - Clock::now();
        co_await sleep_for(std::min<Clock::duration>(kExitPoll, left));
    }
}

// Completes when the worker process has ended: its pidfd turns readable.
asio::awaitable<void> worker_ended(platform::ProtectedProcess& worker) {
    const int fd = ::fcntl(worker.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Without a descriptor to watch, poll.
        while (worker.is_running())
            co_await sleep_for(kExitPoll);
        co_return;
    }
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
    while (worker.is_running()) {
        auto [error] =
            co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            co_return;
    }
}

class LaunchTask {
  public:
    LaunchTask(McpLaunch launch, McpLaunchServices services)
        : l_(std::move(launch)), s_(std::move(services)), entry_{s_.registry, std::nullopt} {}

    asio::awaitable<void> run() {
        Status outcome = co_await serve();
        // A failed launch: the failure reply to a launcher not yet told Started, then the log line.
        if (!outcome) {
            if (!started_ && !l_.stop->is_raised()) {
                const auto failed = platform::started_json(platform::started_failed());
                const Status ignored = co_await platform::send_worker_hello(l_.launcher, failed);
                (void)ignored;
            }
            s_.log(std::string(kMcpLogPrefix) + outcome.error().message);
        }
        boost::system::error_code ignored;
        l_.launcher.close(ignored);
        l_.permit.release();
    }

  private:
    // The launch from its first line to the worker's end; an error is the launch's error,
    // success a quiet end.
    asio::awaitable<Status> serve() {
        if (l_.stop->is_raised())
            co_return Status{};
        auto reading = platform::read_worker_hello(l_.launcher, s_.limits.launch_line);
        auto line = co_await unless_stopped(*l_.stop, std::move(reading));
        if (!line)
            co_return Status{};
        CT_CO_ASSIGN_OR_RETURN(const std::string launch_line, std::move(*line));
        auto launch = platform::parse_launch_line(launch_line);
        if (!launch)
            co_return Error::invalid("invalid MCP launch request");
        if (!platform::is_valid_launch(*launch))
            co_return Error::invalid("invalid MCP launch context");
        context_ = launch->context;

        // The installed worker program must pass the trust check, which runs off the runtime.
        const auto executor = co_await asio::this_coro::executor;
        CT_CO_ASSIGN_OR_RETURN(const auto trusted, co_await call_within(s_.trusted, *l_.stop, s_.limits.trust_check));
        if (l_.stop->is_raised())
            co_return Status{};
        if (!trusted || !*trusted)
            co_return Error::denied("MCP worker is not trusted");
        if (l_.stop->is_raised())
            co_return Status{};

        // The worker's socket, under a fresh name.
        CT_CO_ASSIGN_OR_RETURN(const std::string marker, platform::new_worker_marker());
        const std::string channel = std::string(platform::kWorkerChannelPrefix) + marker;
        CT_CO_ASSIGN_OR_RETURN(worker_socket_, create_worker_socket(executor, channel, l_.owner_sid));

        // The worker, started on the launch thread.
        auto started = co_await start_worker(channel);
        if (!started)
            co_return Status{};
        CT_CO_ASSIGN_OR_RETURN(worker_, std::move(*started));

        // The worker's connection and the relay; from here every way out winds the worker down.
        Status outcome = co_await accept_and_relay();
        co_await teardown();
        co_return outcome;
    }

    // None: the stop signal (quiet end).
    asio::awaitable<std::optional<Result<platform::ProtectedProcess>>> start_worker(const std::string& channel) {
        const std::uint32_t session = l_.launcher_peer->identity().session_id;
        const std::optional<uid_t> login_uid = l_.launcher_peer->identity().login_uid;
        const platform::SidBytes owner = l_.owner_sid;
        const McpLaunchServices::StartWorker start = s_.start_worker;
        const platform::LaunchThread::Launch job = [start, session, owner, channel, login_uid] {
            return start(session, owner, channel, login_uid);
        };
        auto launching = s_.launch_thread->run(job);
        auto stopping = stopped_branch<Result<platform::ProtectedProcess>>(*l_.stop);
        auto timed = within(s_.limits.worker_creation, std::move(launching));
        // A launch cut off here is released by the launch thread once it finishes.
        auto outcome = co_await (std::move(stopping) || work_branch(std::move(timed)));
        if (l_.stop->is_raised() || outcome.index() == 0)
            co_return std::nullopt;
        // Always engaged; inside, none means the time ran out.
        auto result = std::move(*std::get<1>(outcome));
        if (!result)
            co_return Result<platform::ProtectedProcess>(Error::other("MCP worker creation timed out"));
        co_return std::move(*result);
    }

    asio::awaitable<Status> accept_and_relay() {
        auto accepting = accept_mcp_worker();
        auto stopping = stopped_branch<Status>(*l_.stop);
        auto ended = worker_ended(*worker_);
        asio::steady_timer timer(co_await asio::this_coro::executor, s_.limits.acceptance);
        auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await (std::move(stopping) || std::move(ended) || work_branch(std::move(accepting)) ||
                                 std::move(timing));
        Status accepted = Status{};
        if (outcome.index() == 2 && std::get<2>(outcome) && started_) {
            accepted = Status{};
        } else if (l_.stop->is_raised()) {
            accepted = Error::other("service stopped");
        } else if (!worker_->is_running()) {
            accepted = Error::other("MCP worker exited before connecting");
        } else if (outcome.index() == 2 && std::get<2>(outcome)) {
            accepted = std::move(*std::get<2>(outcome));
        } else {
            accepted = Error::other("MCP worker did not connect");
        }
        if (!accepted) {
            entry_.remove();
            co_return accepted;
        }
        Status relayed = co_await relay_mcp_session();
        co_return relayed;
    }

    // Raced against the stop signal, the worker's exit and the time allowed: the worker's
    // connection, its hello, Ready to it and Started to the launcher.
    asio::awaitable<Status> accept_mcp_worker() {
        for (;;) {
            auto [error, client] =
                co_await worker_socket_->acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return Error::os(error.value(), "cannot accept the MCP worker: " + error.message());
            CT_CO_ASSIGN_OR_RETURN(const auto peer, SocketPeer::identify(client.native_handle()));
            const auto& id = peer.identity();
            if (worker_->is_live(id.process_id) && platform::sids_equal(id.sid, l_.owner_sid) &&
                peer.runs(s_.worker_program)) {
                worker_pipe_.emplace(std::move(client));
                break;
            }
            // Anyone else is cut off without a word and the wait goes on.
            boost::system::error_code ignored;
            client.close(ignored);
        }
        CT_CO_TRY(register_mcp_worker(*s_.registry, worker_->pid(), *l_.launcher_peer));
        entry_.pid = worker_->pid();

        CT_CO_ASSIGN_OR_RETURN(const std::string hello_line,
                               co_await platform::read_worker_hello(*worker_pipe_, s_.limits.worker_hello));
        auto hello = platform::parse_worker_hello_line(hello_line);
        if (!hello)
            co_return Error::invalid("invalid MCP worker hello");
        if (!platform::is_valid_worker_hello(*hello))
            co_return Error::invalid("invalid MCP worker hello/context");

        const auto ready = platform::ready_json(platform::Ready{true, context_});
        CT_CO_TRY(co_await platform::send_worker_hello(*worker_pipe_, ready));
        const auto ok = platform::started_json(platform::started_ok());
        CT_CO_TRY(co_await platform::send_worker_hello(l_.launcher, ok));
        started_ = true;
        co_return Status{};
    }

    // The relay: both directions at once until the worker's direction ends, either fails or the
    // stop signal.
    asio::awaitable<Status> relay_mcp_session() {
        auto up = copy_then_half_close(l_.launcher, *worker_pipe_);
        auto down = copy(*worker_pipe_, l_.launcher);
        auto stopping = stop_quietly();
        // Ready branches are taken in random order.
        Status result;
        if (coin()) {
            auto outcome = co_await (std::move(up) || std::move(down) || std::move(stopping));
            result = std::visit([](auto& status) { return std::move(status); }, outcome);
        } else {
            auto outcome = co_await (std::move(stopping) || std::move(down) || std::move(up));
            result = std::visit([](auto& status) { return std::move(status); }, outcome);
        }
        co_return result;
    }

    asio::awaitable<Status> stop_quietly() {
        co_await wait_raised(*l_.stop);
        co_return Status{};
    }

    // The launcher's direction: at its end the worker's input is shut down, and the answers to
    // what the launcher sent still go back until the worker ends; only an I/O error ends the
    // relay from here.
    static asio::awaitable<Status> copy_then_half_close(platform::WorkerPipe& from, platform::WorkerPipe& to) {
        auto copied = co_await copy(from, to);
        if (!copied)
            co_return copied;
        boost::system::error_code ignored;
        to.shutdown(asio::socket_base::shutdown_send, ignored);
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Status{};
    }

    // Copies until end of stream (success) or an I/O error.
    static asio::awaitable<Status> copy(platform::WorkerPipe& from, platform::WorkerPipe& to) {
        std::array<char, kRelayBuffer> buffer{};
        for (;;) {
            auto [read_error, got] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (read_error == asio::error::eof)
                co_return Status{};
            if (read_error)
                co_return Error::os(read_error.value(), read_error.message());
            auto [write_error, put] =
                co_await asio::async_write(to, asio::buffer(buffer.data(), got), asio::as_tuple(asio::use_awaitable));
            if (write_error)
                co_return Error::os(write_error.value(), write_error.message());
        }
    }

    // The worker's wind-down: its pipe and socket closed, the worker ended and cleaned up
    // after. None of these waits watches the stop signal.
    asio::awaitable<void> teardown() {
        if (worker_pipe_) {
            boost::system::error_code ignored;
            worker_pipe_->close(ignored);
        }
        worker_socket_->close();
        co_await wait_worker_exit(*worker_, s_.limits.worker_exit);
        if (worker_->is_running()) {
            worker_->kill_unreaped();
            co_await wait_worker_exit(*worker_, s_.limits.worker_exit);
        }
        entry_.remove();
        worker_.reset();  // release: the worker and what it left in its group end

        const std::uint32_t session = l_.launcher_peer->identity().session_id;
        const std::optional<uid_t> login_uid = l_.launcher_peer->identity().login_uid;
        const platform::SidBytes owner = l_.owner_sid;
        const McpLaunchServices::StartCleanup start = s_.start_cleanup;
        const platform::LaunchThread::Launch job = [start, session, owner, login_uid] {
            return start(session, owner, login_uid);
        };
        auto launching = s_.launch_thread->run(job);
        auto cleanup = co_await within(s_.limits.worker_creation, std::move(launching));
        if (cleanup && *cleanup)
            co_await wait_worker_exit(**cleanup, s_.limits.cleanup_run);
    }

    McpLaunch l_;
    McpLaunchServices s_;
    RegistryEntry entry_;
    platform::Context context_;
    std::unique_ptr<WorkerSocket> worker_socket_;
    std::optional<platform::ProtectedProcess> worker_;
    std::optional<platform::WorkerPipe> worker_pipe_;
    bool started_ = false;
};

}  // namespace

McpLaunchServices McpLaunchServices::installed(std::shared_ptr<platform::LaunchThread> launch_thread) {
    McpLaunchServices services;
    services.trusted = [] { return platform::check_installed_binary_trusted(base::paths::mcp_program()); };
    services.start_worker = [](std::uint32_t session, std::span<const std::uint8_t> owner, const std::string& channel,
                               std::optional<uid_t> login_uid) {
        return platform::launch_mcp_worker(session, owner, channel, login_uid);
    };
    services.start_cleanup = [](std::uint32_t session, std::span<const std::uint8_t> owner,
                                std::optional<uid_t> login_uid) {
        return platform::launch_mcp_cleanup(session, owner, login_uid);
    };
    services.launch_thread = std::move(launch_thread);
    services.worker_program = base::paths::mcp_program();
    services.log = [](std::string_view line) { write_stderr_line(line); };
    services.registry = &mcp_worker_registry();
    return services;
}

asio::awaitable<void> serve_mcp_launch(McpLaunch launch, McpLaunchServices services) {
    LaunchTask task(std::move(launch), std::move(services));
    co_await task.run();
}

}  // namespace ct::helper
