// The runtime's state lock (poisoned and replaced runtimes, the lane that holds it), its audit
// helpers, the process-wide slot with its replacement, and the timer task's ticks.
#include "ct-remote/state/remote_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ct-async/blocking_lane.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/in_memory_remote.hpp"
#include "support/manual_clock.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::test::InMemoryStore;

// An error without a code becomes "(no code)", so it cannot pass for any code a test expects.
template <class T>
std::string result_code(const ct::base::Result<T>& result) {
    return result.ok() ? "ok" : result.error().code.value_or("(no code)");
}

// A runtime over the in-memory store whose local audit log is a real vault's audit.log.
struct RuntimeWithVault {
    RuntimeWithVault() {
        auto owned = std::make_unique<InMemoryStore>();
        // The plain pointer is taken before ownership moves into the runtime. It lets a test
        // script failures and read the chain, and it is valid only while the runtime lives.
        store = owned.get();
        RuntimeParts parts;
        parts.store = std::move(owned);
        parts.clock = std::make_shared<ct::test::TestClock>(1'718'000'000);
        parts.own_device = JsonBox(Json::parse(R"({"device_id":"dev-self","label":"Desk"})"));
        parts.account_id = "acct-1";
        parts.local_audit = ct::vault::make_vault_metadata_store(vault);
        runtime = std::make_shared<RemoteRuntime>(std::move(parts));
    }

    // The records of audit.log whose op is `op`.
    std::vector<Json> local_records(std::string_view op) const {
        // Reads the log from disk on each call, so the result includes records written since the
        // last look. The matching records are moved out of the list just read, which nobody else
        // sees.
        std::vector<Json> out;
        auto records = ct::vault::read_all_audit_records(*vault);
        EXPECT_TRUE(records.ok());
        for (Json& record : records.value())
            if (ct::base::json::text_member(record, "op") == op)
                out.push_back(std::move(record));
        return out;
    }

    // The order of these members matters: the folder exists before the vault made in it, and both
    // exist before the constructor body hands the vault to the runtime. Destruction runs the other
    // way round.
    ct::vault::testing::TempDir vault_dir;
    std::shared_ptr<ct::vault::Vault> vault =
        std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(vault_dir.path()));
    InMemoryStore* store = nullptr;
    std::shared_ptr<RemoteRuntime> runtime;
};

