// The parameter forms of the HTTP operations: what httpConfigure, httpRequest and httpTest read
// from a session's `params`. Malformed members never fail here; the services refuse what they
// cannot use.
#pragma once

#include "ct-base/json.hpp"
#include <string>

#include "ct-base/result.hpp"
#include "ct-proxy/config_change.hpp"
#include "ct-proxy/proxy_call.hpp"
#include "ct-vault/records.hpp"

namespace ct::core {

// httpConfigure: `type` and `name` as texts (empty otherwise), `purpose` made safe for display,
// `remove` only as JSON true, `proxy_only` only as a JSON boolean, and `inject`,
// `allowed_hosts` and `test` passed on unchanged whenever the member is there (null included).
proxy::ConfigChangeRequest http_configure_request(const base::json::Json& params);

// httpRequest: `type`, `name` and `url` as texts (empty otherwise), `method` only as a text,
// the string members of the `headers` and `query` objects, and `body` whenever the member is
// there (null included).
proxy::ProxyRequest http_request_params(const base::json::Json& params);

// httpTest's request: the stored test request with its header values, query values and URL
// expanded (in that order) from the record's template values; the first unknown field fails
// with "Missing field {}". `type` and `name` are the credential's, as get_credential gives them.
base::Result<proxy::ProxyRequest> http_test_request(const std::string& type, const std::string& name,
                                                    const vault::CredentialRecord& record);

// The "has no test request" failure of httpTest, naming "type/name".
std::string no_test_request_text(const std::string& type, const std::string& name);

// httpTest's answer {excerpt, ok, status}: the first 500 characters of a text body, else
// "<{} bytes of binary>" with the Base64 text's length; ok for 200 to 299.
base::json::Json http_test_answer(const proxy::ProxyResponse& response);

}  // namespace ct::core
