// What the relay client learns about an envelope without opening it: the kind of a presence
// message and the envelope it carries, the keys an acknowledgement needs, the routing keys,
// and the shape of the sealed part. Envelopes stay the exact text they came in; the batch
// bodies copy each text byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

// The largest envelope text the spool queue takes.
inline constexpr std::size_t kEnvelopeTextLimit = 81'920;

// One text message of the presence connection. `envelope` is the exact text of the
// "envelope" value (none when absent or null), a view into the message.
struct Frame {
    std::string t;
    std::optional<std::string_view> envelope;
};

// The keys of an inbound envelope that its acknowledgement needs.
struct Delivery {
    std::string id;
    std::string type;
};

// The routing keys of an envelope; "exp" is copied, never compared with a clock.
struct Header {
    std::string id;
    std::string type;
    std::int64_t exp = 0;
};

// The sealed part of an envelope, read only to check its shape. The texts hold no escape and
// are views into the envelope text.
struct Ciphertext {
    std::uint64_t v = 0;
    std::string_view account;
    std::string_view from;
    std::string_view to;
    std::int64_t created_at = 0;
    std::string_view enc;
    std::string_view ct;
    std::string_view sig;
};

// Each reads one whole JSON text: one object, keys in any order, a named key twice or a
// required one missing refused, other keys skipped.
ct::base::Result<Frame> read_frame(std::string_view text);
ct::base::Result<Delivery> read_delivery(std::string_view text);
ct::base::Result<Header> read_header(std::string_view text);
ct::base::Result<Ciphertext> read_ciphertext(std::string_view text);

// The test every envelope passes before the spool queue stores it and when it is read back:
// at most 81,920 bytes, a Ciphertext and a Header, "id", "type", "account", "from", "to" and
// "enc" not empty, "enc", "ct" and "sig" unpadded base64url. Any refusal is
// helper_protocol_error; "v", "created_at", "exp" and "type" are not judged.
RelayStatus envelope_shape_check(std::string_view text);

// {"id":…,"exp":…,"envelopes":[…]}, compact, the texts copied as they are.
std::string approval_envelopes_body(std::string_view id, std::int64_t exp, std::span<const std::string> envelopes);
// {"envelopes":[…]}, compact, the texts copied as they are.
std::string envelopes_body(std::span<const std::string> envelopes);

}  // namespace ct::relay_client
