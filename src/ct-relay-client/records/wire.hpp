// The relay socket's lines as the relay client writes and reads them: one request object per
// call, one reply object back. Requests carry no `id` and no `notifications`. A reply is
// turned into the operation's result, or helper_protocol_error for anything outside the
// rules, or helper_rejected_request when the helper refused (its code and message dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-records/pipe.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

// The longest both polls ask the helper to hold a call.
inline constexpr std::uint64_t kPollWaitMs = 30'000;

struct RelayInboundParams {
    std::string envelope;  // raw: the envelope text as the relay sent it
};

struct RelayOutboundPollParams {
    std::uint64_t max_wait_ms = kPollWaitMs;
};

struct RelayStatusParams {
    bool connected = false;
    std::optional<std::string> last_error;  // written as null when none
    std::int64_t since = 0;
};

struct SignIdentityParams {
    std::string payload_b64;
};

struct RelayOutboundAckParams {
    std::vector<std::string> envelopes;  // raw texts
    ct::records::OutboundStage stage = ct::records::OutboundStage::spooled;
};

// One request: the operation and its params as a compact JSON object.
struct WireRequest {
    ct::records::RemoteOp op;
    std::string params;
};

WireRequest wire_request(const RelayInboundParams& params);
WireRequest wire_request(const RelayOutboundPollParams& params);
WireRequest wire_request(const RelayStatusParams& params);
WireRequest wire_request(const SignIdentityParams& params);
WireRequest wire_request(const RelayOutboundAckParams& params);
WireRequest wire_request(const ct::records::RelayControlPollParams& params);
WireRequest wire_request(const ct::records::RelayControlSignParams& params);
WireRequest wire_request(const ct::records::RelayControlCompleteParams& params);
// `remote.relay.identity` and `remote.relay.config_presence`, both with params {}.
WireRequest identity_request();
WireRequest config_presence_request();

// {"op":…,"params":…}, compact, without the line feed.
std::string write_wire_request(const WireRequest& request);

// The reply line (its line feed included): the text of `result` when the helper answered
// ok with a result and no error, a view into `line`.
RelayResult<std::string_view> read_wire_reply(std::string_view line);

// Result records: one object each, extras kept unless said.
struct RelayInboundResult {
    bool ack = false;  // must be true
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "RelayInboundResult";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<RelayInboundResult>> members();
};

struct RelayOutboundPollResult {
    std::vector<std::string> envelopes;  // raw texts, possibly none
};

struct EmptyResult {
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "Empty";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<EmptyResult>> members();
};

struct SignIdentityResult {
    std::string sig_b64;
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "SignIdentityResult";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<SignIdentityResult>> members();
};

struct RelayIdentityResult {
    ct::records::Json dk_pub;  // any value; the helper sends a public JWK
    std::string device_id;
    std::string account_id;
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "RelayIdentityResult";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<RelayIdentityResult>> members();
};

struct RelayOutboundAckResult {
    std::uint64_t retired_count = 0;
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "RelayOutboundAckResult";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<RelayOutboundAckResult>> members();
};

// Any member but `exists` refuses it.
struct RelayConfigPresenceResult {
    bool exists = false;

    static constexpr std::string_view kName = "RelayConfigPresenceResult";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::refuse;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<RelayConfigPresenceResult>> members();
};

// No job when `request` is absent or null; any other member refuses it.
struct RelayControlPollResult {
    std::optional<ct::records::RelayControlJob> request;

    static constexpr std::string_view kName = "RelayControlPollResult";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::refuse;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<RelayControlPollResult>> members();
};

// Each decodes the result text of its operation; every fault is helper_protocol_error.
RelayResult<RelayInboundResult> decode_inbound_result(std::string_view result);
RelayResult<RelayOutboundPollResult> decode_outbound_poll_result(std::string_view result);
RelayResult<EmptyResult> decode_empty_result(std::string_view result);
RelayResult<SignIdentityResult> decode_sign_identity_result(std::string_view result);
RelayResult<RelayIdentityResult> decode_identity_result(std::string_view result);
RelayResult<RelayOutboundAckResult> decode_outbound_ack_result(std::string_view result);
RelayResult<RelayConfigPresenceResult> decode_config_presence_result(std::string_view result);
RelayResult<RelayControlPollResult> decode_control_poll_result(std::string_view result);
// The answer of `remote.relay.control.complete`; its `ok` is not acted on.
RelayResult<ct::records::OkResponse> decode_ok_result(std::string_view result);

}  // namespace ct::relay_client