// A guard destroyed by an exception marks the state as unusable, since the holder may have left it
// half changed. From then on a lock is refused with state_unavailable, and each refusal leaves one
// record in the vault's local log.
TEST(RemoteRuntime, AHolderThatThrowsPoisonsTheStateForEveryLaterLock) {
    RuntimeWithVault rt;
    RemoteMaps* maps = nullptr;  // looked at once nobody can lock them
    {
        auto guard = rt.runtime->lock_remote_state();
        ASSERT_TRUE(guard.ok());
        maps = &guard->maps();
        ExecutionBinding staged{"label", ct::base::SecretBuffer(std::string_view("secret payload"))};
        // A staged execution and a result are put in beforehand, so that the empty maps at the end
        // show a clean-up and not merely a fresh runtime.
        ASSERT_TRUE(insert_or_wipe(guard->maps().retries, "a1", std::move(staged)));
        guard->maps().results.emplace("a1", JsonBox(Json::object()));
    }
    EXPECT_THROW(
        {
            auto guard = rt.runtime->lock_remote_state();
            ASSERT_TRUE(guard.ok());
            throw std::runtime_error("holder fails");
        },
        std::runtime_error);

    // The count has to grow by exactly one per call: one record after the first refused lock,
    // three after the third.
    for (int call = 1; call <= 3; ++call) {
        EXPECT_EQ(result_code(rt.runtime->lock_remote_state()), "state_unavailable");
        const auto records = rt.local_records("remote_state_rejected");
        ASSERT_EQ(records.size(), static_cast<std::size_t>(call));
        const Json& last = records.back();
        EXPECT_EQ(last.at("reason"), "state_unavailable");
        EXPECT_EQ(last.at("ok"), false);
        EXPECT_EQ(last.at("ts_unix"), 1'718'000'000);
    }
    EXPECT_TRUE(maps->retries.empty());
    EXPECT_TRUE(maps->results.empty());
    EXPECT_TRUE(rt.store->audit.empty()) << "the rejection goes to the local log, not the chain";
    // The maps were emptied (and the staged bytes wiped) by the first refused lock; a
    // replacement of the runtime is the only way back.
    EXPECT_EQ(result_code(rt.runtime->mark_identity_changed()), "state_unavailable");
}

// The caller's members are a base that the runtime writes its own values over: op, account_id and
// source_device cannot be set from outside, while an unknown member such as `kept` passes through.
TEST(RemoteRuntime, TheRuntimesOwnMembersReplaceTheCallersInAnAuditEntry) {
    RuntimeWithVault rt;
    auto guard = rt.runtime->lock_remote_state();
    ASSERT_TRUE(guard.ok());
    const Json members = Json::parse(R"({"op":"forged","account_id":"other","source_device":"x","kept":1})");
    ASSERT_EQ(result_code(rt.runtime->append_remote_audit(*guard, "grant_installed", members)), "ok");
    ASSERT_EQ(rt.store->audit.size(), 1u);
    EXPECT_EQ(rt.store->audit[0].op, "grant_installed");
    EXPECT_EQ(rt.store->audit[0].fields, Json::parse(R"({"account_id":"acct-1","source_device":"dev-self","kept":1})"));

    // An array has no members to take over, so the entry is still written with the runtime's own
    // two.
    ASSERT_EQ(result_code(rt.runtime->append_remote_audit(*guard, "plain", Json::array())), "ok");
    EXPECT_EQ(rt.store->audit[1].fields, Json::parse(R"({"account_id":"acct-1","source_device":"dev-self"})"));
}

// When the chain itself answers state_unavailable, the event would leave no trace there. The local
// log then gets a record with the event's name and the reason, and the caller still receives the
// error.
TEST(RemoteRuntime, AChainThatCannotTakeTheEntryLeavesALocalRecordOfTheEvent) {
    RuntimeWithVault rt;
    auto guard = rt.runtime->lock_remote_state();
    ASSERT_TRUE(guard.ok());
    rt.store->fail_audit = true;
    rt.store->audit_failure = "state_unavailable";
    EXPECT_EQ(result_code(rt.runtime->append_remote_audit(*guard, "grant_installed", Json::object())),
              "state_unavailable");
    const auto records = rt.local_records("remote_audit_rejected");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("event"), "grant_installed");
    EXPECT_EQ(records[0].at("reason"), "state_unavailable");
    EXPECT_EQ(records[0].at("ok"), false);

    // Another code passes unchanged and writes nothing locally.
    rt.store->audit_failure = "audit_unavailable";
    EXPECT_EQ(result_code(rt.runtime->append_remote_audit(*guard, "other", Json::object())), "audit_unavailable");
    EXPECT_EQ(rt.local_records("remote_audit_rejected").size(), 1u);
}

TEST(RemoteRuntime, TheDeviceLabelSettingWinsOverTheOwnRecord) {
    RuntimeWithVault rt;
    auto guard = rt.runtime->lock_remote_state();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(rt.runtime->get_device_label(*guard).value(), "Desk");
    rt.store->settings["device_label"] = "Laptop";
    EXPECT_EQ(rt.runtime->get_device_label(*guard).value(), "Laptop");
    // A setting of the wrong type is an error. Falling back to "Desk" would hide a damaged row.
    rt.store->settings["device_label"] = 5;
    EXPECT_EQ(result_code(rt.runtime->get_device_label(*guard)), "invalid_settings");
}

// The three kinds of entry do not share one limit. A grant confirmation is dropped once expires_at
// == now, while a request or a result with exp == now stays and goes one second later.
TEST(RemoteRuntime, ATimerPassDropsWhatExpiredAndWakesTheWaitersOnce) {
    RuntimeWithVault rt;
    // The same value the runtime's clock stands at, so `now - 1`, `now` and `now + 1` are the last
    // second past, the present one and the next.
    const std::int64_t now = 1'718'000'000;
    int wakes = 0;
    (void)rt.runtime->add_waiter([&] { ++wakes; });
    {
        auto guard = rt.runtime->lock_remote_state();
        ASSERT_TRUE(guard.ok());
        RemoteMaps& maps = guard->maps();
        maps.grant_confirmations["g-due"] = PendingGrantConfirmation{.expires_at = now};
        maps.grant_confirmations["g-later"] = PendingGrantConfirmation{.expires_at = now + 1};
        maps.inbound_requests["r-past"] = ct::records::ApprovalRequest{.approval_id = "r-past", .exp = now - 1};
        maps.inbound_requests["r-now"] = ct::records::ApprovalRequest{.approval_id = "r-now", .exp = now};
        maps.results.emplace("a-past", JsonBox(Json::object()));
        // A result and its expiry sit in two maps under one key, so both are filled for each
        // entry.
        maps.result_exp["a-past"] = now - 1;
        maps.results.emplace("a-now", JsonBox(Json::object()));
        maps.result_exp["a-now"] = now;
    }
    ASSERT_EQ(result_code(rt.runtime->run_remote_timers()), "ok");
    auto guard = rt.runtime->lock_remote_state();
    ASSERT_TRUE(guard.ok());
    RemoteMaps& maps = guard->maps();
    EXPECT_EQ(maps.grant_confirmations.size(), 1u);
    EXPECT_TRUE(maps.grant_confirmations.contains("g-later"));
    EXPECT_EQ(maps.inbound_requests.size(), 1u);
    EXPECT_TRUE(maps.inbound_requests.contains("r-now"));
    EXPECT_FALSE(maps.results.contains("a-past"));
    EXPECT_TRUE(maps.results.contains("a-now"));
    // Three entries were dropped in the pass, yet the waiters are called a single time.
    EXPECT_EQ(wakes, 1);
}

