// The installed ct-relay-client on a signed staged install, run as the relay account and bound
// to the test relay program: it opens its spool queue, reports its binding ready, keeps its
// transport running while the helper answers its status reports as it likes, and ends cleanly
// on Ctrl+C.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"
#include "support/test_relay_program.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;

class RelayTransportProgram : public StagedHelperTest {
  protected:
    // /var/lib/corsanth-relay (0750 root:corsanth-relay) with relay-client.toml (0640
    // root:corsanth-relay) binding this device to `relay_url`.
    void bind_to(const std::string& relay_url, const RelayAccount& relay) const {
        const fs::path dir = install_.path() / "var/lib/corsanth-relay";
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), 0, relay.gid), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
        const fs::path config = dir / "relay-client.toml";
        const std::string text = "relay_url = \"" + relay_url + "\"\ndevice_id = \"dev-1\"\naccount_id = \"acc-1\"\n";
        const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::fchown(fd, 0, relay.gid), 0);
        ASSERT_EQ(::fchmod(fd, 0640), 0);
        ::close(fd);
        // The spool queue's folder, 0700 corsanth-relay, as `service install` makes it.
        const fs::path queue = queue_dir();
        fs::create_directories(queue);
        ASSERT_EQ(::chown(queue.c_str(), relay.uid, relay.gid), 0);
        ASSERT_EQ(::chmod(queue.c_str(), 0700), 0);
    }

    fs::path queue_dir() const { return install_.path() / "var/lib/corsanth-relay/queue"; }
};

TEST_F(RelayTransportProgram, BoundToTheTestRelayItReportsReadyRunsItsTransportAndEndsOnSigint) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    if (!start({"--sign"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    TestRelayProgram test_relay;
    ASSERT_EQ(test_relay.url.rfind("http://127.0.0.1:", 0), 0u) << test_relay.url;
    bind_to(test_relay.url, *relay);

    // Its event lines go to a file the test reads while it runs.
    const fs::path events = install_.path() / "relay-client.events";
    auto started = start_relay_client(events, *relay);
    ChildProcess& client = *started;

    ASSERT_TRUE(eventually([&] { return read_file(events) == "<6>1002 relay_binding_ready\n"; }, 20s))
        << read_file(events);
    // Meanwhile the transport reports its link status to the helper, which does not take it
    // yet: whatever it answers, the client runs on until Ctrl+C.
    ASSERT_TRUE(client.wait_until_catches(SIGINT, 10s));
    client.send(SIGINT);
    const auto status = client.wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0));
    EXPECT_EQ(read_file(events), "<6>1002 relay_binding_ready\n");
}

// The spool queue's folder as the test left it, opened before the run does anything else.
class RelaySpoolProgram : public RelayTransportProgram {};

TEST_F(RelaySpoolProgram, StartUpOpensTheQueueFolderAsItFindsIt) {
    const auto relay = relay_account();
    if (!relay)
        GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
    if (!start({"--sign"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    TestRelayProgram test_relay;
    const std::string temporary = "00000000000000000001.tmp";
    struct Case {
        const char* name;
        std::function<void(const fs::path& queue)> prepare;
        bool starts;
        std::string events;  // what the run wrote before its Ctrl+C, or all it wrote
    };
    const auto owned = [relay](const fs::path& path) {
        ASSERT_EQ(::chown(path.c_str(), relay->uid, relay->gid), 0);
    };
    const std::vector<Case> cases = {
        {"a corrupt entry",
         [&](const fs::path& queue) {
             write_text(queue / "00000000000000000003.json", "[]", 0600);
             owned(queue / "00000000000000000003.json");
         },
         false, "ct-relay-client: queue_corrupt\n"},
        {"the queue folder a symbolic link",
         [&](const fs::path& queue) {
             const fs::path real = queue.parent_path() / "queue.real";
             fs::rename(queue, real);
             fs::create_directory_symlink(real, queue);
         },
         false, "ct-relay-client: queue_corrupt\n"},
        {"a truncated temporary file without its entry",
         [&](const fs::path& queue) {
             write_text(queue / temporary, "[{\"v\":1,\"type\":\"mess", 0600);
             owned(queue / temporary);
         },
         true, "<6>1005 queue_temp_discarded " + temporary + "\n<6>1002 relay_binding_ready\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path relay_dir = install_.path() / "var/lib/corsanth-relay";
        fs::remove_all(relay_dir);
        bind_to(test_relay.url, *relay);
        c.prepare(queue_dir());
        const fs::path events = install_.path() / "relay-client.events";
        auto client = start_relay_client(events, *relay);
        if (!c.starts) {
            const auto status = client->wait_for(20s);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(exited_with(*status, 1));
            EXPECT_EQ(read_file(events), c.events);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return read_file(events) == c.events; }, 20s)) << read_file(events);
        EXPECT_FALSE(fs::exists(queue_dir() / temporary));
        ASSERT_TRUE(client->wait_until_catches(SIGINT, 10s));
        client->send(SIGINT);
        const auto status = client->wait_for(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(exited_with(*status, 0));
        EXPECT_EQ(read_file(events), c.events);
    }
}

// A test build trusts test settings, so outside a staged root it runs no mode at all (a
// build without test hooks would run them for real, so it is not asked to).
TEST(RelayClientProgram, ATestBuildOutsideAStagedRootRunsNoMode) {
#if CT_TEST_HOOKS
    const std::string program = build_bin_dir() + "/ct-relay-client";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {program}, {program, "--service"}, {program, "service", "install"}, {program, "service", "uninstall"}}) {
        const ProgramResult run = run_program(args, base_environment());
        EXPECT_TRUE(exited_with(run.status, 1)) << args.back();
        EXPECT_EQ(run.err, "ct-relay-client: invalid_relay_configuration\n") << args.back();
        EXPECT_EQ(run.out, "");
    }
#else
    GTEST_SKIP() << "only test builds refuse to run outside a staged root";
#endif
}

}  // namespace
}  // namespace ct::e2e
