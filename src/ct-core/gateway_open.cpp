/*
 * Opens the session's local gateway for one credential and answers with a token, the base URL and
 * a URL for each exact allowed host. The grant mode is checked first, then the credential and its
 * proxy configuration, then whether a gateway exists, and only then is it opened. That order
 * decides which message a caller sees when several conditions fail at once.
 */
#include "ct-core/gateway_open.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-core/dispatch_op.hpp"
#include "ct-core/params.hpp"
#include "ct-core/session_grants.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/gateway.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

namespace asio = boost::asio;
using base::json::Json;

asio::awaitable<DispatchResult> run_gateway_open(DispatchContext& context, const Json& params) {
    // Null when the session has no grants, has no gateway source, or the source gives none; the
    // null case is reported further down.
    const std::shared_ptr<proxy::Gateway> gateway =
        context.grants && context.grants->gateway ? context.grants->gateway() : nullptr;
    // Per-use mode is refused before the vault is read, unless the gateway has approvals. With no
    // gateway at all, this mode gets the per-use message, not the later one.
    if (context.grants && context.grants->effective == GrantMode::per_use && (!gateway || !gateway->has_approvals()))
        co_return base::Error::other(
            i18n::pick_text("每次授权模式不支持可复用网关，请使用 credential_http_request",
                            "Reusable gateways are unavailable in per-use mode; use credential_http_request"));

    const std::string type = read_str_param(params, "type").value_or("");
    const std::string name = read_str_param(params, "name").value_or("");
    auto found = co_await read_named_credential(context, type, name);
    if (!found.ok())
        co_return std::move(found).error();
    const vault::FoundCredential& credential = *found;
    // Checked before opening, and also what makes reading `allowed_hosts` below valid.
    if (!credential.record.http) {
        const std::string reference = "\"" + credential.type + "/" + credential.name + "\"";
        co_return base::Error::other(i18n::pick_text(
            reference + " 没有配置代理调用，请先用 credential_configure_http 设置允许的域名",
            reference + " has no proxy configuration; set the allowed hosts with credential_configure_http first"));
    }
    if (!gateway)
        co_return base::Error::other(i18n::pick_text("本会话未启用网关", "The gateway is not available in this session"));

    const std::optional<std::string> purpose = request_purpose(params);
    auto opened = co_await proxy::open_gateway(gateway, credential.type, credential.name, purpose);
    if (!opened.ok()) {
        const std::string& why = opened.error().message;
        co_return base::Error::other(
            i18n::pick_text(vault::fill("网关启动失败：{}", {why}), vault::fill("Failed to start the gateway: {}", {why})));
    }
    const auto& [token, base_url] = *opened;

    Json answer = Json::object();
    Json base_urls = Json::object();
    Json allowed = Json::array();
    for (const std::string& host : credential.record.http->allowed_hosts) {
        allowed.push_back(host);
        // A wildcard names no single host to build a URL from. With `a.example` and `*.example`
        // allowed, both are listed in `allowed_hosts`, but only `a.example` gets an entry, the
        // base URL followed by `/a.example`.
        if (!host.starts_with("*."))
            base_urls[base::json::String(host.data(), host.size())] = base_url + "/" + host;
    }
    answer["allowed_hosts"] = std::move(allowed);
    answer["base"] = base_url;
    answer["base_urls"] = std::move(base_urls);
    answer["name"] = credential.name;
    // The key is present either way, with null for a credential that has no template.
    answer["template"] = credential.record.template_id ? Json(*credential.record.template_id) : Json(nullptr);
    answer["token"] = token;
    answer["type"] = credential.type;
    co_return base::json::JsonBox(std::move(answer));
}

}  // namespace ct::core
