/*
 * Connects the three HTTP operations to the proxy services. `httpRequest` and `httpTest` differ
 * only in where the request comes from and how the response is worded; both go through `proxied`,
 * which builds a call environment from the session's protocol settings. `httpConfigure` makes no
 * proxied call and instead hands the configuration change a set of hooks for asking the owner,
 * running blocking work and noticing abandonment.
 */
#include "ct-core/dispatch_http.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/result.hpp"
#include "ct-core/dispatch_protocols.hpp"
#include "ct-core/http_params.hpp"
#include "ct-core/params.hpp"
#include "ct-proxy/config_change.hpp"
#include "ct-proxy/proxy_call.hpp"
#include "ct-protocols/env.hpp"
#include "ct-protocols/index.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::core {

namespace asio = boost::asio;

namespace {

// Built anew for each call, and fails before any proxy work when the session has no protocol
// settings. The check must precede the dereference of the settings pointer.
base::Result<proxy::ProxyCallEnv> proxy_call_env(const DispatchContext& context) {
    auto protocols = protocol_env(context);
    if (!protocols.ok())
        return std::move(protocols).error();
    proxy::ProxyCallEnv env;
    env.client = proxy::proxy_client_settings((*protocols)->client);
    env.blocking = context.blocking;
    env.access_token = proxy::proxied_access_token_source(context.protocols, env.blocking);
    return env;
}

asio::awaitable<base::Result<proxy::ProxyResponse>> proxied(const DispatchContext& context,
                                                            const proxy::ProxyRequest& request) {
    CT_CO_ASSIGN_OR_RETURN(const auto env, proxy_call_env(context));
    // Awaited here instead of passing the awaitable on, because `env` lives in this coroutine's
    // frame and must outlast the call.
    co_return co_await proxy::run_proxy_call(context.vault, request, env);
}

}  // namespace

asio::awaitable<DispatchResult> run_http_configure(DispatchContext& context, const base::json::Json& params) {
    const proxy::ConfigChangeRequest request = http_configure_request(params);
    // The `abandoned` hook is a plain lambda and cannot await, so the cancellation state is
    // fetched here and copied into it.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    proxy::ConfigChangeHooks hooks;
    hooks.confirm = [&context](std::string message, std::string button) {
        return context.agent.confirm(std::move(message), std::move(button));
    };
    hooks.blocking = context.blocking;
    hooks.abandoned = [&context, state] { return is_abandoned(context, state); };
    auto changed = co_await proxy::confirm_proxy_config_change(context.vault, request, hooks);
    if (!changed.ok()) {
        // Abandonment arrives as an ordinary error with a special code; it is turned into the
        // dispatcher's own abandoned failure, and other errors pass through unchanged.
        if (changed.error().code == proxy::kConfigChangeAbandoned)
            co_return abandoned_failure(std::move(changed).error().message);
        co_return std::move(changed).error();
    }
    co_return base::json::JsonBox(std::move(*changed));
}

asio::awaitable<DispatchResult> run_http_request(DispatchContext& context, const base::json::Json& params) {
    const proxy::ProxyRequest request = http_request_params(params);
    CT_CO_ASSIGN_OR_RETURN(const auto response, co_await proxied(context, request));
    co_return base::json::JsonBox(proxy::proxy_response_to_json(response));
}

asio::awaitable<DispatchResult> run_http_test(DispatchContext& context, const base::json::Json& params) {
    // A missing type or name becomes an empty string, which leaves the refusal to the credential
    // lookup.
    const std::string type = read_str_param(params, "type").value_or("");
    const std::string name = read_str_param(params, "name").value_or("");
    auto found = co_await read_named_credential(context, type, name);
    CT_CO_ASSIGN_OR_RETURN(const auto credential, std::move(found));
    // The request is built from the stored record, so a credential that yields no test request
    // fails here, before any proxied call.
    CT_CO_ASSIGN_OR_RETURN(const auto request, http_test_request(credential.type, credential.name, credential.record));
    CT_CO_ASSIGN_OR_RETURN(const auto response, co_await proxied(context, request));
    co_return base::json::JsonBox(http_test_answer(response));
}

}  // namespace ct::core
