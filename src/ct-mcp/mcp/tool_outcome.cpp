/*
 * Builds tool results and turns the way a tool call ended into the answer that is sent. The text
 * builders make results that come back in as one alternative of the outcome variant, and
 * map_tool_outcome picks the answer by that alternative. Its client_has_tasks flag matches what
 * client_declares_tasks works out from the request or its connection.
 */
#include "ct-mcp/mcp/tool_outcome.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-mcp/mcp/revisions.hpp"

namespace ct::mcp::layer {

namespace {

// The presence of the extension's key is enough; its value is not looked at. Null or a non-object
// at either level counts as not declared.
bool declares_tasks(const Json* capabilities) {
    if (capabilities == nullptr || !capabilities->is_object())
        return false;
    const Json* extensions = ct::base::json::find_member(*capabilities, "extensions");
    return extensions != nullptr && extensions->is_object() &&
           ct::base::json::find_member(*extensions, kTasksExtension) != nullptr;
}

}  // namespace

ToolResult text_result(const std::string& text, bool is_error) {
    return text_result_taking(ct::base::json::text(text), is_error);
}

ToolResult text_result_taking(ct::base::json::String&& text, bool is_error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    // Pushed, not listed: an initialiser list would copy the text (megabytes for a long list).
    Json content = Json::array();
    content.push_back(std::move(item));
    Json result = Json::object();
    result["content"] = std::move(content);
    result["isError"] = is_error;
    return ToolResult{JsonBox(std::move(result))};
}

// Capabilities in the request's own metadata win outright: if they are there but lack the
// extension, the answer is false and the connection's are not consulted.
bool client_declares_tasks(const RequestContext& request) {
    if (request.meta) {
        if (const Json* capabilities = ct::base::json::find_member(**request.meta, kClientCapabilitiesKey))
            return declares_tasks(capabilities);
    }
    if (request.connection && request.connection->peer_info)
        return declares_tasks(ct::base::json::find_member(**request.connection->peer_info, "capabilities"));
    return false;
}

Answer map_tool_outcome(ToolOutcome outcome, bool client_has_tasks) {
    if (auto* result = std::get_if<ToolResult>(&outcome))
        return Answer::result(std::move(result->value));
    if (auto* input = std::get_if<InputRequired>(&outcome))
        return Answer::input_required(std::move(input->value));
    if (auto* task = std::get_if<TaskCreated>(&outcome)) {
        if (client_has_tasks)
            return Answer::result(std::move(task->value));
        Json extensions = Json::object();
        extensions[ct::base::json::String(kTasksExtension)] = Json::object();
        Json required = Json::object();
        required["extensions"] = std::move(extensions);
        Json data = Json::object();
        data["requiredCapabilities"] = std::move(required);
        return Answer::failure(RpcError{-32021, "Missing required client capability", JsonBox(std::move(data))});
    }
    // RpcError is the one alternative left here. A new alternative in ToolOutcome needs its own
    // branch above, or std::get throws.
    return Answer::failure(std::move(std::get<RpcError>(outcome)));
}

}  // namespace ct::mcp::layer
