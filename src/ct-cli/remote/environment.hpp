// What a remote command reaches outside itself: the terminal, the wall clock, the helper's
// socket, the pause between polls, the approval hook and the relay client's configuration. The program uses the real ones;
// tests hand in a scripted console, a clock they set and a pause that does not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "ct-base/clock.hpp"
#include "ct-cli/approval_hook.hpp"
#include "ct-cli/console.hpp"
#include "ct-cli/remote/ipc.hpp"
#include "ct-net/https_client.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

struct RemoteEnvironment {
    explicit RemoteEnvironment(Console& console_, platform::PipeConnector connect_ = {});

    Console& console;
    const base::Clock* clock;
    platform::PipeConnector connect;  // empty: the helper's socket, its server verified
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::function<void(std::chrono::milliseconds)> sleep_for;
    ApprovalHookHost hooks;
    std::filesystem::path relay_config;  // relay-client.toml
    net::HttpsClientSettings relay_https;  // the health check of an https relay

    RemoteIpcSettings ipc() const { return RemoteIpcSettings{kRemoteCallLimit, connect}; }
    // UNIX seconds, 0 before 1970.
    std::int64_t now() const { return base::unix_now_secs(*clock); }
};

// One second from its start on the steady clock, slept in slices of at most 100 ms so that a
// stop from outside is seen soon.
void pause_between_polls(const RemoteEnvironment& env);

}  // namespace ct::cli
