#include "ct-relay-client/app.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-async/task_set.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/paths.hpp"
#include "ct-relay-client/os/spool_folder.hpp"
#include "ct-relay-client/run_task.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Threads of the runtime's blocking lane. Its one user is the spool queue, whose operations
// its own mutex serialises: the pump's write and the drain's read, one waiting for the other.
constexpr unsigned kQueueLaneThreads = 2;

bool shutdown_reached(const ShutdownObserver& shutdown) {
    return shutdown.is_set() || shutdown.is_closed();
}

// Sleeps `length` unless shutdown comes first; true when it did (or already had).
asio::awaitable<bool> pause_unless_shutdown(Clock::duration length, const ShutdownObserver& shutdown) {
    if (shutdown_reached(shutdown))
        co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    auto woken = co_await (timer.async_wait(asio::use_awaitable) || shutdown_wait(shutdown));
    co_return woken.index() == 1;
}

// The executor the strand we run on wraps, so that a task spawned on a strand of it does not
// share ours.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
    if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor();
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
        return s->get_inner_executor();
    return executor;
}

// How many control jobs run, and a bell rung whenever one ends.
struct JobCount {
    explicit JobCount(const asio::any_io_executor& executor) : ended(executor, 1) {}
    std::atomic<std::size_t> running{0};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

// Counts a job from its start until its frame goes, however it ends (or if it never starts).
class JobTicket {
  public:
    explicit JobTicket(std::shared_ptr<JobCount> count) : count_(std::move(count)) { ++count_->running; }
    JobTicket(JobTicket&& other) noexcept : count_(std::move(other.count_)) {}
    JobTicket(const JobTicket&) = delete;
    JobTicket& operator=(const JobTicket&) = delete;
    JobTicket& operator=(JobTicket&&) = delete;
    ~JobTicket() {
        if (!count_)
            return;
        --count_->running;
        count_->ended.try_send(boost::system::error_code{});
    }

  private:
    std::shared_ptr<JobCount> count_;
};

// The ticket is a parameter, so it goes with the frame even when the task never starts.
asio::awaitable<void> counted_job([[maybe_unused]] JobTicket ticket, asio::awaitable<void> job) {
    co_await std::move(job);
}

// Cancels the running jobs however the control loop ends, abandoned included.
struct CancelJobsOnExit {
    std::shared_ptr<ct::async::TaskSet> jobs;
    ~CancelJobsOnExit() { jobs->cancel_all(); }
};

enum class ReportedState { none, waiting, ready };

class BindingLoop {
  public:
    BindingLoop(const RunInputs& inputs, ShutdownObserver shutdown) : in_(inputs), shutdown_(std::move(shutdown)) {}

    asio::awaitable<RelayStatus> run(std::optional<ActiveBinding> active) {
        bool loaded = true;  // the start-up's reading stands for the first load
        for (;;) {
            if (!loaded) {
                auto reading = co_await load_binding(in_.config_path, in_.helper, in_.config_owner);
                if (!reading)
                    co_return std::move(reading).error();
                if (*reading) {
                    auto up = co_await bring_up(**reading, in_.helper, in_.queue_dir, *in_.services);
                    if (!up)
                        co_return std::move(up).error();
                    active = std::move(*up);
                }
            }
            loaded = false;
            report(active ? ReportedState::ready : ReportedState::waiting);
            if (active) {
                auto ended = co_await keep_running(*active);
                active.reset();
                if (ended)
                    co_return std::move(*ended);
            }
            if (co_await pause_unless_shutdown(in_.timings.idle, shutdown_))
                co_return RelayStatus{};
        }
    }

  private:
    // The state counts as reported whether or not the event could be written.
    void report(ReportedState now) {
        if (now == reported_)
            return;
        reported_ = now;
        if (now == ReportedState::ready)
            in_.reporter->report(kEventBindingReady, kBindingReadyText);
        else
            in_.reporter->report(kEventWaitingForBinding, kWaitingForBindingText);
    }

