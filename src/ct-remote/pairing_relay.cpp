#include "ct-remote/pairing_relay.hpp"

#include <optional>
#include <string>

#include "ct-base/ascii_case.hpp"

namespace ct::remote {

using ct::base::coded_error;
using ct::base::Result;

namespace {

constexpr std::string_view kPairScheme = "ct-pair";
constexpr std::string_view kPairPrefix = "ct-pair://";

ct::base::Error invalid_pair_uri() { return coded_error("invalid_pair_uri"); }

// The value of one RFC 4648 base32 character, upper case only.
std::optional<unsigned> base32_value(char c) {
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
        accumulator = ((accumulator << 5) | *value) & 0x1FFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.data()[filled++] = static_cast<std::uint8_t>(accumulator >> bits);
        }
    }
    if (filled != kPairTokenBytes || (accumulator & ((1U << bits) - 1)) != 0)
        return invalid_pair_uri();
    return bytes;
}

}  // namespace

Result<PairUri> parse_pair_uri(std::string_view text, RelayControlQueue& queue) {
    const auto url = ct::net::parse_url(text);
    // The authority is read from the text itself, after its scheme and "//" as written (any
    // case, as the parser reads schemes); a text that does not begin so has no authority there.
    if (!url || url->scheme != kPairScheme || text.size() < kPairPrefix.size() ||
        !ct::base::equal_ignoring_ascii_case(text.substr(0, kPairPrefix.size()), kPairPrefix) || url->query ||
        url->fragment || !url->username.empty() || !url->password.empty())
        return invalid_pair_uri();
    std::string_view authority = text.substr(kPairPrefix.size());
    authority = authority.substr(0, authority.find('/'));
    if (!url->has_host || url->host.empty())
        return invalid_pair_uri();
    const bool plain = ct::net::is_loopback_host(url->host) && url->port.has_value();
    std::string relay_url(plain ? "http://" : "https://");
    relay_url.append(authority);
    relay_url.push_back('/');
    CT_ASSIGN_OR_RETURN(RelayLink link, validate_relay_url(relay_url, queue));
    if (url->opaque_path || !url->path.starts_with('/') || url->path.size() < 2)
        return invalid_pair_uri();
    CT_ASSIGN_OR_RETURN(ct::base::SecretBuffer token, decode_pair_token(std::string_view(url->path).substr(1)));
    return PairUri{std::move(link), std::move(token)};
}

Result<PairUri> parse_pair_uri(std::string_view text) { return parse_pair_uri(text, relay_control_queue()); }

}  // namespace ct::remote
