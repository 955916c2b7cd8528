// Absolute URLs read the way browsers read them (the WHATWG URL Standard, without a base URL:
// nothing here resolves relative references). Texts come from agents and owners, so every
// failure is a value; nothing throws on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ct::net {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded; empty when none
    std::string password;  // likewise
    // The serialised host: a lower-case domain, a dotted IPv4 address, an IPv6 address in
    // brackets, or the opaque host of a non-special scheme (percent-encoded, case kept). Empty
    // for a URL without an authority (mailto:x) and for file URLs without a host.
    std::string host;
    bool has_host = false;              // false: no authority at all ("mailto:x", "foo:/x")
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    // The serialised path: "/"-separated segments, "/" at least for special schemes; or, when
    // opaque_path is set, the text after the scheme as written (C0 controls and non-ASCII
    // percent-encoded).
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;  // without "?"; set but empty for a bare "?"
    std::optional<std::string> fragment;
};

enum class HostRule {
    any,         // domains beyond ASCII go through IDNA (UTS #46, non-transitional)
    ascii_only,  // a domain holding a byte above 0x7F after percent-decoding is refused
};

// An absolute URL, or nothing when the text is not one. Bytes that are not UTF-8 are read as
// U+FFFD.
std::optional<Url> parse_url(std::string_view text, HostRule host_rule = HostRule::any);

// The href: the URL's text in normal form.
std::string serialize_url(const Url& url);

// The host and, when there is one, ":" and the port.
std::string host_and_port(const Url& url);

// A URL's host, leading and trailing brackets stripped, that is an IPv4 address in
// 127.0.0.0/8 or exactly the IPv6 address ::1; names (localhost included) and IPv4-mapped
// forms are not.
bool is_loopback_host(std::string_view host);

// The URL when the text names a bare origin that may carry credentials to a service: https
// on its default port, or http to a loopback address on any port; a host, no user name, no
// password, no query, no fragment, the path exactly "/". None otherwise.
std::optional<Url> parse_origin_url(std::string_view text);

// Appends "name=value" (both form-encoded) to the URL's query, after "&" when the query
// already holds something.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

}  // namespace ct::net
