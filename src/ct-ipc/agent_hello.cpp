/*
 * Recognises the two kinds of opening line by one shared check of `op` and `protocol`, and builds
 * the reply object.
 */
#include "ct-ipc/agent_hello.hpp"

#include <nlohmann/json.hpp>

namespace ct::ipc {

using ct::base::json::String;

namespace {

// `op` is the text `name` and `protocol` the integer 1.
bool is_first_line(const Json& first_line, std::string_view name) {
    // A missing `op` is an empty optional, which equals no name, so it is refused like a wrong
    // one.
    if (ct::base::json::text_member(first_line, "op") != name)
        return false;
    const auto protocol = first_line.find("protocol");
    if (protocol == first_line.end())
        return false;
    // Both integer forms are tried without conversion; 1.0 and "1" match neither and fall through
    // to false.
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
