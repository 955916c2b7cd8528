#include "ct-relay-client/records/link_bodies.hpp"

#include <array>
#include <optional>

#include "ct-base/base64url.hpp"
#include "ct-base/json.hpp"
#include "ct-records/compact_writer.hpp"
#include "ct-relay-client/records/json_spans.hpp"

namespace ct::relay_client {

namespace {

constexpr auto kRelayProtocolError = RelayClientErrorCode::relay_protocol_error;

// The listed members of the body's one object, every one of them present.
template <std::size_t N>
RelayResult<std::array<JsonSpan, N>> body_members(std::string_view body, std::size_t limit,
                                                  const std::array<std::string_view, N>& names) {
    if (body.size() > limit)
        return kRelayProtocolError;
    const auto root = scan_json(body);
    if (!root)
        return kRelayProtocolError;
    const auto found = named_members(*root, names);
    if (!found)
        return kRelayProtocolError;
    std::array<JsonSpan, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        if (!(*found)[i])
            return kRelayProtocolError;
        out[i] = *(*found)[i];
    }
    return out;
}

template <class T>
RelayResult<T> or_protocol_error(ct::base::Result<T> value) {
    if (!value)
        return kRelayProtocolError;
    return std::move(*value);
}


}  // namespace

RelayResult<Challenge> read_challenge(std::string_view body) {
    static constexpr std::array<std::string_view, 2> kNames = {"challenge", "exp"};
    auto m = body_members(body, kLinkBodyLimit, kNames);
    if (!m)
        return std::move(m).error();
    auto challenge = or_protocol_error(span_text((*m)[0]));
    auto exp = or_protocol_error(span_i64((*m)[1]));
    if (!challenge || !exp)
        return kRelayProtocolError;
    return Challenge{std::move(*challenge), *exp};
}

RelayResult<Verify> read_verify(std::string_view body) {
    static constexpr std::array<std::string_view, 2> kNames = {"session_token", "exp"};
    auto m = body_members(body, kLinkBodyLimit, kNames);
    if (!m)
        return std::move(m).error();
    auto token = span_text((*m)[0]);
    auto exp = span_i64((*m)[1]);
    if (!token || !exp)
        return kRelayProtocolError;
    Verify verify{ct::base::SecretString(*token), *exp};
    ct::base::secure_wipe(token->data(), token->size());
    return verify;
}

RelayResult<Envelopes> read_envelopes(std::string_view body) {
    static constexpr std::array<std::string_view, 1> kNames = {"envelopes"};
    auto m = body_members(body, kWaitingApprovalsLimit, kNames);
    if (!m)
        return std::move(m).error();
    const auto elements = array_elements((*m)[0]);
    if (!elements)
        return kRelayProtocolError;
    Envelopes out;
    out.envelopes.reserve(elements->size());
    for (const JsonSpan& element : *elements)
        out.envelopes.emplace_back(element.text);
    return out;
}

namespace {

// The one listed member of the body's object, read by `read`.
template <class T>
RelayResult<T> read_single(std::string_view body, std::string_view name, ct::base::Result<T> (*read)(const JsonSpan&)) {
    const std::array<std::string_view, 1> names = {name};
    auto m = body_members(body, kLinkBodyLimit, names);
    if (!m)
        return std::move(m).error();
    return or_protocol_error(read((*m)[0]));
}

}  // namespace

RelayResult<Accepted> read_accepted(std::string_view body) {
    auto accepted = read_single(body, "accepted", &span_u64);
    if (!accepted)
        return std::move(accepted).error();
    return Accepted{*accepted};
}

RelayResult<LinkOk> read_link_ok(std::string_view body) {
    auto ok = read_single(body, "ok", &span_bool);
    if (!ok)
        return std::move(ok).error();
    return LinkOk{*ok};
}

RelayStatus accept_challenge(const Challenge& challenge, std::int64_t now) {
    if (!(now < challenge.exp))
        return kRelayProtocolError;
    const auto bytes = ct::base::base64url_decode(challenge.challenge);
    if (!bytes || bytes->size() != 32)
        return kRelayProtocolError;
    return {};
}

RelayStatus accept_verify(const Verify& verify, std::int64_t now) {
    const std::size_t length = verify.session_token.view().size();
    if (length < 1 || length > kSessionTokenLimit)
        return kRelayProtocolError;
    // exp > now + 60, without overflowing near the end of the range.
    if (verify.exp <= now || verify.exp - now <= kSessionMinimumLife)
        return kRelayProtocolError;
    return {};
}

RelayStatus accept_accepted(const Accepted& accepted, std::size_t sent) {
    if (accepted.accepted != sent)
        return kRelayProtocolError;
    return {};
}

RelayStatus accept_link_ok(const LinkOk& ok) {
    if (!ok.ok)
        return kRelayProtocolError;
    return {};
}

std::string link_challenge_body(std::string_view device_id) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("device_id");
    w.string(device_id);
    w.end_object();
    return ct::base::json::to_std(w.take());
}

std::string link_verify_body(std::string_view challenge, std::string_view device_id, std::string_view sig) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("challenge");
    w.string(challenge);
    w.key("device_id");
    w.string(device_id);
    w.key("sig");
    w.string(sig);
    w.end_object();
    return ct::base::json::to_std(w.take());
}

std::string link_ack_body(std::string_view id, std::string_view type) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("ids");
    w.begin_array();
    w.string(id);
    w.end_array();
    w.key("type");
    w.string(type);
    w.end_object();
    return ct::base::json::to_std(w.take());
}

std::string link_envelope_body(std::string_view envelope) {
    ct::records::CompactWriter w;
    w.begin_object();
    w.key("envelope");
    w.raw(envelope);
    w.end_object();
    return ct::base::json::to_std(w.take());
}

}  // namespace ct::relay_client
