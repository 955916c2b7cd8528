// Remote approval's installation: the one-time slot, the settings move, the identity
// announcement, and the background tasks (the timer pass and the sweep of ended sessions) on a
// real io_context whose waits go through a sleeper the test gives a budget of ticks.
#include "ct-remote/runtime/remote_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/paths.hpp"
#include "support/in_memory_remote.hpp"
#include "support/manual_clock.hpp"
#include "support/staged_root.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::ipc::GrantMode;
using ct::ipc::Settings;

// In seconds, as the expiry stamps are. The manual clock takes milliseconds, so Installation
// multiplies it by 1000.
constexpr std::int64_t kInstallNow = 1'760'000'000;

// Reduces a status to one text: "ok", else the error's code, else its message, so a failure
// without a code still shows what it was in the failed comparison.
std::string install_code(const ct::base::Status& status) {
    return status.ok() ? "ok" : status.error().code.value_or(status.error().message);
}

// Lets the tasks wait `budget` times (each wait ends at once) and ends them at the next one.
class BudgetSleeper final : public ct::base::Sleeper {
  public:
    // The budget belongs to the sleeper, not to a task: tasks that share one sleeper draw on the
    // same count, so a budget of 1 grants a single wait among them.
    explicit BudgetSleeper(int budget) : budget_(budget) {}
    // Never suspends, so a loop that waits here goes straight on to its next pass. True means the
    // wait elapsed and false tells the loop to end. The members are mutable because the interface
    // makes this method const.
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        std::lock_guard lock(mutex_);
        // Recorded before the budget is checked, so the refused wait is listed too: a budget of 0
        // still leaves one entry for each call.
        waits.push_back(duration);
        if (budget_ <= 0)
            co_return false;
        --budget_;
        co_return true;
    }
    mutable std::vector<std::chrono::milliseconds> waits;

  private:
    mutable std::mutex mutex_;
    mutable int budget_;
};

// Processes by pid as the test sets them; a pid not in the map has exited.
class InstallInspector final : public ProcessInspector {
  public:
    ct::base::Result<AgentIdentity> identify(std::uint32_t pid) override {
        if (!running.contains(pid))
            return ct::base::coded_error("agent_unavailable");
        // 100 + pid appears here and in the fingerprint, 107 for pid 7 in both, so the two answers
        // agree about one process and differ between processes.
        return AgentIdentity{"hash", 100 + pid, 0, pid};
    }
    ct::base::Result<ProcessFingerprint> fingerprint(std::uint32_t pid) override {
        if (!running.contains(pid))
            return ct::base::coded_error("agent_unavailable");
        return ProcessFingerprint{1, pid, 1, 1, 0, 100 + pid};
    }
    // Tests change this between calls: erasing a pid makes both lookups fail with
    // agent_unavailable from then on, which is how a process exits here.
    std::set<std::uint32_t> running;
};

// The agent's dialogs, recorded.
class AnnouncementUi final : public RemoteUi {
  public:
    boost::asio::awaitable<ct::base::Result<JsonBox>> send(std::string kind, JsonBox payload) const override {
        std::lock_guard lock(mutex_);
        // The canonical form has a fixed member order, so a test can compare the payload with a
        // literal. A payload that cannot be written is kept as "?" and still counts as asked.
        const auto text = ct::base::json::write_canonical(*payload);
        asked.emplace_back(std::move(kind), text.ok() ? *text : std::string("?"));
        co_return ct::base::coded_error("remote_ui_unavailable");  // the announcement ignores it
    }
    mutable std::vector<std::pair<std::string, std::string>> asked;

  private:
    mutable std::mutex mutex_;
};

// The installed runtime is process-wide state, so it is reset on both sides of a test. The
// destructor's body runs before the members are destroyed, so the reset happens while the context
// and the staged root still exist.
struct Installation {
    Installation() {
        reset_remote_for_tests();
        root.use_as_corsanth_root();
    }
    ~Installation() { reset_remote_for_tests(); }
    // Each call puts a new sleeper in the member, so `sleeper` shows the waits of the latest set
    // of tasks only.
    RemoteTasks tasks(int budget) {
        sleeper = std::make_shared<BudgetSleeper>(budget);
        RemoteTasks out;
        out.executor = context.get_executor();
        out.clock = clock;
        out.sleeper = sleeper;
        // No real time passes in the sleeper, so the value only has to be recognizable: the sweep
        // test looks for 7 ms among the recorded waits.
        out.sweep_period = std::chrono::milliseconds(7);
        return out;
    }
    ct::test::StagedRoot root;
    boost::asio::io_context context;
    std::shared_ptr<ct::test::ManualClock> clock = std::make_shared<ct::test::ManualClock>(kInstallNow * 1000);
    std::shared_ptr<BudgetSleeper> sleeper;
    std::shared_ptr<InstallInspector> inspector = std::make_shared<InstallInspector>();
};

