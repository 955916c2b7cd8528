/*
 * Routes a request by its pre-check answer to one source of the reply and keeps no state between
 * calls. The standing handlers send local requests, and remote ones if a replaced pre-check
 * reports them, to the same refusal.
 */
#include "ct-agent/request_outcome.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_protocol.hpp"

namespace ct::agent {

using base::json::Json;
using base::json::JsonBox;

namespace {

constexpr std::string_view kInvalidAgentRequest = "invalid agent request";

}  // namespace

RequestOutcome unreadable_request_reply(const Json& request) {
    Json reply = identity_reply(current_request_id(request), false);
    reply["error"] = base::json::String(kInvalidAgentRequest);
    return RequestOutcome{JsonBox(std::move(reply)), std::nullopt, std::nullopt};
}

RequestHandlers standing_request_handlers() {
    RequestHandlers handlers;
    handlers.remote_precheck = [](RemoteDialogTable&, const Json&, std::int64_t) -> RemoteCheck {
        return NotRemoteRequest{};
    };
    // The standing pre-check never yields ShowRemoteDialog, but this stays set because calling an
    // empty std::function throws std::bad_function_call.
    handlers.remote_dialog = [](const Json& request, std::uint64_t) { return unreadable_request_reply(request).reply; };
    handlers.local = [](const Json& request, const std::optional<vault::EnclaveMetadata>&) {
        return unreadable_request_reply(request);
    };
    return handlers;
}

RequestOutcome dispatch_agent_request(const RequestHandlers& handlers, const Json& request, const RemoteCheck& check,
                                      std::uint64_t id, const std::optional<vault::EnclaveMetadata>& vault_key) {
    if (const auto* immediate = std::get_if<ImmediateReply>(&check))
        return RequestOutcome{immediate->reply, std::nullopt, std::nullopt};
    if (std::holds_alternative<ShowRemoteDialog>(check))
        return RequestOutcome{handlers.remote_dialog(request, id), std::nullopt, std::nullopt};
    // Only NotRemoteRequest is left here; a new RemoteCheck alternative would also land in the
    // local handler, without a compile error.
    return handlers.local(request, vault_key);
}

}  // namespace ct::agent
