#include "ct-core/http_params.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/sanitize_text.hpp"
#include "ct-core/params.hpp"

namespace ct::core {

namespace {

std::optional<Json> member(const Json& params, std::string_view name) {
    if (const Json* found = base::json::find_member(params, name))
        return *found;
    return std::nullopt;
}

}  // namespace

proxy::ConfigChangeRequest http_configure_request(const Json& params) {
    proxy::ConfigChangeRequest request;
    request.type = read_str_param(params, "type").value_or("");
    request.name = read_str_param(params, "name").value_or("");
    request.purpose = base::sanitize_display_text(read_str_param(params, "purpose"));
    request.remove = read_bool_param(params, "remove");
    request.inject = member(params, "inject");
    request.allowed_hosts = member(params, "allowed_hosts");
    request.test = member(params, "test");
    if (const Json* proxy_only = base::json::find_member(params, "proxy_only"); proxy_only && proxy_only->is_boolean())
        request.proxy_only = proxy_only->get<bool>();
    return request;
}

}  // namespace ct::core
