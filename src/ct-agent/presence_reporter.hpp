// The presence reporter of one connection: it builds the presence work from the user SID and
// the device id, then runs one presence step per second on a blocking worker until it is
// aborted or a step ends without a result.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-platform/sid.hpp"

namespace ct::agent {

// The presence work of one reporter. It keeps what one step hands to the next.
class PresenceSession {
  public:
    virtual ~PresenceSession() = default;
    // One step, on a blocking worker; a step that throws ends the reporter.
    virtual void step() = 0;
};

// Builds the presence work of a reporter from the agent's user SID and the device id.
using PresenceFactory =
    std::function<std::unique_ptr<PresenceSession>(const platform::SidBytes& user_sid, const std::string& device_id)>;

// The owner's presence at this computer: a tracker over the session the agent was started
// for and its Hello store, each step sending through `connect` (the helper's socket when
// empty) what the helper has to hear.
PresenceFactory reported_presence(platform::PipeConnector connect = {});

// A running reporter. Both calls must be made on the strand the reporter was started on.
class PresenceReporter {
  public:
    // Starts the reporter as a task on `strand`; its steps run on `blocking`.
    static std::shared_ptr<PresenceReporter> start(const boost::asio::any_io_executor& strand,
                                                   ct::async::BlockingLane& blocking,
                                                   const PresenceFactory& factory, const platform::SidBytes& user_sid,
                                                   const std::string& device_id);
    virtual ~PresenceReporter() = default;
    // Stops the reporter at its next wait; a step already running completes.
    virtual void abort() = 0;
};

}  // namespace ct::agent
