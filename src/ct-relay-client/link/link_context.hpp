// What a relay transport runs with: the binding's relay API handle, the helper client, the
// spool queue, the link's timings and its status. Built once per binding by transport_new.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "ct-base/clock.hpp"
#include "ct-relay-client/helper/helper_client.hpp"
#include "ct-relay-client/link/link_status.hpp"
#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

// The spool queue of outbound envelopes: its folder, held for the life of the value.
struct SpoolQueue {
    std::filesystem::path dir;
};

struct LinkSettings {
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration report_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration backoff_initial = std::chrono::seconds(1);
    std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(60);
    // TCP, TLS and the upgrade of the presence socket together; and each message sent on it.
    std::chrono::steady_clock::duration presence_connect = std::chrono::seconds(10);
    std::chrono::steady_clock::duration presence_send = std::chrono::seconds(10);
};

struct LinkContext {
    HelperClient helper;
    std::shared_ptr<const RelayApi> api;
    std::shared_ptr<SpoolQueue> queue;
    LinkSettings settings{};
    std::shared_ptr<LinkStatus> status;  // not connected, no error, since the context was built
    // The wall clock of every expiry the relay states.
    std::shared_ptr<const ct::base::Clock> clock = std::make_shared<ct::base::SystemClock>();
};

}  // namespace ct::relay_client
