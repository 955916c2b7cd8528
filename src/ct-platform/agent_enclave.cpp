/*
 * Obtains the vault's hardware key from the owner's agent. A create or derive call builds one JSON
 * request, agent_enclave_exchange reduces the reply to its raw payload or an error, and
 * check_hardware_key_reply turns the payload into a key. The coroutines take the registry by
 * reference, so it has to outlive them; AgentHardwareKey holds it by shared pointer and offers the
 * same two operations to blocking callers.
 */
#include "ct-platform/agent_enclave.hpp"

#include "ct-platform/agent_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hardware_key_request.hpp"
#include "ct-platform/hello_parts.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;

JsonBox build_enclave_request(EnclaveOperation operation, std::string_view reason,
                              const std::optional<vault::EnclaveMetadata>& metadata) {
    Json request = Json::object();
    request["op"] = "enclave";
    request["operation"] = operation == EnclaveOperation::create ? "create" : "derive";
    request["reason"] = text(reason);
    request["cancel"] = text(i18n::pick_text("取消", "Cancel"));
    // Follows `metadata` alone, without checking it against `operation`; callers keep the two in
    // step by passing nullopt with create and a value with derive.
    request["metadata"] = metadata ? enclave_metadata_value(*metadata) : Json(nullptr);
    return JsonBox(std::move(request));
}

asio::awaitable<Result<SecretBuffer>> agent_enclave_exchange(AgentRegistry& registry, std::string user_key,
                                                             JsonBox request) {
    CT_CO_ASSIGN_OR_RETURN(AgentReply reply, co_await agent_request_with_pin(registry, std::move(user_key),
                                                                             std::move(request), kAgentRequestTimeout));
    // The JSON needs no look here: the connection's reply reader attaches a payload only when `ok`
    // is true and the length is valid and not zero.
    if (reply.payload)
        co_return std::move(*reply.payload);
    const Json& object = *reply.reply;
    if (object.is_object()) {
        const auto error = object.find("error");
        if (error != object.end() && error->is_string())
            co_return agent_reply_error(ct::base::json::to_std(error->get_ref<const String&>()));
    }
    // Also the answer to a reply such as {"ok":true}, which reports success but brings no key.
    co_return Error::other("enclave reply carried no payload");
}

asio::awaitable<Result<vault::CreatedHardwareKey>> agent_enclave_create(AgentRegistry& registry, std::string user_key,
                                                                        std::string reason) {
    JsonBox request = build_enclave_request(EnclaveOperation::create, reason, std::nullopt);
    CT_CO_ASSIGN_OR_RETURN(const SecretBuffer payload,
                           co_await agent_enclave_exchange(registry, std::move(user_key), std::move(request)));
    // A new key has no earlier metadata to compare with, hence nullopt; derive passes its own.
    co_return check_hardware_key_reply(payload.span(), std::nullopt);  // the payload is wiped as it goes
}

asio::awaitable<Result<SecretBuffer>> agent_enclave_derive(AgentRegistry& registry, std::string user_key,
                                                           vault::EnclaveMetadata metadata, std::string reason) {
    // Bad metadata ends the call here, before the user's UI lock is taken or the agent is asked.
    // The coroutine holds its own copy, because it needs the metadata again after the exchange has
    // suspended it.
    CT_CO_TRY(vault::validate_key_metadata(metadata));
    JsonBox request = build_enclave_request(EnclaveOperation::derive, reason, metadata);
    CT_CO_ASSIGN_OR_RETURN(const SecretBuffer payload,
                           co_await agent_enclave_exchange(registry, std::move(user_key), std::move(request)));
    CT_CO_ASSIGN_OR_RETURN(auto key, check_hardware_key_reply(payload.span(), metadata));
    // Only the key bytes go back; the caller already has the metadata they were checked against.
    co_return std::move(key.key);
}

AgentHardwareKey::AgentHardwareKey(std::shared_ptr<AgentRegistry> registry, std::string user_key,
                                   asio::any_io_executor runtime)
    : registry_(std::move(registry)), user_key_(std::move(user_key)), runtime_(std::move(runtime)) {}

Result<vault::CreatedHardwareKey> AgentHardwareKey::create(std::string_view reason) {
    // Calling the coroutine function only creates the awaitable; nothing is sent until
    // run_agent_request_blocking starts it on the runtime. The reason is copied into a string that
    // the coroutine owns, so it does not depend on the caller's view.
    return run_agent_request_blocking(runtime_, agent_enclave_create(*registry_, user_key_, std::string(reason)));
}

Result<SecretBuffer> AgentHardwareKey::derive(const vault::EnclaveMetadata& metadata, std::string_view reason) {
    return run_agent_request_blocking(runtime_, agent_enclave_derive(*registry_, user_key_, metadata, std::string(reason)));
}

}  // namespace ct::platform
