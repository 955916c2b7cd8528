// URLs of proxied calls, read the way a browser reads them (the WHATWG URL Standard) for the
// parts the proxy rule looks at. Hosts that need IDNA mapping (any character beyond ASCII) are
// refused rather than guessed at: a host the proxy cannot name exactly is never allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ct::proxy {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded as written; empty when none
    std::string password;  // likewise
    // The serialised host: a lower-case domain, a dotted IPv4 address, or an IPv6 address in
    // brackets. Empty when the URL has none (schemes other than the special ones).
    std::string host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // "/" at least for special schemes
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;
};

// An absolute URL, or nothing when the text is not one.
std::optional<Url> parse_url(std::string_view text);

// The application/x-www-form-urlencoded form of one name or value: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte is "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

// Appends "name=value" (both form-encoded) to the URL's query, after "&" when the query
// already holds something.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

}  // namespace ct::proxy
