#include "ct-mcp/mcp/jsonrpc.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::mcp::layer {

namespace {

Incoming refused_incoming(std::int64_t code, std::string message, Json id = nullptr) {
    Incoming in;
    in.kind = Incoming::Kind::refused;
    in.id = JsonBox(std::move(id));
    in.error = RpcError{code, std::move(message), std::nullopt};
    return in;
}

// Strings and integers are ids; null, fractions, booleans and containers are not.
bool usable_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

Incoming classify_line(std::string_view line) {
    auto parsed = ct::base::json::parse(line);
    if (!parsed)
        return refused_incoming(kParseError, "Parse error");
    Json message = parsed->release();
    if (!message.is_object())
        return refused_incoming(kInvalidRequest, "Invalid Request");

    const Json* id = ct::base::json::find_member(message, "id");
    const Json* method = ct::base::json::find_member(message, "method");
    if (id == nullptr && method == nullptr && (message.contains("result") || message.contains("error")))
        return refused_incoming(kInvalidRequest, "Invalid Request");
    if (id != nullptr && method == nullptr) {
        if (message.contains("result") || message.contains("error")) {
            Incoming in;
            in.kind = Incoming::Kind::response;
            return in;
        }
    }
    if (id != nullptr && !usable_id(*id))
        return refused_incoming(kInvalidRequest, "Invalid Request");
    Json answer_id = id != nullptr ? *id : Json(nullptr);
    const Json* version = ct::base::json::find_member(message, "jsonrpc");
    if (version == nullptr || !version->is_string() || version->get_ref<const ct::base::json::String&>() != "2.0")
        return refused_incoming(kInvalidRequest, "Invalid Request", std::move(answer_id));
    if (method == nullptr || !method->is_string())
        return refused_incoming(kInvalidRequest, "Invalid Request", std::move(answer_id));

    Incoming in;
    in.kind = id != nullptr ? Incoming::Kind::request : Incoming::Kind::notification;
    in.id = JsonBox(answer_id);
    in.method = ct::base::json::to_std(method->get_ref<const ct::base::json::String&>());
    const Json* params = ct::base::json::find_member(message, "params");
    if (params == nullptr || params->is_null()) {
        in.params = JsonBox(Json::object());
    } else if (!params->is_object()) {
        return refused_incoming(kInvalidParams, "Invalid params: params must be an object", std::move(answer_id));
    } else {
        auto found = message.find("params");
        in.params = JsonBox(std::move(*found));
    }
    return in;
}

std::string id_key(const Json& id) {
    // Built in pieces: GCC 12 warns falsely on a literal prepended to a temporary string.
    std::string key(id.is_string() ? "s" : "n");
    key += ct::base::json::to_std(ct::base::json::write_compact(id));
    return key;
}

Json result_message(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

Json error_message(const Json& id, const RpcError& error) {
    Json body = Json::object();
    body["code"] = error.code;
    body["message"] = error.message;
    if (error.data)
        body["data"] = **error.data;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["error"] = std::move(body);
    return message;
}

Json notification_message(std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

}  // namespace ct::mcp::layer
