/*
 * Merges the tool groups into one catalogue keyed by name, which then serves both the tool list
 * and the calls. A call looks up its entry, awaits the entry's route and turns one kind of
 * failure, recognised by its code and leading text, into a tool result.
 */
#include "ct-mcp/router.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-mcp/approval.hpp"
#include "ct-mcp/pending_calls.hpp"
#include "ct-mcp/tools/groups.hpp"

namespace ct::mcp {

using ct::base::Error;
using layer::RpcError;

// call_tool recognises this failure by its code and its opening words, so the prefix must stay at
// the front of the message.
RpcError deserialize_failure(const std::string& reader_text) {
    return RpcError{layer::kInvalidParams, std::string(kDeserializeFailure) + " " + reader_text, std::nullopt};
}

ct::base::Result<std::shared_ptr<McpHandler>> build_tool_router(std::shared_ptr<Session> session) {
    auto handler = std::make_shared<McpHandler>();
    handler->session = std::move(session);
    handler->pending = std::make_shared<PendingCallStore>(handler->session ? handler->session->clock() : SessionClock{});
    for (auto* group : {&basic_tools, &http_tools, &mail_tools, &protocol_tools, &approval_tools}) {
        for (ToolEntry& entry : (*group)()) {
            const Json& schema = *entry.input_schema;
            const Json* type = ct::base::json::find_member(schema, "type");
            if (type == nullptr || *type != "object")
                return Error::other("the input schema of " + entry.name + " is not an object schema");
            // Copied out before the entry is moved, so the entry keeps its own name. A name met
            // again in a later group replaces the earlier entry.
            std::string name = entry.name;
            handler->catalogue.insert_or_assign(std::move(name), std::move(entry));
        }
    }
    return handler;
}

// The handler, name and arguments are references, so the caller keeps them alive until the
// coroutine has finished.
boost::asio::awaitable<ToolOutcome> call_tool(const std::shared_ptr<McpHandler>& handler, const std::string& name,
                                              const std::optional<JsonBox>& arguments, ToolCallContext* context) {
    const auto found = handler->catalogue.find(name);
    if (found == handler->catalogue.end())
        co_return RpcError{layer::kInvalidParams, std::string(kToolNotFound), std::nullopt};
    const ToolCall call{name, arguments, handler, context};
    ToolOutcome outcome = co_await found->second.route(call);
    // An argument record that did not read is the client's to correct: a tool result, not a
    // protocol error.
    if (auto* error = std::get_if<RpcError>(&outcome);
        error != nullptr && error->code == layer::kInvalidParams && error->message.starts_with(kDeserializeFailure))
        co_return layer::text_result(error->message, true);
    co_return outcome;
}

Json list_tools(const McpHandler& handler) {
    Json tools = Json::array();
    for (const auto& [name, entry] : handler.catalogue) {
        Json tool = Json::object();
        tool["name"] = name;
        tool["description"] = entry.description;
        tool["inputSchema"] = *entry.input_schema;
        if (entry.annotations)
            tool["annotations"] = **entry.annotations;
        // The schema was copied into `tool`, so the approval changes leave the catalogue's own
        // schema as it was.
        tools.push_back(adjust_approval_schemas(std::move(tool)));
    }
    return tools;
}

}  // namespace ct::mcp