// A pass that fails in the store gives up what could still be carried out or handed over: staged
// executions and results are both emptied. The state is not poisoned by this, so the failure can
// still be written to the chain.
TEST(RemoteRuntime, AFailedTimerPassDropsStagedExecutionsAndResultsAndIsAudited) {
    RuntimeWithVault rt;
    RemoteMaps* maps = nullptr;
    {
        auto guard = rt.runtime->lock_remote_state();
        ASSERT_TRUE(guard.ok());
        // Kept past the guard to look at the maps after the pass. That works because the test has
        // one thread and the runtime stays alive.
        maps = &guard->maps();
        ASSERT_TRUE(
            insert_or_wipe(maps->retries, "a1", ExecutionBinding{"l", ct::base::SecretBuffer(std::string_view("x"))}));
        maps->results.emplace("a2", JsonBox(Json::object()));
    }
    rt.store->fail_timers = true;
    EXPECT_EQ(result_code(rt.runtime->run_remote_timers()), "state_unavailable");
    EXPECT_TRUE(maps->retries.empty());
    EXPECT_TRUE(maps->results.empty());
    ASSERT_EQ(rt.store->audit.size(), 1u);
    EXPECT_EQ(rt.store->audit[0].op, "remote_timer_rejected");
    // No single approval is behind this failure, so approval_id is empty; account_id and
    // source_device are added by the runtime as for any other entry.
    EXPECT_EQ(rt.store->audit[0].fields,
              Json::parse(R"({"ok":false,"reason":"state_unavailable","approval_id":"","account_id":"acct-1",)"
                          R"("source_device":"dev-self"})"));
}

TEST(RemoteRuntime, ATimerPassOnAPoisonedRuntimeWritesTwoRejections) {
    RuntimeWithVault rt;
    EXPECT_THROW(
        {
            auto guard = rt.runtime->lock_remote_state();
            throw std::runtime_error("holder fails");
        },
        std::runtime_error);
    EXPECT_EQ(result_code(rt.runtime->run_remote_timers()), "state_unavailable");
    // Each refused lock writes one record, so two of them show that a single pass tried the lock
    // twice.
    EXPECT_EQ(rt.local_records("remote_state_rejected").size(), 2u);
}

// Empties the process-wide slot for the life of a test.
struct EmptySlot {
    // Cleared at both ends: a runtime left behind by an earlier test would make the first install
    // fail, and one left by this test would reach the next.
    EmptySlot() { reset_remote_for_tests(); }
    ~EmptySlot() { reset_remote_for_tests(); }
    // A copy would empty the slot when it is destroyed, in the middle of the test.
    EmptySlot(const EmptySlot&) = delete;
    EmptySlot& operator=(const EmptySlot&) = delete;
};

