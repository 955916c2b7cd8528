// The params records of the remote operations and the one road every params value takes:
// written as canonical text (which refuses an integer beyond ±(2^53 − 1) anywhere in it, also
// in members no record names, and turns 15.0 into 15), then read strictly by the record. The
// same records are what the relay client and the command line write.
//
// Every failure of these readers is "invalid_json" with no detail: the reply carries only the
// code, and a reading error must not say which member of a peer's input was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ct-records/account_recovery.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_notice.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/pipe.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// `remote.relay.inbound`.
struct RelayInboundParams {
    Envelope envelope;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RelayInboundParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RelayInboundParams>> members();
    bool operator==(const RelayInboundParams&) const = default;
};

// `remote.relay.outbound.poll`.
struct RelayOutboundPollParams {
    std::uint64_t max_wait_ms = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RelayOutboundPollParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RelayOutboundPollParams>> members();
    bool operator==(const RelayOutboundPollParams&) const = default;
};

// `remote.relay.status`: the relay client's link state. No error is written as null.
struct RelayStatusParams {
    bool connected = false;
    std::optional<std::string> last_error;
    std::int64_t since = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RelayStatusParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RelayStatusParams>> members();
    bool operator==(const RelayStatusParams&) const = default;
};

// `remote.sign_identity`.
struct SignIdentityParams {
    std::string payload_b64;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "SignIdentityParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<SignIdentityParams>> members();
    bool operator==(const SignIdentityParams&) const = default;
};

// `remote.pending.list`: no pid lists every agent's approvals.
struct PendingListParams {
    std::optional<std::uint32_t> agent_pid;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PendingListParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PendingListParams>> members();
    bool operator==(const PendingListParams&) const = default;
};

// `remote.pending.for_agent`.
struct PendingForAgentParams {
    std::uint32_t agent_pid = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PendingForAgentParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PendingForAgentParams>> members();
    bool operator==(const PendingForAgentParams&) const = default;
};

// `remote.pending.stop_block`.
struct ApprovalIdParams {
    std::string approval_id;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ApprovalIdParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ApprovalIdParams>> members() { return approval_id_members<ApprovalIdParams>(); }
    bool operator==(const ApprovalIdParams&) const = default;
};

// `remote.wait`.
struct WaitParams {
    std::string approval_id;
    std::uint64_t max_wait_ms = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "WaitParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<WaitParams>> members();
    bool operator==(const WaitParams&) const = default;
};

// `remote.grant.revoke`.
struct GrantRevokeParams {
    std::string jti;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "GrantRevokeParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<GrantRevokeParams>> members();
    bool operator==(const GrantRevokeParams&) const = default;
};

// `remote.pair.complete` joining a pairing offered elsewhere: {uri} and nothing else, or [uri].
struct PairJoinIntent {
    std::string uri;

    static constexpr std::string_view kName = "PairJoinIntent";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<PairJoinIntent>> members();
    bool operator==(const PairJoinIntent&) const = default;
};

// `remote.pair.confirm` from the owner: the code read and the answer given; a missing
// `exclude_global` is false, null is refused.
struct PairConfirmIntent {
    std::string sas;
    bool confirmed = false;
    bool exclude_global = false;

    static constexpr std::string_view kName = "PairConfirmIntent";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<PairConfirmIntent>> members();
    bool operator==(const PairConfirmIntent&) const = default;
};

// `remote.devices.revoke`.
struct DeviceIdParams {
    std::string device_id;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DeviceIdParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DeviceIdParams>> members();
    bool operator==(const DeviceIdParams&) const = default;
};

// `remote.devices.rename`.
struct DeviceRenameParams {
    std::string device_id;
    std::string label;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DeviceRenameParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DeviceRenameParams>> members();
    bool operator==(const DeviceRenameParams&) const = default;
};

// `remote.relay.outbound.ack`: the envelopes whose fate the relay client reports. The count
// is the operation's business, not the reader's.
struct RelayOutboundAckParams {
    std::vector<Envelope> envelopes;
    OutboundStage stage = OutboundStage::spooled;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RelayOutboundAckParams";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<RelayOutboundAckParams>> members();
    bool operator==(const RelayOutboundAckParams&) const = default;
};

// Strict parse of `bytes`, then the record's reader. Instances: every params record above
// and the owner intents, GrantListParams, QueryAuditArgs, PresenceHint, PairAccept,
// PairConfirm, and the stored texts of ApprovalRequest and Envelope.
template <class R>
Result<R> parse_json_record(std::string_view bytes);

// The canonical text of `params`, then parse_json_record. Instances: those of
// parse_json_record but PairJoinIntent, PairAccept, PairConfirm, ApprovalRequest and Envelope.
template <class R>
Result<R> read_params(const Json& params);

// The operations that take one of two records, chosen by a member name of the params object
// (whatever its value, null included) after the canonical step; params that are not an
// object read the second record.
//   remote.grant.issue      `source`    → GrantIntent,       else an unsigned Grant
//   remote.directive.issue  `iss`       → unsigned Directive, else DirectiveIntent
//   remote.pair.complete    `uri`       → PairJoinIntent,    else PairAccept
//   remote.pair.confirm     `confirmed` → PairConfirmIntent, else PairConfirm
Result<std::variant<GrantIntent, Grant>> grant_issue_params(const Json& params);
Result<std::variant<Directive, DirectiveIntent>> directive_issue_params(const Json& params);
Result<std::variant<PairJoinIntent, PairAccept>> pair_complete_params(const Json& params);
Result<std::variant<PairConfirmIntent, PairConfirm>> pair_confirm_params(const Json& params);

// The join and the recovery read their params straight from the value, without the
// canonical step.
Result<PairJoinIntent> pair_join_intent_from_params(const Json& params);
Result<AccountRecoverIntent> account_recover_intent_from_params(const Json& params);

}  // namespace ct::records
