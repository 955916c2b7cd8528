// One control job from the helper's queue to its completion: the relay's client is looked up
// (or made) by the job's relay text, the command runs against that relay, its outcome becomes
// one result — a failure text as one of the eleven failure codes — and the helper is told once.
// Nothing is retried; a completion the helper does not take is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-relay-client/control/pending_socket.hpp"
#include "ct-relay-client/control/relay_url_rules.hpp"
#include "ct-relay-client/helper/helper_client.hpp"

namespace ct::relay_client {

// The relays' clients by the jobs' relay text exactly as received; never emptied.
inline constexpr std::size_t kRelayClientLimit = 16;
struct RelayClientTable {
    ct::async::AsyncLock lock;  // held only to look an entry up or add one
    std::map<std::string, std::shared_ptr<RelayClientEntry>> by_url;
};

// What each control job starts with: its own helper client copy, the run's one table of relay
// clients, the clock of every expiry the relay states, and how long a `pending` job waits for
// each message.
struct ControlContext {
    HelperClient helper;
    std::shared_ptr<RelayClientTable> relays = std::make_shared<RelayClientTable>();
    std::shared_ptr<const ct::base::Clock> clock = std::make_shared<ct::base::SystemClock>();
    std::chrono::steady_clock::duration pending_read_wait = kPendingReadWait;
};

// The client of `url_text`, made and kept on first use; "relay_unreachable" when the table
// already holds 16 others, the URL rules' code when the text is no relay.
boost::asio::awaitable<ct::base::Result<std::shared_ptr<RelayClientEntry>>> relay_client_of(RelayClientTable& table,
                                                                                           std::string_view url_text);

// The command against the entry's relay: its result or its failure text.
boost::asio::awaitable<ct::base::Result<ct::records::RelayControlResult>> execute_control_command(
    RelayClientEntry& entry, const ct::records::RelayControlJob& job, const ControlContext& context);

// The job's one result, after the last checks of what the relay said (ok false, or a
// `messages` count other than the envelopes sent, is invalid_remote_response).
boost::asio::awaitable<ct::records::RelayControlResult> control_job_result(const ControlContext& context,
                                                                          const ct::records::RelayControlJob& job);

// control_job_result, then `remote.relay.control.complete`, whose outcome is dropped.
boost::asio::awaitable<void> run_control_job(ControlContext context, ct::records::RelayControlJob job);

}  // namespace ct::relay_client
