#include "ct-core/dispatch_http.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/http_params.hpp"
#include "ct-proxy/config_change.hpp"

namespace ct::core {

namespace asio = boost::asio;

asio::awaitable<DispatchResult> run_http_configure(DispatchContext& context, const base::json::Json& params) {
    const proxy::ConfigChangeRequest request = http_configure_request(params);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    proxy::ConfigChangeHooks hooks;
    hooks.confirm = [&context](std::string message, std::string button) {
        return context.agent.confirm(std::move(message), std::move(button));
    };
    if (context.blocking)
        hooks.blocking = [&context](const std::function<void()>& job, bool writes) {
            return context.blocking(job, writes ? BlockingWork::write : BlockingWork::read);
        };
    hooks.abandoned = [&context, state] { return is_abandoned(context, state); };
    auto changed = co_await proxy::confirm_proxy_config_change(context.vault, request, hooks);
    if (!changed.ok()) {
        if (changed.error().code == proxy::kConfigChangeAbandoned)
            co_return abandoned_failure(std::move(changed).error().message);
        co_return std::move(changed).error();
    }
    co_return base::json::JsonBox(std::move(*changed));
}

}  // namespace ct::core
