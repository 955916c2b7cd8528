/*
 * Drives run_app from start to end against a scripted helper and recording services, then tests
 * the shutdown flag alone. LoopRun runs the app on two threads over a temporary folder,
 * ScriptedHelper answers its polls, and RecordingServices keeps a record of the transports and
 * jobs the loop starts. Tests rewrite the config file, queue jobs or set flags, and then wait with
 * settles, because the effects appear on other threads. A ScriptedHelper is declared before its
 * LoopRun, so that the run has been wound up before the helper goes.
 */
#include "ct-relay-client/app.hpp"
#include "ct-relay-client/os/spool_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturing_reporter.hpp"
#include "ct-async/own_runtime.hpp"
#include "relay_test_kit.hpp"
#include "support/stand_in_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::relay_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ct::test::StandInHelper;
using test::CapturingReporter;
using test::outcome;
using test::settles;
using Event = CapturingReporter::Event;

// The account is fixed, so two texts made for different devices with the default URL differ in the
// device alone.
std::string bound_config(const std::string& device, const std::string& url = "https://relay.example/") {
    return "relay_url = \"" + url + "\"\ndevice_id = \"" + device + "\"\naccount_id = \"acc-1\"\n";
}

// Replaced whole, so that a reading never sees half a file.
void put_config(const fs::path& path, const std::string& text) {
    // The staging file lies in the same folder, so the rename stays within one file system and
    // replaces the target in one step.
    const fs::path staging = path.string() + ".new";
    // The stream is a temporary, closed and flushed at the end of this statement, so the text is
    // complete before the rename.
    std::ofstream(staging, std::ios::binary | std::ios::trunc) << text;
    ::chmod(staging.c_str(), 0644);
    // The mode is set before this step, so the file appears under its final name with 0644
    // whatever the umask is.
    fs::rename(staging, path);
}

std::string job_json(const std::string& id) {
    return R"({"id":")" + id + R"(","relay_url":"https://r.example/","command":{"op":"pending"}})";
}

// The transport and job runner the loop drives, recording what it was asked.
class RecordingServices final : public RunServices {
  public:
    // Record of one transport_run, shared by the coroutine and the test, so it can still be read
    // after the transport has ended.
    struct Transport {
        std::string device_id;
        ShutdownFlag end;  // set by the test to end the transport by itself with `end_with`
        // Not atomic, so it must be written before `end` is set; the coroutine reads it only after
        // its wait has finished.
        std::optional<RelayClientErrorCode> end_with;
        ShutdownFlag release_stop;  // with `hold_stops`, a stopped transport ends once this is set
        std::atomic<bool> saw_stop{false};
        std::atomic<bool> running{true};
    };
    // Record of one control_job_run. Both atomics are false while the job waits; afterwards
    // `released` tells a job that ran to its end and `cancelled` one that was dropped before that.
    struct Job {
        std::string id;
        // Kept to compare addresses only: the record does not own the table, which may be gone
        // once the run is over.
        const RelayClientTable* relays = nullptr;
        ShutdownFlag release;
        std::atomic<bool> released{false};
        std::atomic<bool> cancelled{false};
    };

    // Plain values that the run's threads read, so a test sets them before start. Empty means that
    // the opening succeeds.
    std::optional<RelayClientErrorCode> api_error, queue_error;
    std::optional<RelayClientErrorCode> stop_answer;  // what a stopped transport returns
    // A stopped transport still has work to finish (as its last status report) until the test
    // releases it.
    std::atomic<bool> hold_stops{false};

