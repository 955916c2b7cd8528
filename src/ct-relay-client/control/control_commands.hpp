// The control commands that are one relay request each. The helper built every parameter,
// signatures included; they go out unchanged, the answer is read by its record, and a few
// answers are checked further (recovery, deletion). A recovery also forgets, for every device of
// the recovered account, its token, the presence socket kept under it and its account.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-relay-client/control/relay_url_rules.hpp"

namespace ct::relay_client {

// Every op but authenticate and pending, with the session token the job runs under (none when
// the job names no device; recover_account never sends it, delete_device needs it).
boost::asio::awaitable<ct::base::Result<ct::records::RelayControlResult>> run_relay_command(
    RelayClientEntry& entry, const ct::records::RelayControlCommand& command,
    const std::optional<ct::base::SecretString>& token);

}  // namespace ct::relay_client
