// Installing and removing corsanth-relay.service through a recording service manager, the
// machine's own manager on temporary files, and the service body's race of the run against
// the stop wait.
#include "ct-relay-client/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ct-base/paths.hpp"
#include "ct-relay-client/os/system_service_manager.hpp"
#include "relay_test_kit.hpp"
#include "support/staged_root.hpp"

namespace ct::relay_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ct::async::ShutdownFlag;
using ct::async::ShutdownObserver;
using test::outcome;
using test::settles;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Records every step as a line and keeps the files it was given; `failing` names the one
// step that fails.
class RecordingServiceManager final : public ServiceManager {
  public:
    bool root = true;
    bool systemd = true;
    std::optional<ServiceAccount> account = ServiceAccount{991, 992};
    std::string failing;
    std::vector<std::string> calls;
    std::map<fs::path, std::string> files;

    bool privileged() override { return root; }
    bool systemd_running() override { return systemd; }
    bool run(const std::vector<std::string>& argv) override {
        std::string line = "run";
        for (const auto& word : argv)
            line += " " + word;
        return step(line);
    }
    bool write_file(const fs::path& path, std::string_view text, mode_t mode) override {
        if (!step("write " + path.string() + " " + octal(mode)))
            return false;
        files[path] = std::string(text);
        return true;
    }
    bool create_file(const fs::path& path, std::string_view text, mode_t mode) override {
        if (!step("create " + path.string() + " " + octal(mode)) || files.contains(path))
            return false;
        files[path] = std::string(text);
        return true;
    }
    bool remove_file(const fs::path& path) override {
        return step("remove " + path.string()) && files.erase(path) == 1;
    }
    bool file_exists(const fs::path& path) override { return files.contains(path); }
    std::optional<ServiceAccount> find_account(std::string_view name) override {
        if (!step("account " + std::string(name)))
            return std::nullopt;
        return account;
    }
    bool ensure_folder(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) override {
        return step("folder " + path.string() + " " + octal(mode) + " " + std::to_string(uid) + ":" + std::to_string(gid));
    }
    bool set_file_access(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) override {
        return step("access " + path.string() + " " + octal(mode) + " " + std::to_string(uid) + ":" + std::to_string(gid));
    }
    void tell(std::string_view line) override { calls.push_back("tell " + std::string(line)); }

  private:
    bool step(std::string line) {
        calls.push_back(line);
        return line != failing;
    }
};

const ServiceLayout kLayout{"/s/sysusers.d/corsanth-relay.conf", "/s/system/corsanth-relay.service", "/r",
                            "/r/queue", "/r/relay-client.toml"};

const std::vector<std::string> kInstallSteps{
    "write /s/sysusers.d/corsanth-relay.conf 0644",
    "run /usr/bin/systemd-sysusers /s/sysusers.d/corsanth-relay.conf",
    "account corsanth-relay",
    "folder /r 0750 0:992",
    "folder /r/queue 0700 991:992",
    "access /r/relay-client.toml 0640 0:992",
    "create /s/system/corsanth-relay.service 0644",
    "run /usr/bin/systemctl daemon-reload",
    "run /usr/bin/systemctl enable corsanth-relay.service",
    "run /usr/bin/systemctl try-restart corsanth-helper.service",
};