    RelayResult<std::shared_ptr<const RelayApi>> relay_api_open(const RelayConfig& config) override {
        if (api_error)
            return *api_error;
        // The device id passes from the config through this handle into the transport record,
        // where transport_run picks it up.
        return std::shared_ptr<const RelayApi>(std::make_shared<RelayApi>(RelayApi{config.relay_url, config.device_id, config.account_id, {}}));
    }
    // No queue is opened: the loop only hands on what it was given.
    asio::awaitable<RelayResult<std::shared_ptr<SpoolQueue>>> queue_open(const fs::path& dir) override {
        {
            std::lock_guard lock(mutex_);
            // Noted before the error is looked at, so a failed opening is recorded too.
            queue_dirs_.push_back(dir);
        }
        if (queue_error)
            co_return *queue_error;
        // This is a success that carries a null queue; transport_new stores the pointer without
        // using it.
        co_return std::shared_ptr<SpoolQueue>();
    }
    std::shared_ptr<TransportRecord> transport_new(HelperClient helper, std::shared_ptr<const RelayApi> api,
                                                   std::shared_ptr<SpoolQueue> queue) override {
        return std::make_shared<TransportRecord>(TransportRecord{std::move(helper), std::move(api), std::move(queue)});
    }
    // Ends on `stop` or on the record's own `end`, whichever comes first, and answers with the
    // result the test has chosen for that case.
    asio::awaitable<RelayStatus> transport_run(std::shared_ptr<TransportRecord> record, ShutdownObserver stop) override {
        auto t = std::make_shared<Transport>();
        t->device_id = record->api->device_id;
        {
            std::lock_guard lock(mutex_);
            // Published before the first wait, so a test that sees the record knows the coroutine
            // has begun, and its device id is already filled in.
            transports_.push_back(t);
        }
        // The destructor runs on each co_return and also when the frame is destroyed while
        // waiting, so `running` turns false on every way out.
        struct Gone {
            Transport& t;
            ~Gone() { t.running = false; }
        } gone{*t};
        // The winner of the two waits is not used. `stop` is asked first below, so with both flags
        // set the transport counts as stopped.
        co_await (shutdown_wait(stop) || shutdown_wait(t->end.observer()));
        if (stop.is_set()) {
            t->saw_stop = true;
            // While held here, saw_stop is already true and `running` is still true, which lets a
            // test look at the moment between the stop and the end.
            if (hold_stops)
                co_await shutdown_wait(t->release_stop.observer());
            if (stop_answer)
                co_return *stop_answer;
            co_return RelayStatus{};
        }
        if (t->end_with)
            co_return *t->end_with;
        co_return RelayStatus{};
    }
    // Parks the job until the test releases it, so jobs stay running for as long as a test needs
    // them.
    asio::awaitable<void> control_job_run(ControlContext context, ct::records::RelayControlJob job) override {
        auto j = std::make_shared<Job>();
        j->id = job.id;
        j->relays = context.relays.get();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(j);
        }
        // A frame that is destroyed, or left by an exception, before the line after the wait still
        // has `released` false, and that is how a cancellation is recognised.
        struct Gone {
            Job& j;
            ~Gone() {
                if (!j.released)
                    j.cancelled = true;
            }
        } gone{*j};
        co_await shutdown_wait(j->release.observer());
        j->released = true;
    }

    std::vector<fs::path> queue_dirs() const {
        std::lock_guard lock(mutex_);
        return queue_dirs_;
    }
    // Returns a copy, so a test can walk the list without the lock while new transports are added;
    // the records behind the pointers are the live ones.
    std::vector<std::shared_ptr<Transport>> transports() const {
        std::lock_guard lock(mutex_);
        return transports_;
    }
    std::vector<std::shared_ptr<Job>> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    // Takes the lock only inside transports() and then reads the atomics. After a change of
    // device, for example, the list holds two records and this returns 1.
    std::size_t running_transports() const {
        std::size_t n = 0;
        for (const auto& t : transports())
            n += t->running ? 1 : 0;
        return n;
    }

  private:
    // Guards the three lists, not the records they point to; those rely on atomics and flags for
    // what changes later.
    mutable std::mutex mutex_;
    std::vector<fs::path> queue_dirs_;
    // Grows in start order and is never shortened, so index 0 remains the first transport even
    // after it has ended.
    std::vector<std::shared_ptr<Transport>> transports_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

// The helper's side: relay jobs handed out one per poll from a queue, an empty answer after a
// short hold otherwise; every poll's arrival recorded.
class ScriptedHelper {
  public:
    ScriptedHelper()
        : helper_([this](const StandInHelper::Request& request) { return answer(request); }) {}

    void queue_job(const std::string& id) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job_json(id));
    }
    // The next `n` polls get no answer at all.
    void silence_polls(int n) { silent_ = n; }
    // Counts arrivals of control polls, whether they were answered with a job, with nothing or not
    // at all.
    std::size_t polls() const {
        std::lock_guard lock(mutex_);
        return poll_times_.size();
    }
    std::vector<std::chrono::steady_clock::time_point> poll_times() const {
        std::lock_guard lock(mutex_);
        return poll_times_;
    }
    StandInHelper& stand_in() { return helper_; }
    // Gives 0 for an op that has not been seen; looking it up with find leaves the map unchanged.
    int calls(const std::string& op) const {
        std::lock_guard lock(mutex_);
        const auto at = calls_.find(op);
        return at == calls_.end() ? 0 : at->second;
    }

  private:
    StandInHelper::Answer answer(const StandInHelper::Request& request) {
        {
            std::lock_guard lock(mutex_);
            ++calls_[request.op];
        }
        if (request.op == "remote.relay.outbound.poll")
            return StandInHelper::result(R"({"envelopes":[]})");
        // A relay session of a production transport waits for the identity, so that the link
        // status changes only when a transport starts or stops.
        if (request.op == "remote.relay.identity")
            return StandInHelper::silence();
        if (request.op != "remote.relay.control.poll")
            return StandInHelper::result("{}");
        // The mutex is not recursive, so the first lock has to be released by its own block before
        // this one is taken.
        std::lock_guard lock(mutex_);
        poll_times_.push_back(std::chrono::steady_clock::now());
        // Silence is checked ahead of the jobs, so a silenced poll does not use up a queued job.
        if (silent_ > 0) {
            --silent_;
            return StandInHelper::silence();
        }
        if (!jobs_.empty()) {
            auto job = jobs_.front();
            jobs_.pop_front();
            return StandInHelper::result(R"({"request":)" + job + "}");
        }
        auto hold = StandInHelper::result("{}");
        // The pause keeps the loop from polling without a break. At 10 ms it is far below the 300
        // ms a poll may take under quick_helper_limits, so it counts as an empty answer and not as
        // an unavailable helper.
        hold.pieces.front().pause = 10ms;
        return hold;
    }

    mutable std::mutex mutex_;
    std::deque<std::string> jobs_;
    std::map<std::string, int> calls_;
    // Atomic because silence_polls writes it without taking the mutex.
    std::atomic<int> silent_{0};
    std::vector<std::chrono::steady_clock::time_point> poll_times_;
    StandInHelper helper_;  // last: its threads call answer() until it is gone
};

