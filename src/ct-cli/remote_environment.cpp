#include "ct-cli/remote_environment.hpp"

#include <thread>

#include "ct-base/paths.hpp"

namespace ct::cli {

namespace {

const base::SystemClock kWallClock;

}  // namespace

RemoteEnvironment::RemoteEnvironment(Console& console_, platform::PipeConnector connect_)
    : console(console_),
      clock(&kWallClock),
      connect(std::move(connect_)),
      steady_now([] { return std::chrono::steady_clock::now(); }),
      sleep_for([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }),
      relay_config(base::paths::relay_client_config()) {}

}  // namespace ct::cli