std::vector<std::string> first_steps(std::size_t count) {
    return {kInstallSteps.begin(), kInstallSteps.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::string packaged_unit() {
    std::ifstream in(ct::test::source_dir() + "/packaging/corsanth-relay.service", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RelayService, InstallMakesTheAccountItsFoldersAndTheUnitThenEnablesItWithoutStartingIt) {
    RecordingServiceManager manager;
    EXPECT_EQ(outcome(install_service(manager, kLayout)), "ok");
    EXPECT_EQ(manager.calls, kInstallSteps);
    EXPECT_EQ(manager.files.at(kLayout.sysusers_file),
              "u corsanth-relay - \"Corsanth relay client\" /nonexistent /usr/sbin/nologin\n");
    EXPECT_EQ(manager.files.at(kLayout.unit_file), packaged_unit());
}

TEST(RelayService, ASecondInstallFailsAndLeavesTheUnitAsItWas) {
    RecordingServiceManager manager;
    ASSERT_EQ(outcome(install_service(manager, kLayout)), "ok");
    manager.files[kLayout.unit_file] = "edited by the administrator\n";
    manager.calls.clear();
    EXPECT_EQ(outcome(install_service(manager, kLayout)), "invalid_relay_configuration");
    EXPECT_EQ(manager.calls, first_steps(7));
    EXPECT_EQ(manager.files.at(kLayout.unit_file), "edited by the administrator\n");
}

TEST(RelayService, TheFirstFailingInstallStepEndsItAndWhatWasDoneStays) {
    for (std::size_t failing = 0; failing < kInstallSteps.size(); ++failing) {
        RecordingServiceManager manager;
        manager.failing = kInstallSteps[failing];
        EXPECT_EQ(outcome(install_service(manager, kLayout)), "invalid_relay_configuration") << manager.failing;
        EXPECT_EQ(manager.calls, first_steps(failing + 1)) << manager.failing;
        // A unit written before the failure stays.
        EXPECT_EQ(manager.files.contains(kLayout.unit_file), failing > 6) << manager.failing;
    }
    RecordingServiceManager no_account;
    no_account.account.reset();
    EXPECT_EQ(outcome(install_service(no_account, kLayout)), "invalid_relay_configuration");
    EXPECT_EQ(no_account.calls, first_steps(3));
}

TEST(RelayService, OnlyRootInstallsOrRemovesTheService) {
    RecordingServiceManager manager;
    manager.root = false;
    EXPECT_EQ(outcome(install_service(manager, kLayout)), "invalid_relay_configuration");
    manager.files[kLayout.unit_file] = "unit\n";
    EXPECT_EQ(outcome(uninstall_service(manager, kLayout)), "invalid_relay_configuration");
    EXPECT_TRUE(manager.calls.empty());
    EXPECT_TRUE(manager.files.contains(kLayout.unit_file));
}

TEST(RelayService, WithoutSystemdTheUnitIsWrittenAndTheOperatorToldItIsNotEnabled) {
    RecordingServiceManager manager;
    manager.systemd = false;
    EXPECT_EQ(outcome(install_service(manager, kLayout)), "ok");
    auto expected = first_steps(7);
    expected.push_back("tell corsanth-relay.service written; systemd is not running, so it is not enabled");
    EXPECT_EQ(manager.calls, expected);
    EXPECT_EQ(manager.files.at(kLayout.unit_file), packaged_unit());
}

TEST(RelayService, UninstallAsksForAStopWithoutWaitingDisablesRemovesAndReloads) {
    RecordingServiceManager manager;
    ASSERT_EQ(outcome(install_service(manager, kLayout)), "ok");
    manager.calls.clear();
    EXPECT_EQ(outcome(uninstall_service(manager, kLayout)), "ok");
    EXPECT_EQ(manager.calls, (std::vector<std::string>{
                                 "run /usr/bin/systemctl stop --no-block corsanth-relay.service",
                                 "run /usr/bin/systemctl disable corsanth-relay.service",
                                 "remove /s/system/corsanth-relay.service",
                                 "run /usr/bin/systemctl daemon-reload",
                             }));
    // The account's line stays, and nothing touches its folders.
    EXPECT_FALSE(manager.files.contains(kLayout.unit_file));
    EXPECT_TRUE(manager.files.contains(kLayout.sysusers_file));
}

TEST(RelayService, UninstallFailsWithoutAUnitAndARefusedStepRemovesNothingAfterIt) {
    RecordingServiceManager missing;
    EXPECT_EQ(outcome(uninstall_service(missing, kLayout)), "invalid_relay_configuration");
    EXPECT_TRUE(missing.calls.empty());

    const std::vector<std::string> steps{"run /usr/bin/systemctl stop --no-block corsanth-relay.service",
                                         "run /usr/bin/systemctl disable corsanth-relay.service",
                                         "remove /s/system/corsanth-relay.service",
                                         "run /usr/bin/systemctl daemon-reload"};
    for (std::size_t failing = 0; failing < steps.size(); ++failing) {
        RecordingServiceManager manager;
        manager.files[kLayout.unit_file] = "unit\n";
        manager.failing = steps[failing];
        EXPECT_EQ(outcome(uninstall_service(manager, kLayout)), "invalid_relay_configuration") << manager.failing;
        EXPECT_EQ(manager.calls, std::vector<std::string>(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(failing) + 1));
        EXPECT_EQ(manager.files.contains(kLayout.unit_file), failing != 3) << manager.failing;
    }
}

TEST(RelayService, WithoutSystemdUninstallOnlyRemovesTheUnit) {
    RecordingServiceManager manager;
    manager.systemd = false;
    manager.files[kLayout.unit_file] = "unit\n";
    EXPECT_EQ(outcome(uninstall_service(manager, kLayout)), "ok");
    EXPECT_EQ(manager.calls, std::vector<std::string>{"remove /s/system/corsanth-relay.service"});
}

// ---- the unit and where it goes

std::vector<std::string> unit_lines() {
    std::istringstream text{std::string(relay_unit_text())};
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

TEST(RelayService, TheEmbeddedUnitIsThePackagedOneWithTheServiceSettings) {
    EXPECT_EQ(relay_unit_text(), packaged_unit());
    const auto lines = unit_lines();
    for (const char* required : {"[Unit]", "Description=Transports encrypted helper envelopes to the Corsanth relay.",
                                 "Requires=corsanth-helper.service", "After=corsanth-helper.service",
                                 "StartLimitIntervalSec=0", "[Service]", "Type=notify",
                                 "ExecStart=/opt/corsanth/bin/ct-relay-client --service", "User=corsanth-relay",
                                 "Group=corsanth-relay", "KillSignal=SIGTERM", "TimeoutStopSec=15",
                                 "Restart=on-failure", "RestartSec=3", "LimitCORE=0", "[Install]",
                                 "WantedBy=multi-user.target"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), required), 1) << required;
    for (const auto& line : lines)
        for (const char* forbidden : {"DynamicUser=", "ProtectProc=", "ProcSubset="})
            EXPECT_FALSE(line.starts_with(forbidden)) << line;
}

TEST(RelayService, TheUnitStartsTheInstalledProgramAndTheLayoutIsSystemdsFolders) {
    ::unsetenv("CORSANTH_ROOT");
    ct::base::paths::reload_root_for_tests();
    const auto lines = unit_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ExecStart=" + ct::base::paths::relay_client_program().string() + " --service"),
              lines.end());
    const ServiceLayout layout = system_service_layout();
    EXPECT_EQ(layout.sysusers_file, "/etc/sysusers.d/corsanth-relay.conf");
    EXPECT_EQ(layout.unit_file, "/etc/systemd/system/corsanth-relay.service");
    EXPECT_EQ(layout.relay_dir, "/var/lib/corsanth-relay");
    EXPECT_EQ(layout.queue_dir, "/var/lib/corsanth-relay/queue");
    EXPECT_EQ(layout.config_file, "/var/lib/corsanth-relay/relay-client.toml");
}

// ---- the machine's manager, on temporary files

struct Stat {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool exists = false;
};

Stat stat_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return Stat{st.st_mode & 07777, st.st_uid, st.st_gid, true};
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RelayService, TheMachinesManagerCreatesAFileOnlyWhereNoneIsAndReplacesOnlyWhenAsked) {
    const ct::test::TempDir dir("ct-relay-svc");
    os::SystemServiceManager manager;
    const fs::path unit = dir.path() / "corsanth-relay.service";
    ASSERT_TRUE(manager.create_file(unit, "first\n", 0644));
    EXPECT_EQ(stat_of(unit).mode, 0644u);
    EXPECT_FALSE(manager.create_file(unit, "second\n", 0644));
    EXPECT_EQ(text_of(unit), "first\n");
    // A link at the name is a taken name; what it points at is left alone.
    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "kept\n";
    fs::create_symlink(target, dir.path() / "link.service");
    EXPECT_FALSE(manager.create_file(dir.path() / "link.service", "x\n", 0644));
    EXPECT_EQ(text_of(target), "kept\n");

    // write_file replaces, in a folder it makes when missing.
    const fs::path line = dir.path() / "sysusers.d" / "corsanth-relay.conf";
    ASSERT_TRUE(manager.write_file(line, "old\n", 0644));
    ASSERT_TRUE(manager.write_file(line, "new\n", 0644));
    EXPECT_EQ(text_of(line), "new\n");
    EXPECT_EQ(stat_of(line).mode, 0644u);
    EXPECT_EQ(stat_of(line.parent_path()).mode, 0755u);
    EXPECT_EQ(fs::directory_iterator(line.parent_path()) == fs::directory_iterator(), false);
    EXPECT_EQ(std::distance(fs::directory_iterator(line.parent_path()), fs::directory_iterator()), 1);

    EXPECT_TRUE(manager.file_exists(unit));
    EXPECT_TRUE(manager.remove_file(unit));
    EXPECT_FALSE(manager.file_exists(unit));
    EXPECT_FALSE(manager.remove_file(unit));
}

TEST(RelayService, TheMachinesManagerSetsFoldersAndTheConfigurationNeverThroughALink) {
    const ct::test::TempDir dir("ct-relay-svc");
    os::SystemServiceManager manager;
    // As root the owners are the account's; elsewhere this process's own.
    const uid_t uid = ::geteuid() == 0 ? 991 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 992 : ::getegid();

    const fs::path relay = dir.path() / "corsanth-relay";
    ASSERT_TRUE(manager.ensure_folder(relay, 0750, uid, gid));
    Stat made = stat_of(relay);
    EXPECT_EQ(made.mode, 0750u);
    EXPECT_EQ(made.uid, uid);
    EXPECT_EQ(made.gid, gid);
    ::chmod(relay.c_str(), 0777);
    ASSERT_TRUE(manager.ensure_folder(relay, 0750, uid, gid));
    EXPECT_EQ(stat_of(relay).mode, 0750u);

    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    fs::create_directory_symlink(elsewhere, dir.path() / "linked");
    EXPECT_FALSE(manager.ensure_folder(dir.path() / "linked", 0755, uid, gid));
    EXPECT_EQ(stat_of(elsewhere).mode, 0700u);

    const fs::path config = relay / "relay-client.toml";
    EXPECT_TRUE(manager.set_file_access(config, 0640, uid, gid));  // none there: nothing to do
    EXPECT_FALSE(stat_of(config).exists);
    std::ofstream(config) << "relay_url = \"https://relay.example/\"\n";
    ::chmod(config.c_str(), 0600);
    ASSERT_TRUE(manager.set_file_access(config, 0640, uid, gid));
    EXPECT_EQ(stat_of(config).mode, 0640u);
    EXPECT_EQ(stat_of(config).gid, gid);

    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "x";
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, relay / "linked.toml");
    EXPECT_FALSE(manager.set_file_access(relay / "linked.toml", 0644, uid, gid));
    EXPECT_EQ(stat_of(target).mode, 0600u);
    // A fifo planted at the name neither blocks nor passes.
    ASSERT_EQ(::mkfifo((relay / "fifo.toml").c_str(), 0600), 0);
    EXPECT_FALSE(manager.set_file_access(relay / "fifo.toml", 0640, uid, gid));
}

