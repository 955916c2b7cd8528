// The records of the remote session protocol on the relay socket: the operation names, the
// strict params of the relay job queue, the outbound stage, the reply of every operation and
// the audit page result. Replies and results are value trees: their keys reach the wire in
// byte order whatever order they were added in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ct-records/record.hpp"

namespace ct::records {

enum class RemoteOp : std::uint8_t {
    relay_inbound,
    relay_outbound_poll,
    relay_status,
    sign_identity,
    presence_update,
    pending_list,
    pending_for_agent,
    pending_stop_block,
    wait,
    decide,
    grant_issue,
    grant_list,
    grant_revoke,
    directive_issue,
    pair_start,
    pair_complete,
    pair_confirm,
    account_recover,
    devices_list,
    devices_revoke,
    devices_rename,
    status,
    audit_list,
    relay_identity,
    relay_config_presence,
    relay_outbound_ack,
    relay_control_poll,
    relay_control_complete,
    relay_control_sign,
    client_timeout_observed,
};
CT_RECORDS_ENUM_TEXTS(RemoteOp, false, "remote.relay.inbound", "remote.relay.outbound.poll", "remote.relay.status",
                      "remote.sign_identity", "remote.presence.update", "remote.pending.list",
                      "remote.pending.for_agent", "remote.pending.stop_block", "remote.wait", "remote.decide",
                      "remote.grant.issue", "remote.grant.list", "remote.grant.revoke", "remote.directive.issue",
                      "remote.pair.start", "remote.pair.complete", "remote.pair.confirm", "remote.account.recover",
                      "remote.devices.list", "remote.devices.revoke", "remote.devices.rename", "remote.status",
                      "remote.audit.list", "remote.relay.identity", "remote.relay.config_presence",
                      "remote.relay.outbound.ack", "remote.relay.control.poll", "remote.relay.control.complete",
                      "remote.relay.control.sign", "remote.client_timeout_observed");

// Params of `remote.relay.control.poll`: {max_wait_ms} and nothing else, or [max_wait_ms].
struct RelayControlPollParams {
    std::uint64_t max_wait_ms = 0;

    static constexpr std::string_view kName = "RelayControlPollParams";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<RelayControlPollParams>> members();
    bool operator==(const RelayControlPollParams&) const = default;
};

// Params of `remote.relay.control.sign`: {id, payload_b64} and nothing else, or the two
// values as an array. The payload is base64 text; its decoding is the caller's.
struct RelayControlSignParams {
    std::string id;
    std::string payload_b64;

    static constexpr std::string_view kName = "RelayControlSignParams";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<RelayControlSignParams>> members();
    bool operator==(const RelayControlSignParams&) const = default;
};

// The `stage` of `remote.relay.outbound.ack`.
enum class OutboundStage : std::uint8_t { spooled, accepted, inspect };
CT_RECORDS_ENUM_TEXTS(OutboundStage, false, "spooled", "accepted", "inspect");

// The `error` of a failure reply: a stable snake_case code and a human text.
struct RemoteReplyError {
    std::string code;
    std::string message;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "RemoteReplyError";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kReadable = false;
    static std::span<const Member<RemoteReplyError>> members();
    bool operator==(const RemoteReplyError&) const = default;
};

// The answer of every remote operation: `ok` true with `result`, or `ok` false with `error`,
// then the extras. The session adds the request's `id` to the value it gets from to_value.
struct RemoteReply {
    std::variant<Json, RemoteReplyError> outcome;  // the result, or the error
    Json extra_fields = Json::object();

    static RemoteReply success(Json result);
    static RemoteReply failure(std::string_view code, std::string_view message);
    bool ok() const noexcept { return outcome.index() == 0; }
    bool operator==(const RemoteReply&) const = default;
};

// The reply as a value tree (the only form a reply has).
Json to_value(const RemoteReply& reply);

// The result of `remote.audit.list`. `head` is the audit head's value ({seq, hash}), made by
// the vault's writer and checked by its reader. Read from an object (other keys dropped) or an
// array of seven or eight values: `next_cursor` keeps its place (null for none), only
// `history_complete` (false when missing) may be left off.
struct AuditPage {
    std::string account_id;
    std::string device_id;
    std::vector<Json> entries;
    std::uint64_t through = 0;
    std::optional<std::uint64_t> next_cursor;  // null when there is no next page
    Json head = Json::object();
    std::string checkpoint;
    bool history_complete = false;

    static constexpr std::string_view kName = "AuditPage";
    static constexpr Extras kExtras = Extras::skip;
    static constexpr bool kArrayForm = true;
    static constexpr std::size_t kArrayRequired = 7;
    static std::span<const Member<AuditPage>> members();
    bool operator==(const AuditPage&) const = default;
};

}  // namespace ct::records