// Both refusals must come before any side effect: afterwards there is no handle, no settings entry
// in the store and no tick.
TEST(RemoteInstall, NothingIsInstalledWithoutARunningContext) {
    Installation in;
    auto test = ct::test::make_test_runtime(kInstallNow, Json::parse(R"({"device_id":"dev-h"})"));
    RemoteTasks none;
    EXPECT_EQ(install_code(start_remote_runtime(test.runtime, nullptr, nullptr, none)), "runtime_unavailable");
    // A stopped context runs nothing until it is restarted, so tasks posted to it would never
    // start.
    in.context.stop();
    auto production = std::make_shared<HelperProduction>(in.inspector);
    EXPECT_EQ(install_code(start_remote_runtime(test.runtime, production, nullptr, in.tasks(0))), "runtime_unavailable");
    EXPECT_FALSE(remote_runtime_handle());
    EXPECT_FALSE(test.store->settings.contains("local_settings")) << "not even the settings moved";
    EXPECT_EQ(test.store->timer_ticks, 0);
}

TEST(RemoteInstall, OnceOnlyTheAnnouncementAndTheDeviceId) {
    Installation in;
    auto first = ct::test::make_test_runtime(kInstallNow, Json::parse(R"({"device_id":"dev-first"})"));
    auto production = std::make_shared<HelperProduction>(in.inspector);
    auto ui = std::make_shared<AnnouncementUi>();
    // The UI goes in before the start, since the announcement is sent through the production
    // object.
    ASSERT_TRUE(production->install_remote_ui(ui).ok());
    ASSERT_EQ(install_code(start_remote_runtime(first.runtime, production, nullptr, in.tasks(0))), "ok");
    // The handles are checked before run(): the start itself sets them, without waiting for a
    // task.
    EXPECT_EQ(remote_runtime_handle(), first.runtime);
    EXPECT_EQ(remote_production_handle(), production);
    EXPECT_EQ(live_session_registry(), production);
    EXPECT_EQ(helper_device_id(), std::optional<std::string>("dev-first"));
    EXPECT_TRUE(first.store->settings.contains("local_settings"));
    // Returns once no work is left. With a budget of 0, a task ends at its first wait.
    in.context.run();
    ASSERT_EQ(ui->asked.size(), 1u);
    EXPECT_EQ(ui->asked[0], (std::pair<std::string, std::string>{"remote_identity", R"({"device_id":"dev-first"})"}));

    // A second start with a production object: the folder already has its backend.
    auto second = ct::test::make_test_runtime(kInstallNow, Json::parse(R"({"device_id":"dev-second"})"));
    // Differs from what the folder should hold, so if this backend took over, load_settings below
    // would answer per_use instead of per_credential.
    second.store->settings["local_settings"] =
        ct::ipc::serialize_settings(Settings{GrantMode::per_use, 1, std::nullopt});
    // run() left the context stopped when its work ran out. Without the restart both starts below
    // would answer runtime_unavailable, as in the first test, and not reach the checks meant here.
    in.context.restart();
    // The slot is taken at this point as well, so this code shows that the settings are dealt with
    // before the slot.
    EXPECT_EQ(install_code(start_remote_runtime(second.runtime, std::make_shared<HelperProduction>(in.inspector),
                                                nullptr, in.tasks(0))),
              "settings_unavailable");
    // Without one: the slot is taken.
    EXPECT_EQ(install_code(start_remote_runtime(second.runtime, nullptr, nullptr, in.tasks(0))),
              "remote_already_initialized");
    EXPECT_EQ(remote_runtime_handle(), first.runtime);
    EXPECT_EQ(helper_device_id(), std::optional<std::string>("dev-first"));
    EXPECT_EQ(ct::core::load_settings(ct::base::paths::data_dir()).grant_mode, GrantMode::per_credential)
        << "the first backend stays registered";
    // Gives a task wrongly started by a refused call the chance to tick or announce before the
    // counts are read.
    in.context.run();
    EXPECT_EQ(ui->asked.size(), 1u);
    EXPECT_EQ(second.store->timer_ticks, 0) << "no task started for a refused installation";
}

TEST(RemoteInstall, WithoutARemoteUiNothingIsAnnouncedAndInstallationStillSucceeds) {
    Installation in;
    auto test = ct::test::make_test_runtime(kInstallNow, Json::parse(R"({"device_id":"dev-quiet"})"));
    auto production = std::make_shared<HelperProduction>(in.inspector);
    ASSERT_EQ(install_code(start_remote_runtime(test.runtime, production, nullptr, in.tasks(0))), "ok");
    EXPECT_FALSE(production->agent_connected());
    in.context.run();
    EXPECT_EQ(helper_device_id(), std::optional<std::string>("dev-quiet"));
}