// A replacement names the runtime it believes to be current and succeeds only if that is still so.
// After `second` has replaced `first`, a task that still holds `first` cannot put `third` in its
// place.
TEST(RemoteRuntime, ReplacementFlagsTheOldRuntimeAndOnlyTheFirstOfTwoSucceeds) {
    EmptySlot slot;
    RuntimeWithVault first;
    RuntimeWithVault second;
    RuntimeWithVault third;
    std::vector<std::shared_ptr<RemoteRuntime>> timers_started;
    InstalledRemote installed;
    installed.runtime = first.runtime;
    // Called at the install and again at each successful swap, each time with the runtime that has
    // just become current, because a timer task belongs to one runtime.
    installed.start_timer = [&](std::weak_ptr<RemoteRuntime> runtime) { timers_started.push_back(runtime.lock()); };
    ASSERT_EQ(result_code(install_remote_runtime(std::move(installed))), "ok");
    ASSERT_EQ(timers_started.size(), 1u);

    // A task that already held the first runtime.
    const std::shared_ptr<RemoteRuntime> held = remote_runtime_handle();
    ASSERT_EQ(held, first.runtime);

    ASSERT_EQ(result_code(swap_remote_runtime(held, second.runtime)), "ok");
    EXPECT_EQ(result_code(held->lock_remote_state()), "remote_identity_changed");
    EXPECT_EQ(remote_runtime_handle(), second.runtime);
    EXPECT_EQ(result_code(remote_runtime_handle()->lock_remote_state()), "ok");
    ASSERT_EQ(timers_started.size(), 2u);
    EXPECT_EQ(timers_started[1], second.runtime);

    // The refused swap changes nothing: the slot keeps `second`, and no timer is started for
    // `third`.
    EXPECT_EQ(result_code(swap_remote_runtime(held, third.runtime)), "remote_identity_changed");
    EXPECT_EQ(remote_runtime_handle(), second.runtime);
    EXPECT_EQ(timers_started.size(), 2u);

    // The join and recovery flows clear the flag after an identity change that failed.
    held->clear_identity_changed();
    EXPECT_EQ(result_code(held->lock_remote_state()), "ok");
}

TEST(RemoteRuntime, ReplacementBeforeAnyInstallIsUnavailableAndLeavesTheSlotEmpty) {
    EmptySlot slot;
    RuntimeWithVault first;
    RuntimeWithVault second;
    // There must be a current runtime to replace; a swap does not double as an install, even when
    // both runtimes are sound.
    EXPECT_EQ(result_code(swap_remote_runtime(first.runtime, second.runtime)), "remote_unavailable");
    EXPECT_EQ(remote_runtime_handle(), nullptr);
}

TEST(RemoteRuntime, APoisonedCurrentRuntimeIsNotReplaced) {
    EmptySlot slot;
    RuntimeWithVault first;
    RuntimeWithVault second;
    InstalledRemote installed;
    installed.runtime = first.runtime;
    ASSERT_EQ(result_code(install_remote_runtime(std::move(installed))), "ok");
    EXPECT_THROW(
        {
            auto guard = first.runtime->lock_remote_state();
            throw std::runtime_error("holder fails");
        },
        std::runtime_error);
    // The swap has to flag the old runtime as replaced, and a poisoned one refuses that. The new
    // runtime is therefore not installed either.
    EXPECT_EQ(result_code(swap_remote_runtime(first.runtime, second.runtime)), "state_unavailable");
    EXPECT_EQ(remote_runtime_handle(), first.runtime);
}

// One lane job holds the state mutex while eight coroutines ask for it. If they waited for it on
// the threads that run the context, the first ones would block both threads, the handler posted
// after them would not run, the mutex would not be released and the test would hang. Reaching the
// end with eight finished shows that the waiting is done on the lane.
TEST(RemoteRuntime, ContendedLocksWaitOnTheLaneNeverOnAnIoThread) {
    RuntimeWithVault rt;
    ct::async::BlockingLane lane(10, 10);
    // with_remote_state finds the lane through this process-wide pointer. It is set back to null
    // before the local lane is destroyed.
    ct::async::install_blocking_lane(&lane);

    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holder_done{false};
    boost::asio::io_context context;
    // The holder is a lane job of the test: it takes the mutex and keeps it until released.
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            co_await lane.run(
                [&] {
                    auto guard = rt.runtime->lock_remote_state();
                    // Signalled with the guard already taken, so once the wait in the test
                    // returns, the contenders are sure to find the mutex held.
                    holding.set_value();
                    released.wait();
                    // Set before the guard is released, so a handler that reads false knows the
                    // mutex had not yet been given back.
                    holder_done = true;
                },
                ct::async::LaneWork::write);
        },
        boost::asio::detached);

    std::atomic<int> finished{0};
    std::atomic<bool> held_when_posted_ran{false};
    std::vector<std::thread> io_threads;
    // The holder's coroutine is queued before this thread starts, so run() has work and does not
    // return at once.
    io_threads.emplace_back([&] { context.run(); });
    holding.get_future().wait();
    for (int i = 0; i < 8; ++i)
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                auto done = co_await with_remote_state(*rt.runtime, [&](StateGuard& state) -> ct::base::Status {
                    // Eight jobs write the same entry without further locking, because each does
                    // so under its own turn with the guard.
                    state.maps().presence_hints["dev"].received_at = 1;
                    return {};
                });
                if (done.ok())
                    ++finished;
            },
            boost::asio::detached);
    boost::asio::post(context, [&] {
        // Read before `release` is set; in the other order the holder could finish in between and
        // the test would fail at random.
        held_when_posted_ran = !holder_done.load();
        release.set_value();
    });
    io_threads.emplace_back([&] { context.run(); });
    for (std::thread& thread : io_threads)
        thread.join();
    ct::async::install_blocking_lane(nullptr);
    EXPECT_TRUE(held_when_posted_ran) << "a handler posted after the contenders ran while the mutex was held";
    EXPECT_EQ(finished.load(), 8);
}

