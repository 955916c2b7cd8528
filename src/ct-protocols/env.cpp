#include "ct-protocols/env.hpp"

namespace ct::protocols {

namespace {

struct SystemProtocolEnv {
    explicit SystemProtocolEnv(ct::net::HttpsClientSettings settings) : env{clock, sleeper, std::move(settings)} {}
    ct::base::SystemClock clock;
    ct::base::TimerSleeper sleeper;
    ProtocolEnv env;
};

}  // namespace

std::shared_ptr<const ProtocolEnv> make_system_protocol_env(ct::net::HttpsClientSettings client) {
    client.time_limit = kProtocolRequestTimeLimit;
    auto owner = std::make_shared<SystemProtocolEnv>(std::move(client));
    return std::shared_ptr<const ProtocolEnv>(owner, &owner->env);
}

}  // namespace ct::protocols
