// The agent's presence reports: the owner's presence as the agent in the owner's session
// reads it. A report is taken only for this device's own id, only when its `sent_at` is near
// the helper's clock and later than the kept one's; it is then forwarded sealed to every other
// trusted device of the account, audited, and kept as the runtime's own presence. When the
// owner has just come back, the agent is asked to wake its remote-approval interface.
// Refusals change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/state/remote_answer.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::int64_t kPresenceAheadSeconds = 60;
inline constexpr std::int64_t kPresenceBehindSeconds = 120;

// Takes one report. Codes: "invalid_json" (params of another form), "invalid_presence_hint"
// (another device id, or `sent_at` more than 60 s ahead or 120 s behind), "stale_presence_hint"
// (not later than the kept one), the lock's, the id's, the store's, the sealing's and the
// audit's codes. The locked section runs on the blocking lane.
boost::asio::awaitable<RemoteAnswer> presence_update(std::shared_ptr<RemoteRuntime> runtime,
                                                     const ct::base::json::Json& params);

// A detached request to the agent to wake its remote-approval interface; its answer is dropped.
void send_remote_wake(std::shared_ptr<RemoteRuntime> runtime, const boost::asio::any_io_executor& executor);

// The kept presence as {device_id, state, since, sent_at, received_at}, null without one.
ct::base::json::Json local_presence_value(const std::optional<StoredPresence>& presence);

// The runtime's kept presence read under its lock (null without a runtime or a report).
boost::asio::awaitable<ct::base::json::Json> read_local_presence(std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
