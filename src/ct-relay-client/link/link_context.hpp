// What a relay transport runs with: the binding's relay API handle, the helper client, the
// spool queue, the link's timings, its status, and the sleeper and clock its waits and relay calls use. Built once per binding by transport_new.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "ct-base/clock.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-relay-client/events.hpp"
#include "ct-relay-client/helper/helper_client.hpp"
#include "ct-relay-client/link/link_status.hpp"
#include "ct-relay-client/link/relay_api.hpp"
#include "ct-relay-client/queue/spool_queue.hpp"

namespace ct::relay_client {

struct LinkSettings {
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration report_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration backoff_initial = std::chrono::seconds(1);
    std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(60);
    // After a poll of the helper's outbox that brought nothing.
    std::chrono::steady_clock::duration empty_poll_pause = std::chrono::milliseconds(25);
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
    // Every wait of the link's tasks (tests pass one that takes no time).
    std::shared_ptr<const ct::base::Sleeper> sleeper = std::make_shared<ct::base::TimerSleeper>();
    // The wall clock of every expiry and Retry-After date the relay states.
    std::shared_ptr<const ct::base::Clock> clock = std::make_shared<ct::base::SystemClock>();
    // The monotonic time that measures how long a session stayed connected.
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
    // Where the link's own events go (why a session ended, a spool run the relay refused);
    // none reports nothing.
    std::shared_ptr<EventReporter> events;
};

}  // namespace ct::relay_client
