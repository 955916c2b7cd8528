#include "ct-ipc/agent_hello.hpp"

#include <nlohmann/json.hpp>

namespace ct::ipc {

using ct::base::json::String;

namespace {

// `op` is the text `name` and `protocol` the integer 1.
bool is_first_line(const Json& first_line, std::string_view name) {
    if (!first_line.is_object())
        return false;
    const auto op = first_line.find("op");
    const auto protocol = first_line.find("protocol");
    if (op == first_line.end() || protocol == first_line.end())
        return false;
    if (!op->is_string())
        return false;
    const String& text = op->get_ref<const String&>();
    if (std::string_view(text.data(), text.size()) != name)
        return false;
    if (protocol->is_number_unsigned())
        return protocol->get<std::uint64_t>() == 1;
    if (protocol->is_number_integer())
        return protocol->get<std::int64_t>() == 1;
    return false;
}

}  // namespace

bool is_agent_hello(const Json& first_line) { return is_first_line(first_line, "agent-hello"); }

bool is_agent_launch(const Json& first_line) { return is_first_line(first_line, "agent-launch"); }

Json agent_hello_reply(bool ok, std::optional<std::string_view> reason) {
    Json out = Json::object();
    out["ok"] = ok;
    if (reason)
        out["reason"] = String(reason->data(), reason->size());
    return out;
}

}  // namespace ct::ipc
