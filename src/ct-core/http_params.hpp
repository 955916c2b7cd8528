// The parameter forms of the HTTP operations: what httpConfigure, httpRequest and httpTest read
// from a session's `params`. Malformed members never fail here; the services refuse what they
// cannot use.
#pragma once

#include "ct-base/json.hpp"
#include "ct-proxy/config_change.hpp"

namespace ct::core {

// httpConfigure: `type` and `name` as texts (empty otherwise), `purpose` made safe for display,
// `remove` only as JSON true, `proxy_only` only as a JSON boolean, and `inject`,
// `allowed_hosts` and `test` passed on unchanged whenever the member is there (null included).
proxy::ConfigChangeRequest http_configure_request(const base::json::Json& params);

}  // namespace ct::core
