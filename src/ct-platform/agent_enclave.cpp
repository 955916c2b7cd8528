#include "ct-platform/agent_enclave.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/async_lock.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;

namespace {

String text(std::string_view s) { return String(s.data(), s.size()); }

}  // namespace

JsonBox build_enclave_request(EnclaveOperation operation, std::string_view reason, const JsonBox& metadata) {
    Json request = Json::object();
    request["op"] = "enclave";
    request["operation"] = operation == EnclaveOperation::create ? "create" : "derive";
    request["reason"] = text(reason);
    request["cancel"] = text(i18n::pick_text("取消", "Cancel"));
    request["metadata"] = operation == EnclaveOperation::create ? Json(nullptr) : *metadata;
    return JsonBox(std::move(request));
}

asio::awaitable<Result<ct::base::SecretBuffer>> agent_enclave_exchange(AgentRegistry& registry, std::string user_key,
                                                                   JsonBox request) {
    const auto ui_lock = registry.agent_ui_lock(user_key);
    co_await ui_lock->lock();
    AsyncLockGuard held(*ui_lock);

    auto connection = co_await wait_for_agent(registry, std::move(user_key));
    if (!connection)
        co_return std::move(connection).error();
    auto reply = co_await (*connection)->send(std::move(request), kAgentRequestTimeout);
    if (!reply)
        co_return std::move(reply).error();
    if (reply->payload)
        co_return std::move(*reply->payload);
    const Json& object = *reply->reply;
    if (object.is_object()) {
        const auto error = object.find("error");
        if (error != object.end() && error->is_string())
            co_return Error::other(ct::base::json::to_std(error->get_ref<const String&>()));
    }
    co_return Error::other("enclave reply carried no payload");
}

}  // namespace ct::platform
