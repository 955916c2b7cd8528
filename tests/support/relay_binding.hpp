// The relay client of a staged install bound to a relay as `service install` and the owner's
// binding leave it, and the installed client run as the relay account: for whole-program tests
// that run the real client against the test relay program.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

// The spool queue's folder of the install's relay client.
inline std::filesystem::path relay_queue_dir(const StagedInstall& install) {
    return install.path() / "var/lib/corsanth-relay/queue";
}

// /var/lib/corsanth-relay (0750 root:corsanth-relay) and the spool queue's folder in it (0700
// corsanth-relay), as `service install` leaves them. The caller returns on HasFatalFailure().
inline void make_relay_client_dirs(const StagedInstall& install, const RelayAccount& relay) {
    const std::filesystem::path dir = install.path() / "var/lib/corsanth-relay";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 0, relay.gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
    const std::filesystem::path queue = relay_queue_dir(install);
    std::filesystem::create_directories(queue);
    ASSERT_EQ(::chown(queue.c_str(), relay.uid, relay.gid), 0);
    ASSERT_EQ(::chmod(queue.c_str(), 0700), 0);
}

// The folders of make_relay_client_dirs with relay-client.toml (0640 root:corsanth-relay)
// binding device `device_id` of account `account_id` to `relay_url`. The caller returns on
// HasFatalFailure().
inline void bind_relay_client(const StagedInstall& install, const std::string& relay_url, const std::string& device_id,
                              const std::string& account_id, const RelayAccount& relay) {
    make_relay_client_dirs(install, relay);
    if (::testing::Test::HasFatalFailure())
        return;
    const std::filesystem::path config = install.path() / "var/lib/corsanth-relay/relay-client.toml";
    const std::string text = "relay_url = \"" + relay_url + "\"\ndevice_id = \"" + device_id + "\"\naccount_id = \"" +
                             account_id + "\"\n";
    const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::fchown(fd, 0, relay.gid), 0);
    ASSERT_EQ(::fchmod(fd, 0640), 0);
    ::close(fd);
}

// The installed client started in the console as the relay account, its event lines going to
// `events`.
inline std::unique_ptr<ChildProcess> start_relay_client(const StagedInstall& install, const Environment& env,
                                                        const std::filesystem::path& events,
                                                        const RelayAccount& account) {
    const int events_fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(events_fd, 0);
    auto client = std::make_unique<ChildProcess>(
        std::vector<std::string>{install.program("ct-relay-client").string()}, env, [events_fd, account] {
            return ::dup2(events_fd, STDERR_FILENO) == STDERR_FILENO && drop_to(account.uid, account.gid);
        });
    ::close(events_fd);
    return client;
}

}  // namespace ct::test
