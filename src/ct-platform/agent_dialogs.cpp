#include "ct-platform/agent_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;

using ct::base::json::find_member;

asio::awaitable<bool> agent_confirm(AgentRegistry& registry, std::string user_key, std::string message,
                                    std::string ok_label) {
    Json request = Json::object();
    request["op"] = "confirm";
    request["message"] = text(message);
    request["ok_label"] = text(ok_label);
    auto reply = co_await agent_request_with_pin(registry, std::move(user_key), JsonBox(std::move(request)),
                                                kAgentRequestTimeout);
    if (!reply || reply->payload)
        co_return false;
    const Json* confirmed = find_member(*reply->reply, "confirmed");
    co_return confirmed && confirmed->is_boolean() && confirmed->get<bool>();
}

std::string agent_authentication_failed_text() {
    return i18n::pick_text("Corsanth Hello 认证未通过（已拒绝、取消或超时）",
                           "Corsanth Hello authentication failed (denied, canceled, or timed out)");
}

asio::awaitable<ct::base::Status> agent_authenticate(AgentRegistry& registry, std::string user_key,
                                                     std::string reason) {
    Json request = Json::object();
    request["op"] = "authenticate";
    request["reason"] = text(reason);
    request["cancel"] = text(i18n::pick_text("取消", "Cancel"));
    JsonBox boxed(std::move(request));
    CT_CO_ASSIGN_OR_RETURN(const AgentReply reply, co_await agent_request_with_pin(registry, std::move(user_key),
                                                                                   std::move(boxed), kAgentRequestTimeout));
    if (reply.payload)
        co_return Error::other("unexpected agent reply payload");
    const Json* outcome = find_member(*reply.reply, "outcome");
    if (outcome && outcome->is_string()) {
        const auto& value = outcome->get_ref<const String&>();
        if (value == "approved")
            co_return ct::base::ok_status();
        if (value == "denied")
            co_return Error::denied(agent_authentication_failed_text());
    }
    co_return Error::other("malformed agent reply");
}

}  // namespace ct::platform
