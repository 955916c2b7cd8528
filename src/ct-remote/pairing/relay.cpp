/*
 * Turns a ct-pair URI into a relay link and a token, and polls the relay for the messages of one
 * pairing until that pairing ends. spawn_relay_task reads the pairing's id and starts a detached
 * loop that holds the runtime only weakly. Each pass checks under the state lock that the same
 * pairing is still pending, and pulls only while the relay client is not connected. A pull
 * authenticates if needed, fetches the waiting messages, and applies each one before acknowledging
 * it. State may change between two lock holds, so it is read again after each wait that matters.
 */
#include "ct-remote/pairing/relay.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/ascii_case.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-remote/state/approval_store.hpp"
#include "ct-remote/state/envelope_refusals.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/ops/relay_ops.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::records::Envelope;
using ct::records::EnvelopeTypeName;

namespace {

constexpr std::string_view kPairScheme = "ct-pair";
constexpr std::string_view kPairPrefix = "ct-pair://";

ct::base::Error invalid_pair_uri() { return coded_error("invalid_pair_uri"); }

// The value of one RFC 4648 base32 character, upper case only.
std::optional<unsigned> base32_value(char c) {
    // "A" gives 0, "Z" 25, "2" 26 and "7" 31; lower case, padding and the digits 0, 1, 8 and 9
    // give nothing.
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A');
    if (c >= '2' && c <= '7')
        return static_cast<unsigned>(c - '2' + 26);
    return std::nullopt;
}

// The token bytes of canonical unpadded base32 text of exactly 16 bytes. The bytes go
// straight into wiping memory, so a refused token leaves no plain copy behind.
Result<ct::base::SecretBuffer> decode_pair_token(std::string_view text) {
    // 26 characters carry 130 bits: 16 bytes and two bits that canonical text leaves zero.
    constexpr std::size_t kTokenChars = (kPairTokenBytes * 8 + 4) / 5;
    if (text.size() != kTokenChars)
        return invalid_pair_uri();
    ct::base::SecretBuffer bytes(kPairTokenBytes);
    std::size_t filled = 0;
    unsigned accumulator = 0;
    unsigned bits = 0;
    for (const char c : text) {
        const auto value = base32_value(c);
        if (!value)
            return invalid_pair_uri();
        // At most 7 bits wait here before 5 more come in, so 13 bits hold all that is unread and
        // the mask drops what was already written.
        accumulator = ((accumulator << 5) | *value) & 0x1FFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the low eight bits, cutting off older ones. After two characters 10
            // bits are in: the first byte is written and two bits stay for the next.
            bytes.data()[filled++] = static_cast<std::uint8_t>(accumulator >> bits);
        }
    }
    // After 26 characters two bits are left and the mask is 3, so a last character "E" (4) passes
    // and "B" (1) is refused. Otherwise several texts would decode to the same token.
    if (filled != kPairTokenBytes || (accumulator & ((1U << bits) - 1)) != 0)
        return invalid_pair_uri();
    return bytes;
}

// The codes after which the relay will not carry this pairing any further.
bool ends_pairing(std::string_view code) {
    // Any other code leaves the pairing pending, and the loop tries again after its pause.
    return code == "replay" || code == "expired" || code == "forbidden" || code == "pair_sas_mismatch";
}

std::string pass_code(const ct::base::Error& error) { return error.code.value_or(std::string(store::kStateUnavailable)); }

bool is_pairing_message(const Envelope& envelope) {
    const auto type = envelope.type.named();
    return type == EnvelopeTypeName::pair_accept || type == EnvelopeTypeName::pair_confirm;
}

struct PullLoop {
    // Weak, so that a waiting loop does not keep the runtime alive; the loop ends when the lock on
    // it fails.
    std::weak_ptr<RemoteRuntime> runtime;
    // Fixed when the loop starts; if another pairing takes the slot, the ids differ and the loop
    // stops.
    std::string pairing_id;
    RelayLink link;
    RelayPullOptions options;
    std::optional<std::string> device_id;  // set by an authentication, forgotten by a failed pass
};

// What a pass needs from the runtime, taken while it checks that its pairing still runs.
struct PassInputs {
    // Shared ownership, because the key is used for authentication after the state lock is
    // released.
    std::shared_ptr<const ct::platform::DeviceKey> identity;
};

Result<std::optional<PassInputs>> pairing_still_runs(StateGuard& state, std::string_view pairing_id,
                                                     std::int64_t now) {
    const auto& pending = state.maps().pairing.pending;
    // An empty optional means the pairing is over or replaced, which is no error; an error is
    // returned only when the store cannot be reached.
    if (!pending || !pending->relay || pending->expires_at < now || pending->relay->pairing_id != pairing_id)
        return std::optional<PassInputs>();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * db, store::sqlite_store_of(state.store()));
    return std::optional<PassInputs>(PassInputs{db->outbound().identity});
}

