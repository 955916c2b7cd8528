// What every relay request of a control job shares: the job's relay text must be the entry's
// own normal form, a job naming a device runs under that device's live session token, the
// token goes out as "Device <token>" and is forgotten when the relay refuses it (401) or a
// pairing step that used it succeeded, and the answer is read whole, at most 1 MiB, before its
// status is looked at. Failures are errors whose code is the failure text (control_codes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-relay-client/control/relay_url_rules.hpp"
#include "ct-relay-client/records/control_bodies.hpp"
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

// "invalid_relay_url" unless the job's relay text is byte for byte the entry's normal form.
ct::base::Status check_job_target(const RelayClientEntry& entry, const ct::records::RelayControlJob& job);

// The device's token when the job names a device: a copy of a token that expires after `now`,
// else "unauthorized" (and nothing is to be sent). None for a job naming no device, unless
// `required`, which makes that "unauthorized" too.
boost::asio::awaitable<ct::base::Result<std::optional<ct::base::SecretString>>> select_session(
    RelayClientEntry& entry, const ct::records::RelayControlJob& job, bool required, std::int64_t now);

// Forgets every device's entry that holds exactly `token`.
boost::asio::awaitable<void> evict_token(RelayClientEntry& entry, const ct::base::SecretString& token);

struct ControlRequest {
    std::string method = "POST";  // or "DELETE"
    std::string path;             // relative to the relay's base, like "v1/messages"
    std::optional<std::string> body;  // compact JSON
    std::optional<ct::base::SecretString> token;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ControlAnswer {
    std::uint16_t status = 0;
    ct::base::SecretString body;
};

// One request by the rules above: "invalid_relay_url" when the path cannot be joined,
// "invalid_remote_response" for a token that is no header value, "relay_unreachable" for a
// header value that is none, a transport failure or a read error, "payload_too_large" for an
// answer of more than 1,048,576 bytes.
boost::asio::awaitable<ct::base::Result<ControlAnswer>> control_request(RelayClientEntry& entry,
                                                                        ControlRequest request);

// The answer as record R: a 2xx body read strictly ("invalid_json" when it is no object of
// that record), any other status its failure text.
template <class R>
ct::base::Result<R> read_control_answer(const ControlAnswer& answer) {
    if (const auto failure = status_failure_text(answer.status))
        return ct::base::coded_error(*failure);
    return read_control_body<R>(answer.body.view());
}

}  // namespace ct::relay_client
