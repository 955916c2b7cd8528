// The command line of ct-relay-client and its Ctrl+C watcher, in-process: SIGINT is raised
// at this test process, which the watcher must take.
#include "ct-relay-client/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

namespace asio = boost::asio;
using ct::async::ShutdownFlag;
using test::outcome;

// Folds a refusal into an empty optional, so one table column can hold both the accepted modes and
// the refusals. The error text is checked here, which makes a refused row test two things: that
// parsing failed, and that it failed as a configuration error.
std::optional<RunMode> mode_of(const std::vector<std::string_view>& args) {
    auto mode = parse_run_mode(args);
    if (!mode) {
        EXPECT_EQ(outcome(mode), "invalid_relay_configuration");
        return std::nullopt;
    }
    return *mode;
}

TEST(RelayProcess, TheCommandLineIsReadWholeAndCaseSensitively) {
    const struct {
        std::vector<std::string_view> args;
        std::optional<RunMode> mode;
    } cases[] = {
        {{}, RunMode::Console},
        {{"-h"}, RunMode::Help},
        {{"--help"}, RunMode::Help},
        {{"--service"}, RunMode::Service},
        {{"service", "install"}, RunMode::InstallService},
        {{"service", "uninstall"}, RunMode::UninstallService},
        {{"-H"}, std::nullopt},
        {{"--HELP"}, std::nullopt},
        {{"help"}, std::nullopt},
        {{"-help"}, std::nullopt},
        {{"--service="}, std::nullopt},
        {{"--service", "x"}, std::nullopt},
        {{"-h", "-h"}, std::nullopt},
        {{"--help", "service"}, std::nullopt},
        {{"service"}, std::nullopt},
        {{"install"}, std::nullopt},
        {{"service", "Install"}, std::nullopt},
        {{"Service", "install"}, std::nullopt},
        {{"service", "install", "now"}, std::nullopt},
        {{"service", "uninstall", "--force"}, std::nullopt},
        {{"service", "install "}, std::nullopt},
        {{""}, std::nullopt},
        {{"service", ""}, std::nullopt},
        {{"--service", "service", "install"}, std::nullopt},
    };
    // Brackets mark where each argument starts and ends, so a failing row with a trailing space
    // prints as [service][install ] and the space can be seen.
    for (const auto& c : cases) {
        std::string shown;
        for (auto arg : c.args)
            shown += "[" + std::string(arg) + "]";
        EXPECT_EQ(mode_of(c.args), c.mode) << shown;
    }
}

TEST(RelayProcess, TheUsageLineNamesEveryMode) {
    EXPECT_EQ(kUsageLine, "Usage: ct-relay-client [--service | service install | service uninstall]\n");
}

// With a null new action, sigaction changes nothing and only reports the current one, so this can
// be asked at any point without disturbing the watcher.
bool sigint_at_default() {
    struct sigaction now{};
    ::sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == SIG_DFL;
}

TEST(RelayProcess, TheFirstSigintGivesSigintBackToItsDefaultThenSetsTheFlagAndReleasesTheSetter) {
    // The later checks only mean something if no handler for SIGINT is left over from earlier code
    // in this process.
    ASSERT_TRUE(sigint_at_default());
    asio::io_context runtime;
    ShutdownFlag flag;
    // The observer has to be taken before the flag is moved into the watcher, which then holds the
    // only setter.
    const auto observer = flag.observer();
    watch_ctrl_c(runtime.get_executor(), std::move(flag));
    // Taken as soon as the watcher is started, before it has run at all.
    EXPECT_FALSE(sigint_at_default());
    // poll runs what is ready and returns, while run would block here because the watcher is still
    // waiting for its signal.
    runtime.poll();
    EXPECT_FALSE(observer.is_set());
    EXPECT_FALSE(observer.is_closed());

    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    runtime.run();  // the watcher ends, and with it the runtime's work
    EXPECT_TRUE(observer.is_set());
    EXPECT_TRUE(observer.is_closed());
    // With the default action back, a second Ctrl+C would end the process even if the shutdown
    // started by the first one hangs.
    EXPECT_TRUE(sigint_at_default());
}

TEST(RelayProcess, ARegistrationThatFailsSetsTheFlagAtOnce) {
    asio::io_context runtime;
    ShutdownFlag flag;
    const auto observer = flag.observer();
    int tried = 0;
    // The third argument stands in for the signal registration. Returning false makes it fail
    // without touching the real signal state, and the counter shows that it is not retried.
    watch_ctrl_c(runtime.get_executor(), std::move(flag), [&tried](asio::signal_set&) {
        ++tried;
        return false;
    });
    EXPECT_EQ(tried, 1);
    EXPECT_TRUE(observer.is_set());
    EXPECT_TRUE(observer.is_closed());
    EXPECT_TRUE(sigint_at_default());
    EXPECT_EQ(runtime.poll(), 0u);  // nothing was left to wait
}

TEST(RelayProcess, AWatcherStillWaitingGoesWithTheRuntime) {
    // Held by pointer so that the test can destroy the runtime while the watcher is still pending
    // on it.
    auto runtime = std::make_unique<asio::io_context>();
    ShutdownFlag flag;
    const auto observer = flag.observer();
    watch_ctrl_c(runtime->get_executor(), std::move(flag));
    runtime->poll();
    EXPECT_FALSE(sigint_at_default());
    // Destroying the runtime destroys the pending wait and the setter it holds. The observer
    // therefore sees closed without set, which is how an abandoned watcher differs from a real
    // Ctrl+C.
    runtime.reset();
    EXPECT_FALSE(observer.is_set());
    EXPECT_TRUE(observer.is_closed());
    EXPECT_TRUE(sigint_at_default());
}

}  // namespace
}  // namespace ct::relay_client
