// One run of the relay client. Two loops share it: the binding loop keeps one relay transport
// running while relay-client.toml holds a binding (a new one whenever the binding changes,
// none while there is none) and reports the binding state; the control loop takes the
// helper's relay jobs and runs at most eight at a time, bound or not, since every job names
// its own relay. The run ends on shutdown (success) or with the first fatal error, and never
// restarts itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/config/relay_config.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/events.hpp"
#include "ct-relay-client/helper/helper_client.hpp"
#include "ct-relay-client/run_services.hpp"

namespace ct::relay_client {

using ct::async::ShutdownFlag;
using ct::async::ShutdownObserver;
using ct::async::shutdown_wait;

inline constexpr std::size_t kControlJobLimit = 8;

struct RunInputs {
    std::filesystem::path config_path;
    std::filesystem::path queue_dir;
    HelperClient helper;
    std::shared_ptr<EventReporter> reporter;
    std::shared_ptr<RunServices> services;
    RunTimings timings{};
    uid_t config_owner = 0;  // who must own relay-client.toml
};

// A binding that is up: the three texts it was brought up for, compared byte for byte with
// later readings, and its transport record.
struct ActiveBinding {
    RelayConfig binding;
    std::shared_ptr<TransportRecord> transport;
};

// Copies the texts, opens the relay API handle, then the queue, then builds the transport;
// the first failure is the result and drops what was built. Starts and reports nothing.
boost::asio::awaitable<RelayResult<ActiveBinding>> bring_up(const RelayConfig& config, const HelperClient& helper,
                                                            const std::filesystem::path& queue_dir,
                                                            RunServices& services);

// Success when the run ended because of `shutdown`, else the first fatal error. Runs on a
// strand (the two loops and the transport interleave there); each control job gets a strand
// of the strand's own executor.
boost::asio::awaitable<RelayStatus> run_app(RunInputs inputs, ShutdownObserver shutdown);

// run_app over the fixed inputs: relay_client_config(), relay_queue_dir(), the production
// helper client and the standard error event reporter. Its outcome is run_app's, unchanged.
boost::asio::awaitable<RelayStatus> run_relay_client(ShutdownObserver shutdown);

// Builds the run's runtime (one thread per logical processor, at least one, the caller's among
// them), drives `body` on a strand of it and returns its result once it ends; what the run
// left behind is dropped with the runtime. None when the runtime could not be built.
std::optional<RelayStatus> run_on_relay_runtime(const std::function<boost::asio::awaitable<RelayStatus>()>& body);

}  // namespace ct::relay_client