// The pause after a failed poll is much longer than the other timings, so that it stands out in
// the recorded poll times.
RunTimings quick_timings() {
    RunTimings t;
    t.tick = 15ms;
    t.idle = 15ms;
    t.empty_poll_pause = 5ms;
    t.failed_poll_pause = 150ms;
    return t;
}

// A poll that gets no answer is given up after poll_wait plus deadline_slack, here 200 + 100 = 300
// ms.
HelperClientSettings quick_helper_limits() {
    HelperClientSettings s;
    s.connect_limit = 2s;
    s.deadline_slack = 100ms;
    s.poll_wait = 200ms;
    return s;
}

// One run of run_app on a two-thread runtime, ended by the test's shutdown or by itself.
class LoopRun {
  public:
    // The guard keeps both threads inside run() after run_app has finished, so that work left
    // over, such as the cancelling of jobs, can still be carried out.
    LoopRun() : work_(asio::make_work_guard(context_)) {}
    // The order matters: ask for shutdown, give the run up to 10 s, then stop the context and join
    // the threads before the members they use are destroyed. This also covers a test left early by
    // a failed ASSERT. On a LoopRun that was never started, the wait would take the full 10 s.
    ~LoopRun() {
        shutdown_.set();
        (void)finish(10s);
        work_.reset();
        context_.stop();
        for (auto& t : threads_)
            t.join();
    }

    fs::path config_path() const { return dir_.path() / "relay-client.toml"; }
    CapturingReporter& reporter() { return *reporter_; }
    RecordingServices& services() { return *services_; }
    // Handed over in start, so a test adjusts it before that call.
    RunTimings timings = quick_timings();

    // The services of a production run instead of the recording ones.
    void use_production_services() { production_ = production_run_services(reporter_); }
    fs::path queue_dir() const { return dir_.path() / "queue"; }

