// Test builds only: how a test points a program's HTTPS client at a local stub under the real
// host names, with the stub's authority as the only trust anchor. Entries may only redirect to
// 127.0.0.1, so even a test build never sends a request elsewhere than asked.
#pragma once

#ifdef CT_TEST_HOOKS

#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-net/https_client.hpp"

namespace ct::net {

// "host:port:127.0.0.1:port" entries joined by ","; an entry with another target, a missing
// or zero port, or an empty host is refused, and so is the whole list.
ct::base::Result<std::vector<ConnectTo>> parse_connect_to_list(std::string_view text);

// Applies CORSANTH_TEST_HTTP_CA (a PEM file of trust anchors replacing the built-in roots) and
// CORSANTH_TEST_HTTP_CONNECT_TO (entries as above) as `getenv` reports them; without them the
// settings stay as they are.
using EnvReader = const char* (*)(const char*);
ct::base::Status apply_test_http_seam(HttpsClientSettings& settings, EnvReader getenv);

}  // namespace ct::net

#endif