TEST(RelayService, TheMachinesManagerRunsProgramsByAbsolutePathWithACleanEnvironment) {
    os::SystemServiceManager manager;
    EXPECT_TRUE(manager.run({"/bin/true"}));
    EXPECT_FALSE(manager.run({"/bin/false"}));
    EXPECT_FALSE(manager.run({"true"}));
    EXPECT_FALSE(manager.run({}));
    EXPECT_FALSE(manager.run({"/nonexistent/systemctl"}));

    ::setenv("CT_RELAY_SERVICE_MARK", "inherited", 1);
    EXPECT_TRUE(manager.run({"/bin/sh", "-c",
                             "[ -z \"$CT_RELAY_SERVICE_MARK\" ] && [ \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin ]"}));
    // Arguments are arguments: no shell reads them.
    EXPECT_TRUE(manager.run({"/bin/sh", "-c", "[ \"$1\" = 'a b;c' ]", "sh", "a b;c"}));

    // Neither this process's descriptors nor its ignored SIGPIPE reach the program.
    const int open_fd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
    ASSERT_GE(open_fd, 3);
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(manager.run({"/bin/sh", "-c", "[ ! -e /proc/$$/fd/" + std::to_string(open_fd) + " ]"}));
    EXPECT_TRUE(manager.run({"/bin/sh", "-c",
                             "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); "
                             "[ -n \"$ignored\" ] && [ $((0x$ignored & 0x1000)) -eq 0 ]"}));  // bit 12: SIGPIPE
    ::signal(SIGPIPE, previous);
    ::close(open_fd);
    // Its standard streams are /dev/null.
    EXPECT_TRUE(manager.run({"/bin/sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
                                              "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && "
                                              "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]"}));
}

