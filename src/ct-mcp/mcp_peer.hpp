// The MCP client connection as the session sees it: the one thing the session does with it
// is send notifications. The MCP layer implements it; tests record what is sent.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::mcp {

class ClientPeer {
  public:
    virtual ~ClientPeer() = default;
    // Completes once the notification is handed to the connection's writer; fails once the
    // connection is closed. Callers name their arguments before awaiting.
    virtual boost::asio::awaitable<ct::base::Status> notify(const std::string& method,
                                                            const ct::base::json::Json& params) = 0;
};

}  // namespace ct::mcp
