// The bodies of the proxied-request, credential-test and HTTP-configuration tools, and how
// the credential test's answer is read and shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-mcp/args.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// The kinds a credential named without a type is looked up among, in the order the
// not-found text names them.
inline const std::vector<std::string> kHttpKinds = {"static", "oauth2", "google_service_account", "github_app", "jwt"};

// The answer of `httpTest`: the verdict, the HTTP status and every other member as it came.
struct TestOutcome {
    bool ok = false;
    std::uint64_t status = 0;
    JsonBox others;  // an object by key, without `ok` and `status`
};

ct::base::Result<TestOutcome> read_test_outcome(const Json& value);
// Indented by two spaces: `ok`, `status`, then the other members in byte order of their keys.
std::string write_test_outcome(const TestOutcome& outcome);

boost::asio::awaitable<ToolOutcome> credential_http_request(const ToolCall& call, HttpRequestArgs args);
boost::asio::awaitable<ToolOutcome> credential_test(const ToolCall& call, TestArgs args);
boost::asio::awaitable<ToolOutcome> credential_configure_http(const ToolCall& call, ConfigureHttpArgs args);

}  // namespace ct::mcp