// ---- the service body

class RecordingStatus final : public ServiceStatus {
  public:
    bool ready() override { return true; }
    void stopping() override { ++stopping_reports; }
    std::atomic<int> stopping_reports{0};
};

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The service body on a runtime thread of its own; the test holds the flag.
struct ServiceRun {
    RelayRun run;
    asio::io_context context;
    std::unique_ptr<ShutdownFlag> flag = std::make_unique<ShutdownFlag>();
    RecordingStatus status;
    std::promise<RelayStatus> result;
    std::atomic<bool> done{false};
    std::thread runner;

    explicit ServiceRun(RelayRun body) : run(std::move(body)) {
        asio::co_spawn(asio::make_strand(context), run_service(run, flag->observer(), flag->observer(), status),
                       [this](std::exception_ptr, RelayStatus outcome) {
                           done = true;
                           result.set_value(std::move(outcome));
                       });
        runner = std::thread([this] { context.run(); });
    }
    ~ServiceRun() {
        context.stop();
        runner.join();
    }
    std::string outcome_text() {
        auto ended = result.get_future();
        if (ended.wait_for(10s) != std::future_status::ready)
            return "still running";
        return outcome(ended.get());
    }
};

TEST(RelayService, ARunThatEndsFirstIsTheOutcomeWithoutAStoppingReport) {
    ServiceRun service([](ShutdownObserver) -> asio::awaitable<RelayStatus> {
        co_return RelayClientErrorCode::helper_untrusted;
    });
    EXPECT_EQ(service.outcome_text(), "helper_untrusted");
    EXPECT_EQ(service.status.stopping_reports.load(), 0);
}

