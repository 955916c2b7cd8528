/*
 * Turns a ClientContext into a JSON object through two helpers, one for texts and one for numbers,
 * which skip empty optionals so that an unknown fact has no member at all.
 */
#include <nlohmann/json.hpp>

#include "ct-ipc/records.hpp"

namespace ct::ipc {

using ct::base::json::String;

namespace {

void put(Json& out, const char* name, const std::optional<std::string>& value) {
    // Presence is tested, not content: an empty text that is present is still written.
    if (value)
        out[name] = String(value->data(), value->size());
}

void put(Json& out, const char* name, const std::optional<std::uint32_t>& value) {
    if (value)
        out[name] = *value;
}

}  // namespace

Json serialize_client_context(const ClientContext& context) {
    Json out = Json::object();
    put(out, "cwd", context.cwd);
    put(out, "ppid", context.ppid);
    put(out, "client", context.client);
    put(out, "session", context.session);
    put(out, "agent_trust", context.agent_trust);
    put(out, "peer_uid", context.peer_uid);
    put(out, "peer_pid", context.peer_pid);
    return out;
}

}  // namespace ct::ipc
