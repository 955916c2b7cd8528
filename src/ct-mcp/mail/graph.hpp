// The Microsoft Graph mailbox check: a read-only look at one mail folder (its counts and its
// newest messages) with an OAuth2 access token, which travels only in the Authorization header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-net/https_client.hpp"

namespace ct::mcp {

// One listed message; every member is always there (empty when Graph gave nothing usable).
struct MessageSummary {
    std::string received;
    std::string from;
    std::string subject;  // at most 120 characters
};

// The outcome of one Graph query: the folder's data when both requests answered 200, else
// the status and the provider's error.
struct GraphResult {
    bool ok = false;
    std::optional<std::string> folder;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> unread;
    std::optional<std::vector<MessageSummary>> recent;
    std::optional<std::uint16_t> http_status;
    std::optional<std::string> error;  // at most 300 characters
};

// Members in declaration order; absent ones left out.
ct::base::json::OrderedJson graph_result_value(const GraphResult& result);
// The same with two-space indentation.
std::string graph_result_pretty(const GraphResult& result);

// The client settings of a Graph query: 20 s per request and bodies of at most 2 MiB.
ct::net::HttpsClientSettings graph_client_settings();

// Reads `folder` (the inbox when none) and its `top` newest messages (5 when none, 1 to 20).
// The error is a failure below the HTTP status (connection, time limit, body), in the
// process language; a status other than 200 is a result with `ok` false.
boost::asio::awaitable<ct::base::Result<GraphResult>> fetch_graph_mail(
    ct::base::SecretString access_token, std::optional<std::string> folder, std::optional<std::uint32_t> top,
    ct::net::HttpsClientSettings settings = graph_client_settings());

// A GET of `url` with the token; the status and the body read as JSON (an empty object when
// it is not JSON). `host` names the service in error texts.
boost::asio::awaitable<ct::base::Result<std::pair<std::uint16_t, ct::base::json::Json>>> graph_get(
    const ct::net::HttpsClient& client, std::string url, ct::base::SecretString access_token, std::string host);

// The failed result of a status and its body; the token, should the error echo it, is
// replaced before the error is cut to 300 characters.
GraphResult graph_error_result(std::uint16_t status, const ct::base::json::Json& body,
                               std::string_view access_token);

MessageSummary message_summary(const ct::base::json::Json& message);

}  // namespace ct::mcp