    // May be called once per LoopRun, since the promise behind the result accepts a single value.
    void start(const HelperClient& helper) {
        std::shared_ptr<RunServices> services = production_ ? production_ : services_;
        RunInputs inputs{config_path(), queue_dir(), helper, reporter_, services, timings, ::getuid()};
        // Two threads serve the context; the strand keeps the handlers of this coroutine from
        // running at the same time.
        asio::co_spawn(asio::make_strand(context_), run_app(std::move(inputs), shutdown_.observer()),
                       [this](std::exception_ptr e, RelayStatus status) {
                           // An exception becomes a text of its own, so a test sees a plain
                           // mismatch instead of waiting for a result that never comes.
                           result_.set_value(e ? "exception" : outcome(status));
                       });
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    void start(ScriptedHelper& helper) {
        start(HelperClient(helper.stand_in().path(), helper.stand_in().connector(), reporter_, quick_helper_limits()));
    }

    void shut_down() { shutdown_.set(); }
    // The run's outcome ("ok" or a code text), or "still running" after `limit`.
    std::string finish(std::chrono::milliseconds limit = 10s) {
        // A future gives its value once. The text is kept, so the destructor can ask again after a
        // test has already called finish.
        if (!outcome_) {
            if (future_.wait_for(limit) != std::future_status::ready)
                return "still running";
            outcome_ = future_.get();
        }
        return *outcome_;
    }
    bool ended() { return future_.wait_for(0s) == std::future_status::ready || outcome_.has_value(); }

  private:
    // Declared first and so destroyed last: the folder outlives the other members.
    ct::test::TempDir dir_{"ct-runloop"};
    std::shared_ptr<CapturingReporter> reporter_ = std::make_shared<CapturingReporter>();
    std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
    std::shared_ptr<RunServices> production_;
    ShutdownFlag shutdown_;
    asio::io_context context_{2};
    // Made from context_, so it must be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::promise<std::string> result_;
    // Taken from result_ as the object is built, which requires the promise to be declared first.
    std::future<std::string> future_ = result_.get_future();
    std::optional<std::string> outcome_;
    std::vector<std::thread> threads_;
};

// Tests mostly compare whole event lists with these two, so a report made twice fails as surely as
// one that is missing.
const Event kWaiting{kEventWaitingForBinding, "waiting_for_relay_binding"};
const Event kReady{kEventBindingReady, "relay_binding_ready"};

TEST(RelayRunLoop, WithoutAFileWaitingIsReportedOnceWhilePollsGoOnAndTheFileIsLookedForAgain) {
    ScriptedHelper helper;
    LoopRun run;
    run.start(helper);
    // Each empty poll takes at least 10 ms of hold and 5 ms of pause, so ten polls span some 135
    // ms. That is many times the 15 ms tick, and a repeated report would show up.
    ASSERT_TRUE(settles([&] { return helper.polls() >= 10 && !run.reporter().events().empty(); }));
    EXPECT_EQ(run.reporter().events(), std::vector<Event>{kWaiting});
    EXPECT_TRUE(run.services().transports().empty());

    put_config(run.config_path(), bound_config("dev-1"));
    ASSERT_TRUE(settles([&] { return run.services().running_transports() == 1; }));
    // Waited for separately, because a running transport does not yet mean that the ready event
    // has been recorded.
    ASSERT_TRUE(settles([&] { return run.reporter().events().size() == 2; }));
    EXPECT_EQ(run.reporter().events(), (std::vector<Event>{kWaiting, kReady}));
    run.shut_down();
    EXPECT_EQ(run.finish(), "ok");
}

TEST(RelayRunLoop, AStateReportedWhileTheReporterWasUnavailableIsNotRepeated) {
    ScriptedHelper helper;
    LoopRun run;
    run.reporter().set_available(false);
    run.start(helper);
    ASSERT_TRUE(settles([&] { return helper.polls() >= 3; }));
    run.reporter().set_available(true);
    // The further polls give the loop time to report waiting again now that events are kept. The
    // list must still hold nothing but the later ready event.
    ASSERT_TRUE(settles([&] { return helper.polls() >= 12; }));
    put_config(run.config_path(), bound_config("dev-1"));
    ASSERT_TRUE(settles([&] { return !run.reporter().events().empty(); }));
    EXPECT_EQ(run.reporter().events(), std::vector<Event>{kReady});
}

TEST(RelayRunLoop, TheBindingIsFollowedThroughRewritesChangesRemovalAndAnInvalidFile) {
    ScriptedHelper helper;
    LoopRun run;
    run.start(helper);
    ASSERT_TRUE(settles([&] { return run.reporter().events().size() == 1; }));
    auto& services = run.services();

    put_config(run.config_path(), bound_config("dev-1"));
    ASSERT_TRUE(settles([&] { return services.running_transports() == 1; }));
    EXPECT_EQ(services.transports()[0]->device_id, "dev-1");

    // The same texts in another layout: the transport stays.
    put_config(run.config_path(), "account_id = 'acc-1'\n\n  device_id   = 'dev-1'\nrelay_url='https://relay.example'\n");
    // Read after the rewrite, so the ten polls waited for all come with the new text in place. The
    // URL without its final slash has the same normal form, so the binding is equal.
    const auto polls = helper.polls();
    ASSERT_TRUE(settles([&] { return helper.polls() >= polls + 10; }));
    EXPECT_EQ(services.transports().size(), 1u);
    EXPECT_TRUE(services.transports()[0]->running);

    // Another device: stopped, awaited, and a new transport for the new binding, no event.
    put_config(run.config_path(), bound_config("dev-2"));
    // Both halves are needed: two records show that the new transport began, and one running shows
    // that the old one is over.
    ASSERT_TRUE(settles([&] { return services.transports().size() == 2 && services.running_transports() == 1; }));
    EXPECT_TRUE(services.transports()[0]->saw_stop);
    EXPECT_FALSE(services.transports()[0]->running);
    EXPECT_EQ(services.transports()[1]->device_id, "dev-2");
    EXPECT_EQ(run.reporter().events(), (std::vector<Event>{kWaiting, kReady}));

    // Removed: the transport stops and waiting is reported again.
    fs::remove(run.config_path());
    ASSERT_TRUE(settles([&] { return run.reporter().events().size() == 3; }));
    EXPECT_EQ(run.reporter().events().back(), kWaiting);
    // Checked without waiting, so the transport has to be fully stopped before waiting is
    // reported.
    EXPECT_TRUE(services.transports()[1]->saw_stop);
    EXPECT_EQ(services.running_transports(), 0u);

    // Bound again, then made invalid: the run ends with the reading's error.
    put_config(run.config_path(), bound_config("dev-3"));
    ASSERT_TRUE(settles([&] { return services.running_transports() == 1; }));
    // All three keys are present; what makes the file invalid is plain http to a host that is not
    // loopback.
    put_config(run.config_path(), "relay_url = \"http://10.0.0.5/\"\ndevice_id = \"dev-3\"\naccount_id = \"acc-1\"\n");
    EXPECT_EQ(run.finish(), "invalid_relay_configuration");
    // The run that ends with an error adds no event of its own to the list.
    EXPECT_EQ(run.reporter().events(), (std::vector<Event>{kWaiting, kReady, kWaiting, kReady}));
}

// Whether another holder could take the spool queue's lock now.
bool queue_lock_free(const fs::path& queue_dir) {
    bool in_use = false;
    // Any failure counts as not free, whatever in_use says. The result is a temporary, so a probe
    // that gets the lock does not keep it beyond this statement.
    return os::hold_lock_file(queue_dir / "queue.lock", in_use).ok();
}

TEST(RelayRunLoop, EachBindingOpensTheSpoolQueueOnceTheTransportBeforeItLetGoOfIt) {
    ScriptedHelper helper;
    LoopRun run;
    // With these services the recording ones see nothing, so the test follows the transports
    // through the calls that reach the helper and through the lock file.
    run.use_production_services();
    put_config(run.config_path(), bound_config("dev-1"));
    run.start(helper);
    // Each transport reports its status at once; the pump polls the outbox.
    ASSERT_TRUE(settles([&] { return helper.calls("remote.relay.status") >= 1; }));
    ASSERT_TRUE(settles([&] { return helper.calls("remote.relay.outbound.poll") >= 1; }));
    EXPECT_FALSE(queue_lock_free(run.queue_dir()));

    // A new binding: the old transport's final report, the new one's first, and the queue
    // opened again by the new transport (a queue still held would end the run in use).
    const int reports = helper.calls("remote.relay.status");
    put_config(run.config_path(), bound_config("dev-2"));
    // With one report counted so far, this waits for the third. Asking for the end as well avoids
    // a long wait when the run has failed.
    ASSERT_TRUE(settles([&] { return helper.calls("remote.relay.status") >= reports + 2 || run.ended(); }));
    EXPECT_FALSE(run.ended());
    EXPECT_FALSE(queue_lock_free(run.queue_dir()));
    // The file was there before the start, so waiting was never reported, and a change of binding
    // reports nothing.
    EXPECT_EQ(run.reporter().events(), std::vector<Event>{kReady});

    run.shut_down();
    EXPECT_EQ(run.finish(), "ok");
    // Polled, because the lock may be let go a little after the outcome is known.
    EXPECT_TRUE(settles([&] { return queue_lock_free(run.queue_dir()); }));
}

TEST(RelayRunLoop, ATransportThatAnswersTheStopOfAChangedBindingWithAnErrorEndsTheRun) {
    ScriptedHelper helper;
    LoopRun run;
    put_config(run.config_path(), bound_config("dev-1"));
    // Used only once a stop is seen, so the first transport comes up and runs as usual.
    run.services().stop_answer = RelayClientErrorCode::relay_unreachable;
    run.start(helper);
    ASSERT_TRUE(settles([&] { return run.services().running_transports() == 1; }));
    EXPECT_EQ(run.reporter().events(), std::vector<Event>{kReady});
    put_config(run.config_path(), bound_config("dev-2"));
    EXPECT_EQ(run.finish(), "relay_unreachable");
    // The error ends the run before a transport for dev-2 is started.
    EXPECT_EQ(run.services().transports().size(), 1u);
}

TEST(RelayRunLoop, EightRunningJobsHoldThePollUntilOneEnds) {
    ScriptedHelper helper;
    // Nine jobs against a limit of eight: the last one can be fetched only after a slot becomes
    // free.
    for (int i = 0; i < 9; ++i)
        helper.queue_job("j" + std::to_string(i));
    LoopRun run;
    run.start(helper);
    auto& services = run.services();
    ASSERT_TRUE(settles([&] { return services.jobs().size() == 8; }));
    // Here settles is expected to fail: it watches for 200 ms, far longer than the usual gap
    // between polls, and no ninth poll may arrive.
    EXPECT_FALSE(settles([&] { return helper.polls() > 8; }, 200ms));
    EXPECT_EQ(services.jobs().size(), 8u);

    // Ended jobs stay in the list, so the next one to start lands at index 8 and index 3 still
    // names the released one.
    services.jobs()[3]->release.set();
    ASSERT_TRUE(settles([&] { return services.jobs().size() == 9; }));
    EXPECT_EQ(services.jobs()[8]->id, "j8");
    EXPECT_FALSE(services.jobs()[3]->cancelled);
    // Every job was started with the run's one table of relay clients.
    for (const auto& job : services.jobs())
        EXPECT_EQ(job->relays, services.jobs()[0]->relays);
    // Without this check the loop above would also pass if all the pointers were null.
    EXPECT_NE(services.jobs()[0]->relays, nullptr);

    run.shut_down();
    EXPECT_EQ(run.finish(), "ok");
    // The jobs may be dropped a little after the run's outcome is set, so their end is waited for
    // on its own.
    ASSERT_TRUE(settles([&] {
        for (const auto& job : services.jobs())
            if (!job->released && !job->cancelled)
                return false;
        return true;
    }));
    // Of the nine jobs only the released one ended normally; the other eight must have been
    // cancelled by the end of the run.
    for (std::size_t i = 0; i < services.jobs().size(); ++i)
        EXPECT_EQ(services.jobs()[i]->cancelled.load(), i != 3) << i;
}

TEST(RelayRunLoop, AnUntrustedHelperEndsTheRunAndCancelsTheJobs) {
    ScriptedHelper helper;
    helper.queue_job("j1");
    helper.queue_job("j2");
    LoopRun run;
    run.start(helper);
    // Both jobs have to be running before the socket is removed, or there would be nothing to
    // cancel.
    ASSERT_TRUE(settles([&] { return run.services().jobs().size() == 2; }));
    // The socket goes: the next connect fails, which is helper_untrusted.
    fs::remove(helper.stand_in().path());
    EXPECT_EQ(run.finish(), "helper_untrusted");
    ASSERT_TRUE(settles([&] { return run.services().jobs()[0]->cancelled && run.services().jobs()[1]->cancelled; }));
    const auto events = run.reporter().events();
    ASSERT_FALSE(events.empty());
    // Only the last event is fixed: no config file exists, so a waiting report may come before it.
    EXPECT_EQ(events.back().first, kEventConnectionFailed);
}

TEST(RelayRunLoop, WithoutAHelperSocketTheFirstPollEndsTheRun) {
    LoopRun run;
    ct::test::TempDir nowhere("ct-runloop-none");
    const fs::path missing = nowhere.path() / "missing";
    // The client gets a reporter of its own, while the run keeps LoopRun's. The single event
    // expected below is therefore the client's, with no waiting report mixed in.
    auto reporter = std::make_shared<CapturingReporter>();
    run.start(HelperClient(missing, ct::test::unverified_connector(missing), reporter, quick_helper_limits()));
    EXPECT_EQ(run.finish(), "helper_untrusted");
    ASSERT_EQ(reporter->events().size(), 1u);
    EXPECT_EQ(reporter->events()[0].first, kEventConnectionFailed);
}

TEST(RelayRunLoop, AnUnavailableHelperIsAskedAgainAfterThePause) {
    ScriptedHelper helper;
    helper.silence_polls(1);
    LoopRun run;
    run.start(helper);
    ASSERT_TRUE(settles([&] { return helper.polls() >= 2; }));
    const auto times = helper.poll_times();
    const auto deadline = quick_helper_limits().poll_wait + quick_helper_limits().deadline_slack;
    // The call's deadline began before the stand-in saw the poll, so only most of it shows.
    EXPECT_GE(times[1] - times[0], deadline / 2 + run.timings.failed_poll_pause);
    run.shut_down();
    EXPECT_EQ(run.finish(), "ok");
}

TEST(RelayRunLoop, ShutdownWhileIdleEndsAtOnce) {
    ScriptedHelper helper;
    LoopRun run;
    // With pauses of an hour, a finish within its 10 s limit shows that the shutdown interrupts
    // them.
    run.timings.idle = std::chrono::hours(1);
    run.timings.empty_poll_pause = std::chrono::hours(1);
    run.start(helper);
    // One report and one poll show that both activities have got past their first step before the
    // shutdown comes.
    ASSERT_TRUE(settles([&] { return run.reporter().events().size() == 1 && helper.polls() >= 1; }));
    run.shut_down();
    EXPECT_EQ(run.finish(), "ok");
}

TEST(RelayRunLoop, ShutdownWhileATransportRunsStopsItAndEndsWithItsResult) {
    ScriptedHelper helper;
    LoopRun run;
    put_config(run.config_path(), bound_config("dev-1"));
    // An error is chosen so that the result can be told apart from the plain "ok" of an ordinary
    // shutdown.
    run.services().stop_answer = RelayClientErrorCode::queue_corrupt;
    run.services().hold_stops = true;
    run.start(helper);
    ASSERT_TRUE(settles([&] { return run.services().running_transports() == 1; }));
    run.shut_down();
    // Whichever loop sees the shutdown first, the transport is stopped and waited for, not
    // dropped while it still has work to finish, so that its last report reaches the helper.
    const auto transport = run.services().transports()[0];
    ASSERT_TRUE(settles([&] { return transport->saw_stop.load(); }));
    // Until this is set the transport cannot return, so the run has to stay alive to collect the
    // answer.
    transport->release_stop.set();
    EXPECT_EQ(run.finish(), "queue_corrupt");
    EXPECT_EQ(run.services().running_transports(), 0u);
    EXPECT_TRUE(run.services().transports()[0]->saw_stop);
}

TEST(RelayRunLoop, ATransportThatEndsByItselfEndsTheRunWithItsResult) {
    ScriptedHelper helper;
    LoopRun run;
    put_config(run.config_path(), bound_config("dev-1"));
    run.start(helper);
    ASSERT_TRUE(settles([&] { return run.services().running_transports() == 1; }));
    auto transport = run.services().transports()[0];
    // Written before the flag is set, because the coroutine reads it as soon as it wakes.
    transport->end_with = RelayClientErrorCode::relay_protocol_error;
    transport->end.set();
    EXPECT_EQ(run.finish(), "relay_protocol_error");
    // The transport returned by its own flag, so the run must end without having asked it to stop.
    EXPECT_FALSE(transport->saw_stop);
}

TEST(RelayRunLoop, ABringUpFailureAtStartEndsTheRun) {
    // The `api` member chooses which opening fails: the relay handle when true, the spool queue
    // when false.
    const struct {
        const char* name;
        bool api;
        RelayClientErrorCode code;
    } cases[] = {
        {"queue held elsewhere", false, RelayClientErrorCode::queue_in_use},
        {"queue unreadable", false, RelayClientErrorCode::queue_corrupt},
        {"relay handle", true, RelayClientErrorCode::invalid_relay_configuration},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh helper and run, since a LoopRun yields one outcome.
        ScriptedHelper helper;
        LoopRun run;
        put_config(run.config_path(), bound_config("dev-1"));
        (c.api ? run.services().api_error : run.services().queue_error) = c.code;
        run.start(helper);
        EXPECT_EQ(run.finish(), code_name(c.code)) << c.name;
        EXPECT_TRUE(run.services().transports().empty()) << c.name;
        // Neither waiting nor ready is reported: the file exists, and ready must not be announced
        // for a binding that failed to come up.
        EXPECT_TRUE(run.reporter().events().empty()) << c.name;
    }
}

TEST(RelayRunLoop, BringUpCopiesTheBindingAndStopsAtTheFirstFailure) {
    // Calls bring_up directly, without the loop, so each result can be inspected as it is
    // returned.
    RecordingServices services;
    const RelayConfig config{"https://relay.example/", "dev-1", "acc-1"};
    StandInHelper idle([](const StandInHelper::Request&) { return StandInHelper::close(); });
    const HelperClient client(idle.path(), idle.connector(), std::make_shared<CapturingReporter>());
    auto up = ct::async::detail::run_on_own_runtime(bring_up(config, client, "/queue", services));
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up->binding, config);
    EXPECT_EQ(up->transport->api->device_id, "dev-1");
    EXPECT_EQ(services.queue_dirs(), std::vector<fs::path>{"/queue"});

