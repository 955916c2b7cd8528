// The protocol HTTP client: the one road by which the credential protocols reach token
// endpoints and APIs (one request per connection, a bounded answer, messages that name the
// host alone), the answer record, the rule every configured endpoint URL passes, and the
// uniform message for a failed token request. Answers of token endpoints carry access and
// refresh tokens, so the record keeps them in wiping storage only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-net/https_client.hpp"
#include "ct-protocols/env.hpp"

namespace ct::protocols {

// One completed exchange, whatever its status. `text` and every text inside `json` (keys and
// values at any depth) are wiped when the record is released.
struct ProtocolResponse {
    ct::base::SecretString text;   // the body as UTF-8, U+FFFD for bytes that are no UTF-8
    ct::base::json::JsonBox json;  // `text` parsed as JSON; null when it is no JSON
    std::uint16_t status = 0;
};

// An endpoint URL: absolute, scheme https (any host, loopback included), neither user name nor
// password. Gives the URL's normal form, which callers store and use instead of their input;
// failures name `display_name` (the configuration key, or "Request URL").
ct::base::Result<std::string> check_endpoint_url(std::string_view url, std::string_view display_name);

// "{label} returned an error (HTTP {status})", then ": " and the OAuth2 error code when "error"
// holds one of the codes of RFC 6749 and RFC 8628, then a note that the service's own
// diagnostics were left out. Nothing else of the body is shown.
std::string token_error_message(std::string_view label, const ProtocolResponse& response);

// The response's JSON object, or one shared empty object when `json` is no object.
const ct::base::json::Json& response_json_object(const ProtocolResponse& response);

enum class ProtocolMethod { get, post };

// The largest body an answer may have; the buffer for it is reserved when a request starts.
inline constexpr std::size_t kMaxProtocolResponseBytes = 1024 * 1024;

// A client with the fixed settings of every protocol request (no redirects, the built-in
// roots, a 1 MiB body); the time limit (15 s unless a test shortens it) and, in test builds,
// the trust and connect-to seams come from the environment's client settings.
ct::net::HttpsClient build_protocol_client(const ProtocolEnv& env);

// One request to an endpoint URL, which must pass check_endpoint_url first. Headers:
// User-Agent "corsanth/0.1", Accept "application/json", Accept-Encoding "identity", then the
// extra headers in order (a name repeated is sent twice, never replaced). Any HTTP status is a
// response; failures name the URL's host only. Arguments are borrowed until the call returns.
boost::asio::awaitable<ct::base::Result<ProtocolResponse>> send_protocol_request(
    const ProtocolEnv& env, ProtocolMethod method, std::string_view url,
    std::span<const ct::net::HeaderField> extra_headers, std::optional<std::span<const std::uint8_t>> body);

// A POST of the fields as an application/x-www-form-urlencoded body (empty without fields),
// with that Content-Type first and the extra headers after it.
boost::asio::awaitable<ct::base::Result<ProtocolResponse>> post_form(
    const ProtocolEnv& env, std::string_view url, std::span<const ct::net::FormField> fields,
    std::span<const ct::net::HeaderField> extra_headers);

}  // namespace ct::protocols
