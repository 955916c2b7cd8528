/*
 * Fills a remote command's environment with the real clocks, sleep, configuration path and
 * health-check settings, and builds the poll pause solely on the clock and sleep functions held
 * there.
 */
#include "ct-cli/remote/environment.hpp"

#include <algorithm>
#include <thread>

#include "ct-base/paths.hpp"
#include "ct-cli/remote/relay_health.hpp"

namespace ct::cli {

namespace {

// Each environment stores this object's address, hence the static storage.
const base::SystemClock kWallClock;
constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr auto kPauseSlice = std::chrono::milliseconds(100);

}  // namespace

RemoteEnvironment::RemoteEnvironment(Console& console_, platform::PipeConnector connect_)
    : console(console_),
      clock(&kWallClock),
      connect(std::move(connect_)),
      steady_now([] { return std::chrono::steady_clock::now(); }),
      sleep_for([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }),
      relay_config(base::paths::relay_client_config()),
      relay_https(relay_health_https_settings()) {}

void pause_between_polls(const RemoteEnvironment& env) {
    const auto until = env.steady_now() + kPollInterval;
    // The remainder is rounded up: with 0.4 ms left, truncation would ask for 0 ms and spin.
    for (auto now = env.steady_now(); now < until; now = env.steady_now())
        env.sleep_for(std::min<std::chrono::milliseconds>(
            kPauseSlice, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
}

}  // namespace ct::cli