    // Both openings are set to fail with different codes. Getting the handle's code shows that it
    // is opened before the queue.
    services.api_error = RelayClientErrorCode::invalid_relay_configuration;
    services.queue_error = RelayClientErrorCode::queue_in_use;
    auto failed = ct::async::detail::run_on_own_runtime(bring_up(config, client, "/queue", services));
    EXPECT_EQ(outcome(failed), "invalid_relay_configuration");
}

TEST(RelayRunLoop, TheProductionJobRunnerCompletesAJobForARelayWithAPathAsUnreachable) {
    StandInHelper helper([](const StandInHelper::Request&) { return StandInHelper::result(R"({"ok":true})"); });
    const HelperClient client(helper.path(), helper.connector(), std::make_shared<CapturingReporter>());
    auto services = production_run_services(std::make_shared<CapturingReporter>());
    // The path /api/ keeps this URL from being a relay's, so the job is completed with a failure.
    ct::records::RelayControlJob job{"j7", "https://r.example/api/", std::nullopt, std::monostate{}};
    ct::async::detail::run_on_own_runtime(
        [](std::shared_ptr<RunServices> s, HelperClient c, ct::records::RelayControlJob j) -> asio::awaitable<bool> {
            ControlContext context{std::move(c)};
            co_await s->control_job_run(std::move(context), std::move(j));
            co_return true;
        }(services, client, job));
    ASSERT_TRUE(settles([&] { return helper.received().size() == 1 && helper.closed_by_client() == 1; }));
    // Compared as exact text, so the order of the keys and the closing newline are part of what is
    // checked.
    EXPECT_EQ(helper.received()[0],
              R"({"op":"remote.relay.control.complete","params":{"id":"j7","result":{"kind":"failure","value":"relay_unreachable"}}})"
              "\n");
}

