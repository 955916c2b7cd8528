// The MCP handler of the worker: what the server tells a client about itself, the methods it
// answers (initialize with the client's record and the revision negotiation, the tool list
// and tool calls, discovery, the empty lists) and the client's cancellations.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-mcp/mcp/connection.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

inline constexpr std::string_view kServerName = "corsanth";
inline constexpr std::string_view kServerVersion = "0.3.0";
// The newest revision a client can agree on with initialize.
inline constexpr std::string_view kNewestInitializeRevision = "2025-11-25";

struct ServerInfo {
    std::string preferred_revision;
    JsonBox capabilities;
    JsonBox implementation;  // {name, version}
    std::string instructions;
};

// Built afresh each time; reads the process language.
ServerInfo build_server_info();

// The revision answered to an initialize that asked for `requested`.
std::string negotiate_revision(std::string_view requested);

class McpServer : public layer::Handler {
  public:
    explicit McpServer(std::shared_ptr<McpHandler> handler) : handler_(std::move(handler)) {}

    boost::asio::awaitable<layer::Answer> handle(const layer::RequestContext& request) override;
    boost::asio::awaitable<void> cancelled(JsonBox params) override;

    const std::shared_ptr<McpHandler>& handler() const { return handler_; }

  private:
    layer::Answer initialize(const layer::RequestContext& request);

    std::shared_ptr<McpHandler> handler_;
};

}  // namespace ct::mcp
