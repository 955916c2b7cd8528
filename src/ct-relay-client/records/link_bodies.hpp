// The bodies of the relay link: signing in for the presence connection, fetching the
// approvals still waiting, pushing and acknowledging envelopes. Answers are read from the
// whole body, leniently: one object, every listed key required and at most once, other keys
// skipped and not kept. Envelopes stay raw texts. Every failure is relay_protocol_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

// The most of each answer body that is read.
inline constexpr std::size_t kLinkBodyLimit = 8'192;
inline constexpr std::size_t kWaitingApprovalsLimit = 41'472'000;

inline constexpr std::size_t kSessionTokenLimit = 4'096;
inline constexpr std::int64_t kSessionMinimumLife = 60;  // seconds beyond now

struct Challenge {
    std::string challenge;
    std::int64_t exp = 0;
};

struct Verify {
    ct::base::SecretString session_token;
    std::int64_t exp = 0;
};

// Each element the exact text it had in the body.
struct Envelopes {
    std::vector<std::string> envelopes;
};

struct Accepted {
    std::uint64_t accepted = 0;
};

// The link's own answer of the reply, cancel and acknowledgement calls; not the shared
// OkResponse, which keeps extras.
struct LinkOk {
    bool ok = false;
};

RelayResult<Challenge> read_challenge(std::string_view body);
RelayResult<Verify> read_verify(std::string_view body);
RelayResult<Envelopes> read_envelopes(std::string_view body);
RelayResult<Accepted> read_accepted(std::string_view body);
RelayResult<LinkOk> read_link_ok(std::string_view body);

// What the link requires of an answer before taking it; `now` in whole seconds since 1970
// (0 before it).
// now < exp, and the challenge unpadded base64url of exactly 32 bytes.
RelayStatus accept_challenge(const Challenge& challenge, std::int64_t now);
// A token of 1 to 4,096 bytes that lives beyond now + 60.
RelayStatus accept_verify(const Verify& verify, std::int64_t now);
RelayStatus accept_accepted(const Accepted& accepted, std::size_t sent);
RelayStatus accept_link_ok(const LinkOk& ok);

// Request bodies, compact. The first three have their keys in byte order.
std::string link_challenge_body(std::string_view device_id);
std::string link_verify_body(std::string_view challenge, std::string_view device_id, std::string_view sig);
std::string link_ack_body(std::string_view id, std::string_view type);
// {"envelope":<raw>}: an approval's reply or cancellation.
std::string link_envelope_body(std::string_view envelope);

}  // namespace ct::relay_client