Status fail_relay_pairing(StateGuard& state, std::string_view pairing_id, std::string_view code) {
    auto& slot = state.maps().pairing;
    // Checked again because the lock was free during the pull: a code earned by the old pairing
    // must not end a newer one.
    if (!slot.pending || !slot.pending->relay || slot.pending->relay->pairing_id != pairing_id)
        return {};
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * db, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const auto own, ct::records::from_value<ct::records::DeviceRecord>(state.runtime().own_device()));
    auto rows = db->device_rows();
    // Holds references to `rows` and `own`, which therefore have to be locals that outlive it. The
    // wake does nothing and the grant sender is empty because fail_pairing uses neither; the loop
    // wakes the waiters itself.
    PairingRuntime pairing{rows, db->metadata(), own, state.runtime().strong_signer() != nullptr, [] {}, {}};
    return fail_pairing(pairing, slot, code);
}

Result<bool> pairing_goes_on(StateGuard& state, std::string_view pairing_id, std::int64_t now) {
    CT_ASSIGN_OR_RETURN(const std::optional<PassInputs> inputs, pairing_still_runs(state, pairing_id, now));
    return inputs.has_value();
}

// One pull: authenticate when needed, fetch the waiting messages, apply and acknowledge this
// pairing's in order. A message refused for good that left the pairing running (a copy changed
// on the way, one sealed by someone else) is acknowledged and the next one applied; any other
// failure ends the pass with its code.
boost::asio::awaitable<Status> pull_once(PullLoop& loop, const std::shared_ptr<RemoteRuntime>& held, PassInputs inputs) {
    RemoteRuntime& runtime = *held;
    if (!inputs.identity)
        co_return coded_error(store::kStateUnavailable);
    // The device id is kept in the loop, so later passes skip the authentication until one fails.
    if (!loop.device_id) {
        auto own = ct::records::from_value<ct::records::DeviceRecord>(runtime.own_device());
        if (!own)
            co_return coded_error(store::kStateUnavailable);
        auto authenticated = co_await relay_call(loop.link, std::move(*own), inputs.identity);
        if (!authenticated)
            co_return authenticated.error();
        loop.device_id = std::move(*authenticated);
    }
    ct::records::RelayControlCommand pending_command;
    // The empty alternative: this command carries no parameters.
    pending_command.params.emplace<std::monostate>();
    auto pulled = co_await loop.link.queue().submit(loop.link.url_text(), loop.device_id, std::move(pending_command));
    if (!pulled)
        co_return pulled.error();
    auto envelopes = pending_envelopes(std::move(*pulled));
    if (!envelopes)
        co_return envelopes.error();
    const InboundEnvelopeHandler& handler = loop.options.handler;
    for (const Envelope& envelope : *envelopes) {
        // Messages of other types or other pairings are passed over without an acknowledgement.
        if (!is_pairing_message(envelope) || envelope.id != loop.pairing_id)
            continue;
        std::string type(envelope.type.text());
        // The handler blocks, so it runs on the blocking lane. Capturing by reference holds
        // because this coroutine, and with it the envelope, waits for the result.
        auto handled = co_await ct::async::run_blocking(
            [&]() -> Status { return handler ? handler(runtime, envelope) : handle_inbound_envelope(runtime, envelope); },
            ct::async::LaneWork::write);
        // The outer result tells whether the lane ran the work at all, the inner one what the
        // handler answered.
        if (!handled)
            co_return coded_error("cancelled");
        if (!*handled) {
            const std::string code = pass_code(handled->error());
            const std::string op = "remote_message_rejected";
            auto audited = co_await audit_envelope_refusal(held, op, code, envelope.id);
            // An audit that answers with the refusal's own code counts as done; any other error
            // ends the pass before the message is acknowledged.
            if (!audited.ok() && audited.error().code != code)
                co_return audited.error();
            const std::int64_t now = runtime.now_unix_secs();
            // Handling the message may have ended the pairing, so its state is read afresh before
            // deciding whether to go on.
            auto goes_on = co_await with_remote_state(
                runtime, [&](StateGuard& state) { return pairing_goes_on(state, loop.pairing_id, now); });
            if (!goes_on)
                co_return goes_on.error();
            // Both must hold to go on to the acknowledgement: the pairing still runs, and the code
            // is one that inbound_failure_acknowledged accepts.
            if (!*goes_on || !inbound_failure_acknowledged(code))
                co_return handled->error();
        } else {
            runtime.wake_waiters();
        }
        // Sent only after the message was applied or refused for good, so a pass that breaks off
        // earlier leaves it unacknowledged.
        ct::records::AckMessagesRequest ack;
        ack.ids.push_back(envelope.id);
        ack.type = std::move(type);
        auto acked = co_await relay_call_authenticated<ct::records::OkResponse>(loop.link, loop.device_id,
                                                                               "v1/messages/ack", std::move(ack));
        if (!acked)
            co_return acked.error();
    }
    co_return Status{};
}