TEST(RemoteInstall, TheTimerTicksAtOnceAndWakesTheWaitersWhenATickChangedSomething) {
    Installation in;
    auto test = ct::test::make_test_runtime(kInstallNow);
    {
        // The block gives the state back before run(), whose ticks work on the same maps from this
        // thread.
        auto state = test.runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // An execution result whose approval expired: the first pass drops it.
        state->maps().results["a1"] = JsonBox(Json::object());
        // The result and its expiry sit in two maps under one key. One second in the past makes it
        // due at the first tick.
        state->maps().result_exp["a1"] = kInstallNow - 1;
    }
    int wakes = 0;
    (void)test.runtime->add_waiter([&] { ++wakes; });
    ASSERT_EQ(install_code(start_remote_runtime(test.runtime, nullptr, nullptr, in.tasks(2))), "ok");
    in.context.run();
    // With a budget of 2 the order is tick, wait, tick, wait, tick, refused wait: three ticks.
    EXPECT_EQ(test.store->timer_ticks, 3) << "the first tick at once, then one per wait the sleeper allowed";
    EXPECT_EQ(wakes, 1) << "only the tick that dropped the expired result changed something";
    auto state = test.runtime->lock_remote_state();
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->maps().results.empty());
}

TEST(RemoteInstall, AReplacedRuntimesTaskEndsOnceItIsReleasedAndTheReplacementTicks) {
    Installation in;
    auto first = ct::test::make_test_runtime(kInstallNow);
    int old_ticks = 0;
    // Counts into a local because `first` is emptied below and its store can no longer be read
    // through it.
    first.store->on_timer_tick = [&] { ++old_ticks; };
    ASSERT_EQ(install_code(start_remote_runtime(first.runtime, nullptr, nullptr, in.tasks(2))), "ok");
    auto second = ct::test::make_test_runtime(kInstallNow);
    std::weak_ptr<RemoteRuntime> old = first.runtime;
    ASSERT_TRUE(swap_remote_runtime(first.runtime, second.runtime).ok());
    // Drops the test's own references. The swap has already taken the runtime out of the slot, so
    // a strong reference held by the waiting task would be the only thing left to keep it alive.
    first = ct::test::TestRuntime{};
    EXPECT_TRUE(old.expired()) << "no task keeps the replaced runtime";
    in.context.run();
    EXPECT_EQ(old_ticks, 0) << "its task ended at its first tick";
    // Three ticks need both waits of the budget, so the old task used none of them.
    EXPECT_EQ(second.store->timer_ticks, 3);
    EXPECT_EQ(remote_runtime_handle(), second.runtime);
}

TEST(RemoteInstall, TheSweepDropsEndedSessionsAndTheAliasesThatLedToThem) {
    Installation in;
    auto test = ct::test::make_test_runtime(kInstallNow);
    auto production = std::make_shared<HelperProduction>(in.inspector);
    // Both processes run while their sessions are registered. Pid 8 is removed only after the
    // aliases are in place, so its session ends as a registered one with an alias.
    in.inspector->running = {7, 8};
    int locks = 0;
    for (const auto& [id, pid] : {std::pair<const char*, std::uint32_t>{"live", 7}, {"ended", 8}}) {
        auto handle = std::make_shared<SessionHandle>();
        // Both sessions count into the same variable, so the 1 expected below also rules out that
        // the live session's vault was locked.
        handle->lock_vault = [&] { ++locks; };
        ASSERT_TRUE(production->register_live_session(id, 0, pid, 3600, handle).ok());
    }
    ASSERT_TRUE(production->add_session_alias("before-live", "live").ok());
    ASSERT_TRUE(production->add_session_alias("before-ended", "ended").ok());
    in.inspector->running.erase(8);
    ASSERT_EQ(install_code(start_remote_runtime(test.runtime, production, nullptr, in.tasks(1))), "ok");
    in.context.run();
    EXPECT_EQ(locks, 1) << "the ended session's vault is locked as it leaves";
    EXPECT_TRUE(production->find_live_session("before-live").ok());
    EXPECT_TRUE(production->find_live_session("live").ok());
    // The alias of the ended session is gone: a new registration of that id is not reached
    // through it.
    in.inspector->running.insert(9);
    // The id has to exist again for the next check to mean anything: with no session named
    // "ended", the alias lookup would fail even if the alias had been kept.
    ASSERT_TRUE(production->register_live_session("ended", 0, 9, 3600, std::make_shared<SessionHandle>()).ok());
    EXPECT_FALSE(production->find_live_session("before-ended").ok());
    // Searched for rather than compared by position, since the timer's waits land in the same
    // vector.
    EXPECT_NE(std::find(in.sleeper->waits.begin(), in.sleeper->waits.end(), std::chrono::milliseconds(7)),
              in.sleeper->waits.end())
        << "the sweep waits its own period";
}

}  // namespace
}  // namespace ct::remote
