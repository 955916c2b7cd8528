// Writers killed at any point, and many writers at once under CPU load: no acknowledged write
// is lost, and nothing a dead writer leaves behind holds up the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ct-vault/credentials.hpp"
#include "ct-vault/unlock.hpp"
#include "support/process.hpp"
#include "support/software_key_ops.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

namespace fs = std::filesystem;
using WriterCrashClock = std::chrono::steady_clock;
using testing::open_vault;
using testing::run_children_together;
using testing::write_sealed_vault;

using testing::kTool;
test::Environment english() {
    auto env = test::base_environment();
    env["CORSANTH_LANG"] = "en";
    return env;
}

using testing::temp_files;
// The names of the credentials of type "t", read through a handle unlocked afresh.
std::set<std::string> stored_names(const fs::path& dir) {
    Vault vault = build_data_dir_paths(dir);
    test::SoftwareKeyOps provider;
    auto unlocked = unlock_vault(vault, provider, "check");
    EXPECT_TRUE(unlocked.ok()) << unlocked.error().message;
    std::set<std::string> out;
    auto listed = list_credentials(vault, "t");
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().message);
    if (listed.ok())
        for (const auto& c : *listed)
            out.insert(c.name);
    return out;
}

TEST(WriterCrash, WritersKilledAtRandomPointsLoseNoAcknowledgedWriteAndNeverBlockTheNext) {
    testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    const auto env = english();
    ASSERT_EQ(test::run_program({kTool, "init", dir.string(), "--passphrase", "correct horse battery"}, env).exit_code(),
              0);

    // How long one whole write takes here, so that the kills spread over all of it.
    const auto t0 = WriterCrashClock::now();
    ASSERT_EQ(test::run_program({kTool, "set", dir.string(), "t", "first", "v"}, env).exit_code(), 0);
    const auto write_time = std::chrono::duration_cast<std::chrono::microseconds>(WriterCrashClock::now() - t0);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, write_time.count() * 5 / 4);

    std::set<std::string> acknowledged{"first"};
    int rounds = 0;
    int killed = 0;
    const auto start = WriterCrashClock::now();
    // At least 20 rounds however slow the machine is; more while time allows.
    while (rounds < 20 || (rounds < 300 && WriterCrashClock::now() - start < std::chrono::seconds(25))) {
        const std::string name = "k" + std::to_string(rounds);
        {
            test::ChildProcess writer({kTool, "set", dir.string(), "t", name, "v"}, env);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            writer.send(SIGKILL);
            const auto status = writer.wait_for(std::chrono::seconds(20));
            ASSERT_TRUE(status.has_value());
            if (test::exited_with(*status, 0))
                acknowledged.insert(name);
            else
                ++killed;
        }
        // The next write goes through: a lock left by the killed writer is taken over, not waited
        // out, since a writer that waits out the lock's ten seconds ends refused as busy. (Its wall
        // time says nothing more: a whole program's start, unlock and write under the sanitizers on
        // a loaded machine alone can take seconds.)
        const std::string next = "n" + std::to_string(rounds);
        const auto result = test::run_program({kTool, "set", dir.string(), "t", next, "v"}, env);
        ASSERT_EQ(result.exit_code(), 0) << "round " << rounds << ": " << result.err;
        acknowledged.insert(next);
        EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << "round " << rounds;
        EXPECT_FALSE(fs::exists(dir / ".lock")) << "round " << rounds;
        ++rounds;
    }
    const std::set<std::string> stored = stored_names(dir);
    for (const std::string& name : acknowledged)
        EXPECT_TRUE(stored.contains(name)) << name;
    RecordProperty("rounds", rounds);
    RecordProperty("killed", killed);
    EXPECT_GE(rounds, 20);
    EXPECT_GT(killed, 0);
}

constexpr int kSpinners = 8;
constexpr int kUpdates = 100;
constexpr int kCredentialsEach = 10;

// Memory-backed when the system has /dev/shm: what is measured here is the lock, not how fast
// the disk flushes 800 files.
std::filesystem::path fast_parent() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                : fs::temp_directory_path();
}

TEST(WriterCrash, EightWritersOfAHundredUpdatesEachUnderCpuLoadLoseNothing) {
    testing::TempDir tmp(fast_parent());
    write_sealed_vault(tmp.path(), VaultData{});
    // Eight busy processes beside the writers, ended however the test ends. They run at a
    // lower priority so that on a machine of two cores the test still ends in reasonable time,
    // while the writers still lose the processor to them again and again.
    struct BusyProcesses {
        std::vector<pid_t> pids;
        ~BusyProcesses() {
            for (pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } load;
    for (int i = 0; i < kSpinners; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            (void)!::nice(10);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        load.pids.push_back(pid);
    }
    // Each writer makes 100 updates, 10 to each of its own 10 credentials, and every update
    // appends its number to the value it finds: a lost update leaves a gap in some value.
    const auto codes = run_children_together(8, [&](int child) {
        const Vault own = open_vault(tmp.path());
        for (int i = 0; i < kUpdates; ++i) {
            const std::string name =
                std::string("c").append(std::to_string(child)).append("-").append(std::to_string(i % kCredentialsEach));
            const std::string step = std::to_string(i / kCredentialsEach);
            auto written = store_credential(own, "t", name, "", true,
                                            [&](const CredentialRecord* old, const std::string& now, std::string generation) {
                                                CredentialRecord record;
                                                record.value = base::SecretString(
                                                    (old ? std::string(old->value.view()) + "," : std::string()) + step);
                                                record.generation = std::move(generation);
                                                record.created_at = old ? old->created_at : now;
                                                record.updated_at = now;
                                                return record;
                                            });
            if (!written.ok())
                return 1;
        }
        return 0;
    });
    EXPECT_EQ(codes, std::vector<int>(8, 0));
    auto data = load_vault(open_vault(tmp.path()));
    ASSERT_TRUE(data.ok()) << data.error().message;
    const auto& stored = data->credentials["t"];
    EXPECT_EQ(stored.size(), 8u * kCredentialsEach);
    std::string all_steps;
    for (int step = 0; step < kUpdates / kCredentialsEach; ++step)
        all_steps += (step ? "," : "") + std::to_string(step);
    for (const auto& [name, record] : stored)
        EXPECT_EQ(record.value.view(), all_steps) << name;
}

}  // namespace
}  // namespace ct::vault
