// The runtime/ folder owns the runtime's place in the process: the checks a freshly opened store
// passes, the start-up context the host keeps, the production side effects and the live sessions,
// the installation with its background tasks, the proxy authority and the timer's entry. It calls
// state/, store/ and config/, and pairing/pairing.hpp for the pending pairing an opened runtime's
// timer pass expires, the one arrow out of here that goes up.
//
// Remote approval's installation for the whole process: the settings of the data folder move
// into the store, the runtime takes the process-wide slot once, this helper's device id is
// recorded, the owner's agent hears the identity, and the runtime's background tasks start (the
// once-a-second timer pass and the half-minute sweep of ended sessions), each holding only a
// weak reference to what it serves.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-remote/runtime/helper_production.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::chrono::milliseconds kSessionSweepPeriod{30'000};

// Where the background tasks run and how they keep time.
struct RemoteTasks {
    std::optional<boost::asio::io_context::executor_type> executor;
    std::shared_ptr<const ct::base::Clock> clock;      // null: the system clock
    std::shared_ptr<const ct::base::Sleeper> sleeper;  // null: a steady timer
    std::chrono::milliseconds sweep_period = kSessionSweepPeriod;
};

// In this order: no executor, or one whose context has stopped: "runtime_unavailable" and
// nothing installed. With a production object, install_local_settings for the default data
// folder (its code ends the call). The process-wide slot is set once ("remote_already_initialized"
// after that, everything given dropped, the settings registration of this call included).
// Then the device id is recorded, the agent (when a RemoteUi is installed) gets one
// "remote_identity" {device_id}, whose answer is not awaited here, and the timer task and,
// with a production object, the session sweep start on the executor. A blocking call (the
// state lock is taken on the caller's thread): the start-up runs it on the blocking lane.
ct::base::Status start_remote_runtime(std::shared_ptr<RemoteRuntime> runtime,
                                      std::shared_ptr<HelperProduction> production,
                                      std::shared_ptr<ProxyAuthority> proxy_authority, RemoteTasks tasks,
                                      std::shared_ptr<ApprovalEngine> engine = nullptr);

// The sweep of ended sessions: the first at once, then one per `period`, until the production
// object is gone or a wait is cancelled.
boost::asio::awaitable<void> session_sweep_task(std::weak_ptr<HelperProduction> production,
                                                std::shared_ptr<const ct::base::Sleeper> sleeper,
                                                std::chrono::milliseconds period);

}  // namespace ct::remote