    // Runs the binding's transport and re-reads the file on every tick. The run's result when
    // the run ends here; none when the binding went and its transport stopped cleanly.
    asio::awaitable<std::optional<RelayStatus>> keep_running(ActiveBinding& active) {
        const auto executor = co_await asio::this_coro::executor;
        ShutdownFlag stop;
        RunTask transport(executor, in_.services->transport_run(active.transport, stop.observer()));
        asio::steady_timer tick(executor);
        auto next_tick = Clock::now();
        for (;;) {
            tick.expires_at(next_tick);
            auto woken = co_await (transport.ended() || shutdown_wait(shutdown_) || tick.async_wait(asio::use_awaitable));
            if (woken.index() == 0)
                co_return transport.take();
            if (woken.index() == 1) {
                stop.set();
                co_return co_await transport.finished();
            }
            // Missed ticks are not dropped: the next is due one period after this one was.
            next_tick += in_.timings.tick;
            auto reading = co_await load_binding(in_.config_path, in_.helper, in_.config_owner);
            if (!reading)
                co_return std::move(reading).error();
            if (*reading && **reading == active.binding)
                continue;
            stop.set();
            auto stopped = co_await transport.finished();
            if (!stopped)
                co_return std::move(stopped);
            co_return std::nullopt;
        }
    }

    const RunInputs& in_;
    ShutdownObserver shutdown_;
    ReportedState reported_ = ReportedState::none;
};

asio::awaitable<RelayStatus> control_loop(const RunInputs& in, ShutdownObserver shutdown, ControlContext context) {
    const auto job_executor = unstranded(co_await asio::this_coro::executor);
    auto jobs = ct::async::TaskSet::create();
    auto count = std::make_shared<JobCount>(job_executor);
    const CancelJobsOnExit cancel_on_exit{jobs};
    for (;;) {
        // A finished job has left the count already; the bell only says one did.
        boost::system::error_code ignored;
        while (count->ended.try_receive([&ignored](boost::system::error_code e) { ignored = e; })) {
        }
        if (count->running.load() >= kControlJobLimit) {
            auto woken = co_await (count->ended.async_receive(asio::use_awaitable) || shutdown_wait(shutdown));
            if (woken.index() == 1)
                co_return RelayStatus{};
            continue;
        }
        auto polled = co_await (in.helper.control_poll() || shutdown_wait(shutdown));
        if (polled.index() == 1)
            co_return RelayStatus{};
        auto& answer = std::get<0>(polled);
        if (answer.ok() && answer->request) {
            auto job = in.services->control_job_run(context, std::move(*answer->request));
            jobs->spawn(job_executor, counted_job(JobTicket(count), std::move(job)));
            continue;
        }
        if (!answer.ok() && answer.error() == RelayClientErrorCode::helper_untrusted)
            co_return std::move(answer).error();
        const auto pause = answer.ok() ? in.timings.empty_poll_pause : in.timings.failed_poll_pause;
        if (co_await pause_unless_shutdown(pause, shutdown))
            co_return RelayStatus{};
    }
}

asio::awaitable<RelayStatus> binding_loop(const RunInputs& in, ShutdownObserver shutdown,
                                          std::optional<ActiveBinding> active) {
    BindingLoop loop(in, std::move(shutdown));
    co_return co_await loop.run(std::move(active));
}

// The control loop, kept waiting once shutdown ended it: the binding loop then stops its
// transport, whose last status report tells the helper the link is down, and that loop ends
// the run. An error of the control loop still ends the run at once.
asio::awaitable<RelayStatus> control_loop_until_stopped(const RunInputs& in, ShutdownObserver shutdown,
                                                        ControlContext context) {
    RelayStatus ended = co_await control_loop(in, shutdown, std::move(context));
    if (!ended.ok())
        co_return ended;
    asio::steady_timer until_dropped(co_await asio::this_coro::executor, Clock::time_point::max());
    (void)co_await until_dropped.async_wait(ct::async::use_tuple);
    co_return ended;
}

}  // namespace

