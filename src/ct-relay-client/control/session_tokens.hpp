// The control channel's sign-in for a device: the relay's challenge, signed by the helper with
// the device's identity key (checked here against the job's device record before it goes
// out), then the relay's session token, kept per relay with the device's account. The token
// table stays held through the whole exchange, so a second sign-in of the same relay waits and
// then finds the fresh token.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/relay.hpp"
#include "ct-relay-client/control/relay_url_rules.hpp"
#include "ct-relay-client/helper/helper_client.hpp"

namespace ct::relay_client {

// A token is reused only while it has more than this margin left.
inline constexpr std::int64_t kControlTokenMargin = 60;

// `authenticated` with the device's account, or the failure text of the step that failed.
boost::asio::awaitable<ct::base::Result<ct::records::Authenticated>> authenticate(
    RelayClientEntry& entry, const std::string& job_id, const ct::records::DeviceRecord& device,
    const HelperClient& helper, std::int64_t now);

}  // namespace ct::relay_client
