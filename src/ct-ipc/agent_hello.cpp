#include "ct-ipc/agent_hello.hpp"

#include <nlohmann/json.hpp>

namespace ct::ipc {

using ct::base::json::String;

bool is_agent_hello(const Json& first_line) {
    if (!first_line.is_object())
        return false;
    const auto op = first_line.find("op");
    const auto protocol = first_line.find("protocol");
    if (op == first_line.end() || protocol == first_line.end())
        return false;
    if (!op->is_string() || op->get_ref<const String&>() != "agent-hello")
        return false;
    if (protocol->is_number_unsigned())
        return protocol->get<std::uint64_t>() == 1;
    if (protocol->is_number_integer())
        return protocol->get<std::int64_t>() == 1;
    return false;
}

Json agent_hello_reply(bool ok, std::optional<std::string_view> reason) {
    Json out = Json::object();
    out["ok"] = ok;
    if (reason)
        out["reason"] = String(reason->data(), reason->size());
    return out;
}

}  // namespace ct::ipc
