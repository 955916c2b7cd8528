#include "ct-mcp/mcp/revisions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ct::mcp::layer {

bool is_known_revision(std::string_view revision) {
    return std::find(kKnownRevisions.begin(), kKnownRevisions.end(), revision) != kKnownRevisions.end();
}

bool at_or_after_meta_revision(std::string_view revision) { return revision.compare(kMetaRevision) >= 0; }

const Json* request_meta(const Json& params) {
    const Json* meta = ct::base::json::find_member(params, "_meta");
    return meta != nullptr && meta->is_object() ? meta : nullptr;
}

std::optional<std::string> named_revision(const Json* meta) {
    if (meta == nullptr)
        return std::nullopt;
    auto text = ct::base::json::text_member(*meta, kProtocolVersionKey);
    if (!text)
        return std::nullopt;
    return std::string(*text);
}

RpcError unsupported_revision(std::string_view requested) {
    Json supported = Json::array();
    for (std::string_view revision : kKnownRevisions)
        supported.push_back(std::string(revision));
    Json data = Json::object();
    data["requested"] = std::string(requested);
    data["supported"] = std::move(supported);
    return RpcError{kUnsupportedRevision, "Unsupported protocol version", JsonBox(std::move(data))};
}

std::optional<RpcError> check_required_meta(const Json* meta) {
    std::string failing;
    const auto fail = [&failing](std::string_view key) {
        if (!failing.empty())
            failing += ", ";
        failing += key;
    };
    const Json* version = meta != nullptr ? ct::base::json::find_member(*meta, kProtocolVersionKey) : nullptr;
    if (version == nullptr || !version->is_string())
        fail(kProtocolVersionKey);
    const Json* capabilities = meta != nullptr ? ct::base::json::find_member(*meta, kClientCapabilitiesKey) : nullptr;
    if (capabilities == nullptr || !capabilities->is_object())
        fail(kClientCapabilitiesKey);
    if (failing.empty())
        return std::nullopt;
    return RpcError{kInvalidParams, "request _meta is missing or has malformed required fields: " + failing,
                    std::nullopt};
}

bool is_cacheable_method(std::string_view method) {
    return method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
           method == "resources/templates/list" || method == "server/discover";
}

void add_result_members(Json& result, std::string_view method) {
    if (!result.is_object())
        return;
    result["resultType"] = "complete";
    if (is_cacheable_method(method)) {
        result["ttlMs"] = 0;
        result["cacheScope"] = "private";
    }
}

}  // namespace ct::mcp::layer