boost::asio::awaitable<void> run_pull_loop(PullLoop loop) {
    // Lives in the coroutine's frame for the whole loop, since the reference below may be bound to
    // it.
    const ct::base::TimerSleeper timers;
    const ct::base::Sleeper& sleeper = loop.options.sleeper ? *loop.options.sleeper : timers;
    if (loop.options.started)
        loop.options.started();
    for (;;) {
        {
            const auto runtime = loop.runtime.lock();
            if (!runtime)
                break;
            const std::int64_t now = runtime->now_unix_secs();
            auto inputs = co_await with_remote_state(
                *runtime, [&](StateGuard& state) { return pairing_still_runs(state, loop.pairing_id, now); });
            // A failed read of the state stops the loop just as an ended pairing does; neither
            // touches the slot.
            if (!inputs || !*inputs)
                break;
            auto connected = co_await with_remote_state(
                *runtime, [](StateGuard& state) -> Result<bool> { return state.maps().relay_connected; });
            // While the relay client is connected it delivers the messages itself.
            if (!connected || !*connected) {
                const Status outcome = co_await pull_once(loop, runtime, std::move(**inputs));
                if (!outcome) {
                    // Forces a new authentication on the next pass, in case the old one caused the
                    // failure.
                    loop.device_id.reset();
                    const std::string code = pass_code(outcome.error());
                    if (ends_pairing(code)) {
                        auto failed = co_await with_remote_state(*runtime, [&](StateGuard& state) {
                            return fail_relay_pairing(state, loop.pairing_id, code);
                        });
                        // True when fail_relay_pairing succeeded, so the waiters are woken to read
                        // the outcome; they are left alone if it returned an error.
                        if (failed)
                            runtime->wake_waiters();
                        break;
                    }
                }
            }
        }
        // Between passes the runtime is held by its owners alone.
        if (!co_await sleeper.sleep(loop.options.pause))
            break;
    }
    // Each break above leads here, so a loop that called `started` and leaves by one of them also
    // calls `ended`.
    if (loop.options.ended)
        loop.options.ended();
}

}  // namespace

Result<std::vector<Envelope>> pending_envelopes(ct::records::RelayControlResult result) {
    // Any other alternative in the result is an answer to some other command and is refused, not
    // read as an empty list.
    auto* envelopes = std::get_if<std::vector<Envelope>>(&result.value);
    if (!envelopes)
        return coded_error("invalid_remote_response");
    return std::move(*envelopes);
}

Result<PairUri> parse_pair_uri(std::string_view text, RelayControlQueue& queue) {
    const auto url = ct::net::parse_url(text);
    // The authority is read from the text itself, after its scheme and "//" as written (any
    // case, as the parser reads schemes); a text that does not begin so has no authority there.
    if (!url || url->scheme != kPairScheme || text.size() < kPairPrefix.size() ||
        !ct::base::equal_ignoring_ascii_case(text.substr(0, kPairPrefix.size()), kPairPrefix) || url->query ||
        url->fragment || !url->username.empty() || !url->password.empty())
        return invalid_pair_uri();
    std::string_view authority = text.substr(kPairPrefix.size());
    // Stops at the first slash, or takes the rest when there is none: "relay:8443/ABC" gives
    // "relay:8443".
    authority = authority.substr(0, authority.find('/'));
    if (!url->has_host || url->host.empty())
        return invalid_pair_uri();
    // Plain http needs both a loopback host and a written port; a loopback host without a port
    // still gets https.
    const bool plain = ct::net::is_loopback_host(url->host) && url->port.has_value();
    std::string relay_url(plain ? "http://" : "https://");
    relay_url.append(authority);
    relay_url.push_back('/');
    // Runs before the token is looked at, so a bad relay address answers with its own code even
    // when the token is bad too.
    CT_ASSIGN_OR_RETURN(RelayLink link, validate_relay_url(relay_url, queue));
    if (url->opaque_path || !url->path.starts_with('/') || url->path.size() < 2)
        return invalid_pair_uri();
    // Takes everything after the first slash as the token, so a second slash fails the decoding.
    CT_ASSIGN_OR_RETURN(ct::base::SecretBuffer token, decode_pair_token(std::string_view(url->path).substr(1)));
    return PairUri{std::move(link), std::move(token)};
}

Result<PairUri> parse_pair_uri(std::string_view text) { return parse_pair_uri(text, relay_control_queue()); }

boost::asio::awaitable<void> spawn_relay_task(std::shared_ptr<RemoteRuntime> runtime, RelayLink link,
                                              RelayPullOptions options) {
    if (!runtime)
        co_return;
    auto pairing_id = co_await with_remote_state(*runtime, [](StateGuard& state) -> Result<std::optional<std::string>> {
        const auto& pending = state.maps().pairing.pending;
        if (!pending || !pending->relay)
            return std::optional<std::string>();
        return std::optional<std::string>(pending->relay->pairing_id);
    });
    // Without a relay pairing no loop starts, and neither `started` nor `ended` is called.
    if (!pairing_id || !*pairing_id)
        co_return;
    PullLoop loop{runtime, std::move(**pairing_id), std::move(link), std::move(options), std::nullopt};
    // The loop has only a weak pointer; letting go here keeps this coroutine from holding the
    // runtime any longer.
    runtime.reset();
    // Runs on the caller's executor with nobody awaiting it, so the loop owns its state by value.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run_pull_loop(std::move(loop)),
                          boost::asio::detached);
}

}  // namespace ct::remote
