// A tool of the catalogue: its declaration (name, description, input schema, hints) and its
// route, which reads the call's arguments into the tool's record and runs the tool body; and
// the MCP handler object that every tool call shares.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/secret.hpp"
#include "ct-mcp/args.hpp"
#include "ct-mcp/call_slots.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

using layer::ToolOutcome;

inline constexpr std::string_view kDeserializeFailure = "failed to deserialize parameters:";

class PendingCallStore;  // pending_calls.hpp

struct ToolEntry;

// The MCP handler object: the worker's session, the remembered calls and the catalogue.
struct McpHandler {
    std::shared_ptr<Session> session;
    std::shared_ptr<PendingCallStore> pending;
    std::map<std::string, ToolEntry> catalogue;  // by name, so in byte order of names
    // The owner's yes/no dialog (message, confirm label); empty: the graphical one. Tests put
    // a scripted answer here.
    std::function<bool(std::string_view, std::string_view)> confirm;
    // The owner's secret entry (label → typed text or nothing); empty: the graphical one.
    // Tests put a scripted answer here.
    std::function<std::optional<ct::base::SecretString>(std::string_view)> prompt;
};

// What a route gets for one call.
struct ToolCall {
    std::string name;
    std::optional<JsonBox> arguments;  // an object when present
    std::shared_ptr<McpHandler> handler;
    ToolCallContext* context = nullptr;  // the call being served; null for none
};

using ToolRoute = std::function<boost::asio::awaitable<ToolOutcome>(const ToolCall&)>;

struct ToolEntry {
    std::string name;
    std::string description;
    JsonBox input_schema;
    std::optional<JsonBox> annotations;
    ToolRoute route;
};

// "failed to deserialize parameters: " and the reader's text, as the invalid-params error.
layer::RpcError deserialize_failure(const std::string& reader_text);

// A route that reads record R (an absent arguments object reads as empty) and hands it to
// `body(call, record)`; an unreadable record ends the call with deserialize_failure.
template <typename R, typename Body>
boost::asio::awaitable<ToolOutcome> run_route(Body body, const ToolCall& call) {
    const Json* arguments = call.arguments ? &**call.arguments : nullptr;
    auto record = read_args<R>(arguments);
    if (!record)
        co_return deserialize_failure(record.error().message);
    co_return co_await body(call, std::move(*record));
}

template <typename R, typename Body>
ToolRoute route_for(Body body) {
    return [body](const ToolCall& call) { return run_route<R, Body>(body, call); };
}

}  // namespace ct::mcp
