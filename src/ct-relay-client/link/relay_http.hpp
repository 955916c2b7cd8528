// The rules every HTTP exchange of the relay link shares: where a relay path goes, how a
// session token is sent, and how long a refusing relay asks to be left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/secret.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/relay_api.hpp"

namespace ct::relay_client {

// The text as one URL path segment, by the URL Standard's path-segment rules for special
// schemes: C0 controls, DEL, space, `"#<>?`{}/\%` and every non-ASCII byte percent-encoded;
// tab, line feed and carriage return dropped.
std::string encode_path_segment(std::string_view text);

// `path` (a fixed relative text without dot segments) joined onto the relay's base URL, whose
// path ends in "/"; invalid_relay_configuration when the result is not a URL.
RelayResult<std::string> relay_path_url(std::string_view base_url, std::string_view path);

// "v1/approvals/<id>/<word>" under the base, the id and the word each one encoded segment. An
// id that would be a dot segment ("." or ".."), is empty, or holds a tab or line break (which
// the encoding drops, giving another id's segment) is relay_protocol_error.
RelayResult<std::string> approval_path_url(std::string_view base_url, std::string_view approval_id,
                                           std::string_view word);

// "Device <token>"; relay_protocol_error when the token holds a byte below 0x20 other than tab,
// or DEL, so that nothing is sent.
RelayResult<ct::base::SecretString> device_authorization(std::string_view token);

// The wait a relay asks for in its first Retry-After value (none when it has none): a number of
// seconds (an optional "+", at most 86,400), else an HTTP-date (0 when not later than
// `now_unix_seconds`, else the time until it, at most 86,400 s).
std::optional<std::chrono::seconds> retry_after_delay(std::optional<std::string_view> value,
                                                      std::int64_t now_unix_seconds);

struct RelayJsonRequest {
    std::string method = "POST";  // or "GET" for the initial pull
    std::string url;              // from relay_path_url or approval_path_url
    const ct::base::SecretString* session_token = nullptr;  // sent as device_authorization
    std::optional<std::string> body;                        // compact JSON
    std::size_t answer_limit = 0;
};

// One exchange by the link's rules: the session token checked before anything is sent, the
// API's time limits, a status outside 2xx as relay_http_<status> with the Retry-After wait
// (the body unread), the answer body bounded by the limit. The body's text; its record is
// read by the caller's body reader.
boost::asio::awaitable<RelayResult<std::string>> relay_json_request(const RelayApi& api, RelayJsonRequest request,
                                                                    const ct::base::Clock& clock);

}  // namespace ct::relay_client
