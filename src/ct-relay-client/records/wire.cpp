#include "ct-relay-client/records/wire.hpp"

#include <array>

#include "ct-base/json_strict.hpp"
#include "ct-records/compact_writer.hpp"
#include "ct-relay-client/records/json_spans.hpp"

namespace ct::relay_client {

using ct::records::member;
using ct::records::Member;
using ct::records::RemoteOp;
using ct::records::Rule;

namespace {

constexpr auto kHelperProtocolError = RelayClientErrorCode::helper_protocol_error;


template <class Write>
WireRequest request_of(RemoteOp op, Write write_members) {
    ct::records::CompactWriter w;
    w.begin_object();
    write_members(w);
    w.end_object();
    return WireRequest{op, ct::base::json::to_std(w.text())};
}

// A result text read by the record kit from the one object it holds. The text is parsed
// once; a member the record names that stands twice in its object refuses it, while a
// repeated extra keeps its later value.
// Not ct-records' strict parser: that one refuses any repeated key, and reading the helper's
// results by it would refuse replies this reader takes today (a repeated extra member).
template <class R>
RelayResult<R> decode_record(std::string_view result) {
    auto doc = ct::base::json::parse(result);
    if (!doc)
        return kHelperProtocolError;
    ct::records::ReadContext ctx;
    ctx.doc = &*doc;
    auto record = ct::records::from_value<R>(doc->root(), ctx);
    if (!record)
        return kHelperProtocolError;
    return std::move(*record);
}

}  // namespace

WireRequest wire_request(const RelayInboundParams& params) {
    return request_of(RemoteOp::relay_inbound, [&](ct::records::CompactWriter& w) {
        w.key("envelope");
        w.raw(params.envelope);
    });
}

WireRequest wire_request(const RelayOutboundPollParams& params) {
    return request_of(RemoteOp::relay_outbound_poll, [&](ct::records::CompactWriter& w) {
        w.key("max_wait_ms");
        w.unsigned_integer(params.max_wait_ms);
    });
}

WireRequest wire_request(const RelayStatusParams& params) {
    return request_of(RemoteOp::relay_status, [&](ct::records::CompactWriter& w) {
        w.key("connected");
        w.boolean(params.connected);
        w.key("last_error");
        if (params.last_error)
            w.string(*params.last_error);
        else
            w.null();
        w.key("since");
        w.integer(params.since);
    });
}

WireRequest wire_request(const SignIdentityParams& params) {
    return request_of(RemoteOp::sign_identity, [&](ct::records::CompactWriter& w) {
        w.key("payload_b64");
        w.string(params.payload_b64);
    });
}

WireRequest wire_request(const RelayOutboundAckParams& params) {
    return request_of(RemoteOp::relay_outbound_ack, [&](ct::records::CompactWriter& w) {
        w.key("envelopes");
        w.begin_array();
        for (const auto& envelope : params.envelopes)
            w.raw(envelope);
        w.end_array();
        w.key("stage");
        w.string(ct::records::enum_text(params.stage));
    });
}

WireRequest wire_request(const ct::records::RelayControlPollParams& params) {
    return WireRequest{RemoteOp::relay_control_poll, ct::base::json::to_std(ct::records::to_json(params))};
}

WireRequest wire_request(const ct::records::RelayControlSignParams& params) {
    return WireRequest{RemoteOp::relay_control_sign, ct::base::json::to_std(ct::records::to_json(params))};
}

WireRequest wire_request(const ct::records::RelayControlCompleteParams& params) {
    return WireRequest{RemoteOp::relay_control_complete, ct::base::json::to_std(ct::records::to_json(params))};
}

WireRequest identity_request() { return WireRequest{RemoteOp::relay_identity, "{}"}; }

WireRequest config_presence_request() { return WireRequest{RemoteOp::relay_config_presence, "{}"}; }

std::string write_wire_request(const WireRequest& request) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("op");
    w.string(ct::records::enum_text(request.op));
    w.key("params");
    w.raw(request.params);
    w.end_object();
    return ct::base::json::to_std(w.text());
}

