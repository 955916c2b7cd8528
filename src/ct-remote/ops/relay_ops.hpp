// The operations the relay client runs on the relay socket: hand over one envelope the relay
// delivered, collect the envelopes waiting in the outbox (waiting a while for one), report
// what became of collected ones, report whether the relay link is up, have a relay challenge
// signed with this device's identity key, and learn this device's identifiers and key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-records/envelope.hpp"
#include "ct-remote/state/remote_answer.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::uint64_t kOutboxPollWaitLimitMs = 30000;
inline constexpr std::size_t kOutboxPollEnvelopeLimit = 64;
// An answer's size as the walk counts it: what the answer around the envelopes takes, and
// the most the relay pipe's one line can hold without its line feed.
inline constexpr std::size_t kOutboxPollBudgetStart = 256;
inline constexpr std::size_t kOutboxPollBudgetLimit = 1048575;
inline constexpr std::size_t kIdentityChallengeBytes = 32;

// How a poll keeps time: a clock that only moves forward (milliseconds) and the wait
// between two looks.
struct PollTiming {
    const ct::base::Clock& clock;
    const ct::base::Sleeper& sleeper;
};

// The steady clock and a steady timer.
PollTiming steady_poll_timing();

// Whether an inbound envelope that failed with `code` is still acknowledged, and so dropped by
// the relay: every refusal but those of what this device lacks for now ("…_unavailable",
// "key_operation_failed", "cancelled"), which a later delivery may get past. An envelope
// refused for good that stayed with the relay would come again on every pull and, refused
// again, end each session of the relay client before what waits behind it.
bool inbound_failure_acknowledged(std::string_view code);

// {"ack":true} unless the envelope's failure is one a retry could cure, which is answered as
// the error so that the relay client delivers it again. Every refusal is audited
// "remote_message_rejected" through the per-second summary (envelope_refusals.hpp); a decision
// this device stored goes on to its execution.
boost::asio::awaitable<RemoteAnswer> relay_inbound(std::shared_ptr<RemoteRuntime> runtime,
                                                   const ct::base::json::Json& params);

// {"envelopes":[…]}: the pending outbox envelopes in queue order, at most 64 and within the
// pipe's line, waiting up to min(`max_wait_ms`, 30 s) for one. Writes nothing.
boost::asio::awaitable<RemoteAnswer> relay_outbound_poll(std::shared_ptr<RemoteRuntime> runtime,
                                                         const ct::base::json::Json& params, PollTiming timing);

// {"retired_count":N} of apply_outbox_receipt, or its code.
boost::asio::awaitable<RemoteAnswer> relay_outbound_ack(std::shared_ptr<RemoteRuntime> runtime,
                                                        const ct::base::json::Json& params);

// Keeps the relay client's `connected` report and audits every report; {}.
boost::asio::awaitable<RemoteAnswer> relay_status(std::shared_ptr<RemoteRuntime> runtime,
                                                  const ct::base::json::Json& params);

// {"sig_b64"}: exactly 32 bytes given as unpadded base64url, signed by the identity key that
// also signs envelopes. Whoever reaches this can have any 32 bytes signed; only the verified
// relay client is admitted to it.
boost::asio::awaitable<RemoteAnswer> sign_identity(std::shared_ptr<RemoteRuntime> runtime,
                                                   const ct::base::json::Json& params);

// {"account_id","device_id","dk_pub"} of this device.
boost::asio::awaitable<RemoteAnswer> relay_identity(std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
