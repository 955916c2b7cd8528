// The bounded request primitives that the approval logic and the tools share.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

// send_request within `timeout`; after it "Helper response timed out" and the request is
// dropped (its pending entry removed).
boost::asio::awaitable<Outcome> send_with_timeout(const std::shared_ptr<Session>& session, const std::string& op,
                                                  const Json& params, std::chrono::steady_clock::duration timeout);

// One `remote.` operation: on the session connection when unlocked (send_with_timeout),
// otherwise on a fresh connection within `timeout` ("Remote helper query timed out").
boost::asio::awaitable<Outcome> remote_query(const std::shared_ptr<Session>& session, const std::string& op,
                                             const Json& params, std::chrono::steady_clock::duration timeout);

}  // namespace ct::mcp
