// The HTTP operations of the dispatcher. They hold no HTTP logic of their own: they read their
// parameters and call the proxy's services once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-core/dispatch.hpp"

namespace ct::core {

// httpConfigure: the owner-confirmed change or removal of a credential's HTTP configuration;
// the owner is asked through the session's agent link.
boost::asio::awaitable<DispatchResult> run_http_configure(DispatchContext& context, const base::json::Json& params);

// httpRequest: one proxied call with the caller's request; the answer is the filtered response.
boost::asio::awaitable<DispatchResult> run_http_request(DispatchContext& context, const base::json::Json& params);

// httpTest: the credential's stored test request, answered with a short verdict.
boost::asio::awaitable<DispatchResult> run_http_test(DispatchContext& context, const base::json::Json& params);

}  // namespace ct::core