TEST(RelayService, AStopWhileTheRunIsBusyReportsStoppingOnceAndAwaitsTheRunWithoutALimit) {
    // The run's winding down goes on until the test opens the gate.
    asio::io_context gate_context;
    auto gate = std::make_shared<Gate>(gate_context, 1);
    std::atomic<bool> winding_down{false};
    ServiceRun service([gate, &winding_down](ShutdownObserver observer) -> asio::awaitable<RelayStatus> {
        co_await shutdown_wait(observer);
        winding_down = true;
        auto [error] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)error;
        co_return RelayClientErrorCode::relay_unreachable;  // the winding down's own outcome
    });
    service.flag->set();
    ASSERT_TRUE(settles([&] { return service.status.stopping_reports.load() == 1 && winding_down.load(); }));
    EXPECT_FALSE(service.done.load());
    ASSERT_TRUE(gate->try_send(boost::system::error_code{}));
    EXPECT_EQ(service.outcome_text(), "relay_unreachable");
    EXPECT_EQ(service.status.stopping_reports.load(), 1);
}

TEST(RelayService, ASetterThatGoesCountsAsAStop) {
    ServiceRun service([](ShutdownObserver observer) -> asio::awaitable<RelayStatus> {
        co_await shutdown_wait(observer);
        co_return RelayStatus{};
    });
    service.flag.reset();
    EXPECT_EQ(service.outcome_text(), "ok");
    EXPECT_EQ(service.status.stopping_reports.load(), 1);
}

}  // namespace
}  // namespace ct::relay_client
