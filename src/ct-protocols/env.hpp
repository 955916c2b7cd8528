// What the credential protocols take from the world: the wall clock, waiting, and the settings
// of their HTTPS client. The helper builds one at start-up; tests give a hand-driven clock, an
// instant sleeper and a client pointed at a local stub.
#pragma once

#include <chrono>
#include <memory>

#include "ct-base/clock.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-net/https_client.hpp"

namespace ct::protocols {

// The time limit of every protocol request, connecting to last byte.
inline constexpr std::chrono::milliseconds kProtocolRequestTimeLimit{15000};

struct ProtocolEnv {
    const ct::base::Clock& clock;
    const ct::base::Sleeper& sleeper;
    // The client's time limit is kProtocolRequestTimeLimit; only tests shorten it. The body
    // limit here is not used: protocol answers always have the 1 MiB limit.
    ct::net::HttpsClientSettings client;
};

// The environment of a running program: the system clock and a timer sleeper, which live as
// long as the returned environment.
std::shared_ptr<const ProtocolEnv> make_system_protocol_env(ct::net::HttpsClientSettings client);

}  // namespace ct::protocols