TEST(RelayRunLoop, TheRuntimeDrivesABodyToItsEnd) {
    auto result = run_on_relay_runtime([]() -> asio::awaitable<RelayStatus> {
        // The timer makes the body truly suspend, so the result arrives only if the runtime goes
        // on to drive it.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return RelayClientErrorCode::queue_in_use;
    });
    ASSERT_TRUE(result.has_value());
    // The outer result is checked first, then the body's own status inside it is compared.
    EXPECT_EQ(outcome(*result), "queue_in_use");
}

// ---- the shutdown flag

asio::awaitable<void> count_when_shut_down(ShutdownObserver observer, std::atomic<int>& woken) {
    // Returns both for a set and for a closed flag, so the counter tells only that the wait ended;
    // tests ask the observer which it was.
    co_await shutdown_wait(observer);
    ++woken;
}

TEST(RelayShutdownFlag, SettingFromAnotherThreadWakesEveryWaiter) {
    ShutdownFlag flag;
    std::atomic<int> woken{0};
    asio::io_context context;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(context, count_when_shut_down(flag.observer(), woken), asio::detached);
    // Runs each coroutine up to its wait and returns without blocking, so all three are waiting
    // before the flag is set.
    context.poll();
    EXPECT_EQ(woken.load(), 0);
    EXPECT_FALSE(flag.observer().is_set());
    std::vector<std::thread> runners;
    // There is no work guard: the threads stay in run() because the pending waits count as work,
    // and they leave once the third waiter is done.
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&context] { context.run(); });
    std::thread([&flag] { flag.set(); }).join();
    for (auto& t : runners)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(flag.observer().is_set());
    EXPECT_FALSE(flag.observer().is_closed());
}

