// JSON-RPC 2.0 as MCP uses it: what one input line is (request, notification, response, or
// something to refuse), and the messages written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"

namespace ct::mcp::layer {

using ct::base::json::Json;
using ct::base::json::JsonBox;

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

struct RpcError {
    std::int64_t code = kInternalError;
    std::string message;
    std::optional<JsonBox> data;
};

struct Incoming {
    enum class Kind {
        request,       // id, method, params
        notification,  // method, params
        response,      // ignored: this server sends no requests
        refused,       // answer with `error` for `id` (null when the id was unusable)
    };
    Kind kind = Kind::refused;
    JsonBox id;          // a string or an integer; null for notifications and unusable ids
    std::string method;
    JsonBox params;      // always an object (empty when the message had none)
    RpcError error;
};

// Reads one line: the parse, the envelope and the shape of `params`.
Incoming classify_line(std::string_view line);

// The id in the form used to find an in-flight request ("s" or "n" and its compact text).
std::string id_key(const Json& id);

Json result_message(const Json& id, Json result);
Json error_message(const Json& id, const RpcError& error);
Json notification_message(std::string_view method, Json params);

}  // namespace ct::mcp::layer
