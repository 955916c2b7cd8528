// The pure half of the protocol HTTP client: the answer record, the rule every configured
// endpoint URL passes, and the uniform message for a failed token request. Answers of token
// endpoints carry access and refresh tokens, so the record keeps them in wiping storage only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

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

}  // namespace ct::protocols