asio::awaitable<RelayResult<ActiveBinding>> bring_up(const RelayConfig& config, const HelperClient& helper,
                                                     const std::filesystem::path& queue_dir, RunServices& services) {
    ActiveBinding active{config, nullptr};
    auto api = services.relay_api_open(config);
    if (!api)
        co_return std::move(api).error();
    auto queue = co_await services.queue_open(queue_dir);
    if (!queue)
        co_return std::move(queue).error();
    active.transport = services.transport_new(helper, std::move(*api), std::move(*queue));
    co_return std::move(active);
}

asio::awaitable<RelayStatus> run_app(RunInputs inputs, ShutdownObserver shutdown) {
    auto first = co_await load_binding(inputs.config_path, inputs.helper, inputs.config_owner);
    if (!first)
        co_return std::move(first).error();
    std::optional<ActiveBinding> active;
    if (*first) {
        auto up = co_await bring_up(**first, inputs.helper, inputs.queue_dir, *inputs.services);
        if (!up)
            co_return std::move(up).error();
        active = std::move(*up);
    }
    ControlContext context{inputs.helper};
    // The loop that ends first ends the run; the other is abandoned where it stands. At
    // shutdown that is the binding loop, once its transport has stopped.
    auto ended = co_await (binding_loop(inputs, shutdown, std::move(active)) ||
                           control_loop_until_stopped(inputs, shutdown, std::move(context)));
    co_return std::visit([](auto& result) { return std::move(result); }, ended);
}

asio::awaitable<RelayStatus> run_relay_client(ShutdownObserver shutdown) {
    // One relay client at a time: two would pull and acknowledge the same envelopes and hold
    // relay sessions the helper's jobs could reach in either. A second one ends here, before
    // it has asked the helper anything. Without its data folder (missing, or root's alone) there
    // is no spool to share.
    bool in_use = false;
    const auto held = os::hold_folder(ct::base::paths::relay_client_dir(), in_use);
    if (!held) {
        if (in_use)
            co_return RelayClientErrorCode::queue_in_use;
        co_return RelayClientError::queue_io_error(io_error_from(held.error()));
    }
    auto reporter = std::make_shared<StderrEventReporter>();
    RunInputs inputs{ct::base::paths::relay_client_config(), ct::base::paths::relay_queue_dir(),
                     HelperClient::production(reporter), reporter, production_run_services(reporter)};
    co_return co_await run_app(std::move(inputs), std::move(shutdown));
}

std::optional<RelayStatus> run_on_relay_runtime(const std::function<asio::awaitable<RelayStatus>()>& body) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context runtime(static_cast<int>(threads));
    // The spool queue's file work runs on a small lane of the runtime's own. It goes before the
    // context does: what a lane job posts back must find the context still there.
    std::unique_ptr<ct::async::BlockingLane> lane;
    struct Uninstall {
        std::unique_ptr<ct::async::BlockingLane>& lane;
        ~Uninstall() {
            ct::async::install_blocking_lane(nullptr);
            lane.reset();
        }
    } uninstall{lane};
    // The body starts only once every thread is there: a runtime that cannot be built has run
    // nothing, so a service has made no report yet.
    auto idle = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    try {
        lane = std::make_unique<ct::async::BlockingLane>(kQueueLaneThreads, kQueueLaneThreads);
        ct::async::install_blocking_lane(lane.get());
        for (unsigned i = 1; i < threads; ++i)
            workers.emplace_back([&runtime] { runtime.run(); });
    } catch (const std::system_error&) {
        runtime.stop();
        for (auto& worker : workers)
            worker.join();
        return std::nullopt;
    }
    std::optional<RelayStatus> result;
    std::exception_ptr failure;
    asio::co_spawn(asio::make_strand(runtime), body(), [&](std::exception_ptr e, RelayStatus status) {
        if (e)
            failure = e;
        else
            result.emplace(std::move(status));
        runtime.stop();
    });
    idle.reset();
    runtime.run();
    for (auto& worker : workers)
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

}  // namespace ct::relay_client
