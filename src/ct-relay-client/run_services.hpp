// What the run loop asks of the relay transport and the control job runner, behind one
// interface so that the loop can be driven with stand-ins, and the timings the loop keeps.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-async/shutdown_signal.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-relay-client/config/relay_config.hpp"
#include "ct-relay-client/control/control_job.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/events.hpp"
#include "ct-relay-client/helper/helper_client.hpp"
#include "ct-relay-client/link/link_context.hpp"
#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

// What a transport runs with: built by transport_new, started by transport_run.
using TransportRecord = LinkContext;

struct RunTimings {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);  // re-reading while bound
    std::chrono::steady_clock::duration idle = std::chrono::seconds(1);  // between a stop and the next load
    std::chrono::steady_clock::duration empty_poll_pause = std::chrono::milliseconds(25);
    std::chrono::steady_clock::duration failed_poll_pause = std::chrono::seconds(1);
};

class RunServices {
  public:
    virtual ~RunServices() = default;

    // invalid_relay_configuration.
    virtual RelayResult<std::shared_ptr<const RelayApi>> relay_api_open(const RelayConfig& config) = 0;
    // queue_in_use, queue_corrupt or a queue I/O error.
    virtual boost::asio::awaitable<RelayResult<std::shared_ptr<SpoolQueue>>> queue_open(
        const std::filesystem::path& dir) = 0;
    // Cannot fail; starts nothing.
    virtual std::shared_ptr<TransportRecord> transport_new(HelperClient helper, std::shared_ptr<const RelayApi> api,
                                                           std::shared_ptr<SpoolQueue> queue) = 0;
    // Runs until `stop` is set (then finishes) or until it fails; dropping it unfinished
    // releases all it holds.
    virtual boost::asio::awaitable<RelayStatus> transport_run(std::shared_ptr<TransportRecord> transport,
                                                              ct::async::ShutdownObserver stop) = 0;
    // Runs one job to its completion report; cancelling it leaves the job uncompleted.
    virtual boost::asio::awaitable<void> control_job_run(ControlContext context, ct::records::RelayControlJob job) = 0;
};

// The services of a production run; the queue reports what it drops at open to `reporter`.
std::shared_ptr<RunServices> production_run_services(std::shared_ptr<EventReporter> reporter);

}  // namespace ct::relay_client