TEST(RelayShutdownFlag, AWaitBegunAfterTheSetIsDoneAtOnce) {
    ShutdownFlag flag;
    flag.set();
    // The second set must change nothing: the flag stays set and the wait below ends as it would
    // after one.
    flag.set();
    std::atomic<int> woken{0};
    asio::io_context context;
    asio::co_spawn(context, count_when_shut_down(flag.observer(), woken), asio::detached);
    // poll never blocks, so the count reaches 1 only if the wait needs nothing further to happen.
    context.poll();
    EXPECT_EQ(woken.load(), 1);
}

TEST(RelayShutdownFlag, ReleasingTheSetterWakesTheWaitersAsClosed) {
    // Held by pointer so that the setter can be destroyed while the observer lives on.
    auto flag = std::make_unique<ShutdownFlag>();
    const auto observer = flag->observer();
    std::atomic<int> woken{0};
    asio::io_context context;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(context, count_when_shut_down(observer, woken), asio::detached);
    context.poll();
    EXPECT_EQ(woken.load(), 0);
    std::thread([&flag] { flag.reset(); }).join();
    context.run();
    EXPECT_EQ(woken.load(), 2);
    // Closed and set are separate states: the waiters wake in both, but only set means that a
    // shutdown was asked for.
    EXPECT_TRUE(observer.is_closed());
    EXPECT_FALSE(observer.is_set());
    // A wait on a closed cell is done at once.
    asio::co_spawn(context, count_when_shut_down(observer, woken), asio::detached);
    // The earlier run() ended for lack of work and left the context stopped; without a restart the
    // next run() would return at once and the count would stay at 2.
    context.restart();
    context.run();
    EXPECT_EQ(woken.load(), 3);
}

TEST(RelayShutdownFlag, AnAbandonedWaitLeavesTheObserverUsable) {
    ShutdownFlag flag;
    const auto observer = flag.observer();
    auto abandon_then_wait = [](ShutdownObserver o, ShutdownFlag& f) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        // The flag is not set yet, so the timer wins after 1 ms and the wait on the flag is
        // cancelled; the index is then 1, the second operand.
        auto first = co_await (shutdown_wait(o) || timer.async_wait(asio::use_awaitable));
        f.set();
        // Uses the same observer again after its first wait was abandoned, and must finish because
        // the flag is now set.
        co_await shutdown_wait(o);
        co_return first.index();
    };
    EXPECT_EQ(ct::async::detail::run_on_own_runtime(abandon_then_wait(observer, flag)), 1u);
    EXPECT_TRUE(observer.is_set());
}

}  // namespace
}  // namespace ct::relay_client