RelayResult<std::string_view> read_wire_reply(std::string_view line) {
    static constexpr std::array<std::string_view, 3> kReply = {"ok", "result", "error"};
    static constexpr std::array<std::string_view, 2> kError = {"code", "message"};
    const auto root = scan_json(line);
    if (!root)
        return kHelperProtocolError;
    const auto members = named_members(*root, kReply);
    if (!members)
        return kHelperProtocolError;
    const auto& [ok_span, result_span, error_span] = std::array{(*members)[0], (*members)[1], (*members)[2]};
    if (!ok_span)
        return kHelperProtocolError;
    const auto ok = span_bool(*ok_span);
    if (!ok)
        return kHelperProtocolError;
    const bool has_result = result_span && result_span->kind != JsonKind::null;
    bool has_error = false;
    if (error_span && error_span->kind != JsonKind::null) {
        if (error_span->kind != JsonKind::object)
            return kHelperProtocolError;
        const auto error = named_members(*error_span, kError);
        if (!error)
            return kHelperProtocolError;
        for (const auto& part : *error)
            if (!part || part->kind != JsonKind::string)
                return kHelperProtocolError;
        has_error = true;
    }
    if (*ok && has_result && !has_error)
        return result_span->text;
    if (!*ok && !has_result && has_error)
        return RelayClientErrorCode::helper_rejected_request;
    return kHelperProtocolError;
}

std::span<const Member<RelayInboundResult>> RelayInboundResult::members() {
    static constexpr Member<RelayInboundResult> table[] = {member<&RelayInboundResult::ack>("ack")};
    return table;
}

std::span<const Member<EmptyResult>> EmptyResult::members() { return {}; }

std::span<const Member<SignIdentityResult>> SignIdentityResult::members() {
    static constexpr Member<SignIdentityResult> table[] = {member<&SignIdentityResult::sig_b64>("sig_b64")};
    return table;
}

std::span<const Member<RelayIdentityResult>> RelayIdentityResult::members() {
    static constexpr Member<RelayIdentityResult> table[] = {
        member<&RelayIdentityResult::dk_pub>("dk_pub"),
        member<&RelayIdentityResult::device_id>("device_id"),
        member<&RelayIdentityResult::account_id>("account_id"),
    };
    return table;
}

std::span<const Member<RelayOutboundAckResult>> RelayOutboundAckResult::members() {
    static constexpr Member<RelayOutboundAckResult> table[] = {
        member<&RelayOutboundAckResult::retired_count>("retired_count")};
    return table;
}

std::span<const Member<RelayConfigPresenceResult>> RelayConfigPresenceResult::members() {
    static constexpr Member<RelayConfigPresenceResult> table[] = {
        member<&RelayConfigPresenceResult::exists>("exists")};
    return table;
}

std::span<const Member<RelayControlPollResult>> RelayControlPollResult::members() {
    static constexpr Member<RelayControlPollResult> table[] = {
        member<&RelayControlPollResult::request, Rule::optional_omitted>("request")};
    return table;
}

RelayResult<RelayInboundResult> decode_inbound_result(std::string_view result) {
    auto record = decode_record<RelayInboundResult>(result);
    if (record && !record->ack)  // "expected `true`"
        return kHelperProtocolError;
    return record;
}

RelayResult<RelayOutboundPollResult> decode_outbound_poll_result(std::string_view result) {
    static constexpr std::array<std::string_view, 1> kNames = {"envelopes"};
    const auto root = scan_json(result);
    if (!root)
        return kHelperProtocolError;
    const auto members = named_members(*root, kNames);
    if (!members || !(*members)[0])
        return kHelperProtocolError;
    const auto elements = array_elements(*(*members)[0]);
    if (!elements)
        return kHelperProtocolError;
    RelayOutboundPollResult out;
    out.envelopes.reserve(elements->size());
    for (const JsonSpan& element : *elements)
        out.envelopes.emplace_back(element.text);
    return out;
}

RelayResult<EmptyResult> decode_empty_result(std::string_view result) { return decode_record<EmptyResult>(result); }

RelayResult<SignIdentityResult> decode_sign_identity_result(std::string_view result) {
    return decode_record<SignIdentityResult>(result);
}

RelayResult<RelayIdentityResult> decode_identity_result(std::string_view result) {
    return decode_record<RelayIdentityResult>(result);
}

RelayResult<RelayOutboundAckResult> decode_outbound_ack_result(std::string_view result) {
    return decode_record<RelayOutboundAckResult>(result);
}

RelayResult<RelayConfigPresenceResult> decode_config_presence_result(std::string_view result) {
    return decode_record<RelayConfigPresenceResult>(result);
}

RelayResult<RelayControlPollResult> decode_control_poll_result(std::string_view result) {
    return decode_record<RelayControlPollResult>(result);
}

RelayResult<ct::records::OkResponse> decode_ok_result(std::string_view result) {
    return decode_record<ct::records::OkResponse>(result);
}

}  // namespace ct::relay_client