// Advances a manual clock by each wait and drops the test's runtime at the wait numbered
// `drop_at`, recording every wait asked for.
class TickSleeper final : public ct::base::Sleeper {
  public:
    TickSleeper(ct::test::ManualClock& clock, std::shared_ptr<RemoteRuntime>& runtime, std::size_t drop_at)
        : clock_(clock), runtime_(runtime), drop_at_(drop_at) {}
    // Returns without a real wait, so the task runs through its ticks in one go. A wait of zero or
    // less is recorded but leaves the clock alone, since time cannot go back.
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        waits.push_back(duration.count());
        if (duration.count() > 0)
            clock_.advance(duration.count());
        // `runtime_` refers to the test's own pointer, so this reset lets go of the last lasting
        // holder.
        if (waits.size() == drop_at_)
            runtime_.reset();
        co_return true;
    }
    mutable std::vector<std::int64_t> waits;

  private:
    ct::test::ManualClock& clock_;
    std::shared_ptr<RemoteRuntime>& runtime_;
    std::size_t drop_at_;
};

// Ticks lie on a fixed grid of one second from the start. The first pass ends at 2.5 s, so the
// ticks of 1 s and 2 s are already late (waits -1500 and -500) and run at once. The tick of 3 s is
// 500 ms away, and after it the waits are a full 1000 ms again.
TEST(RemoteRuntime, TheTimerTaskTicksAtOnceThenEverySecondAndDeliversMissedTicksAtOnce) {
    RuntimeWithVault rt;
    ct::test::ManualClock clock(1'000'000);
    int passes = 0;
    rt.store->on_timer_tick = [&] {
        // The first pass overruns by 2.5 s.
        if (++passes == 1)
            clock.advance(2500);
    };
    TickSleeper sleeper(clock, rt.runtime, 5);
    // The task gets a weak pointer; a strong one would keep the runtime alive, and the task would
    // have no end.
    std::weak_ptr<RemoteRuntime> weak = rt.runtime;
    boost::asio::io_context context;
    boost::asio::co_spawn(context, remote_timer_task(weak, clock, sleeper), boost::asio::detached);
    context.run();
    EXPECT_EQ(passes, 5) << "the task ends at the first tick after the last holder let go";
    EXPECT_EQ(sleeper.waits, (std::vector<std::int64_t>{-1500, -500, 500, 1000, 1000}));
    EXPECT_TRUE(weak.expired());
}

TEST(RemoteRuntime, AFailedTimerPassWakesTheWaitersAndTheNextTickRunsAgain) {
    RuntimeWithVault rt;
    ct::test::ManualClock clock(0);
    int wakes = 0;
    int passes = 0;
    rt.store->on_timer_tick = [&] { ++passes; };
    (void)rt.runtime->add_waiter([&] { ++wakes; });
    // A runtime marked as replaced refuses its lock, which makes each later pass fail before it
    // reaches the store.
    ASSERT_TRUE(rt.runtime->mark_identity_changed().ok());
    EXPECT_EQ(wakes, 1) << "marking the runtime replaced wakes whoever waits for a change";
    wakes = 0;
    TickSleeper sleeper(clock, rt.runtime, 3);
    boost::asio::io_context context;
    boost::asio::co_spawn(context, remote_timer_task(rt.runtime, clock, sleeper), boost::asio::detached);
    context.run();
    // Three failed passes, one wake each: the first at once and one after each of the first two
    // waits. The third wait drops the runtime and ends the task.
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(passes, 0) << "a replaced runtime's pass stops at its lock";
}

}  // namespace
}  // namespace ct::remote
