// The relay side of a pairing: the pairing URI one device shows and the other is given.
#pragma once

#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-remote/relay_calls.hpp"

namespace ct::remote {

inline constexpr std::size_t kPairTokenBytes = 16;

struct PairUri {
    RelayLink link;
    ct::base::SecretBuffer token;  // the 16 token bytes
};

// "ct-pair://" authority "/" token: the relay is reached over http only for a loopback
// address with an explicit port, over https otherwise; the token is 26 upper-case RFC 4648
// base32 characters without padding, canonical, of exactly 16 bytes. A URI that does not
// read so is "invalid_pair_uri"; a relay validate_relay_url refuses keeps its code.
ct::base::Result<PairUri> parse_pair_uri(std::string_view text, RelayControlQueue& queue);
// The same, its link on the process's queue.
ct::base::Result<PairUri> parse_pair_uri(std::string_view text);

}  // namespace ct::remote
