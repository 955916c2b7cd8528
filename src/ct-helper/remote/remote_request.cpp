#include "ct-helper/remote/remote_request.hpp"

#include <nlohmann/json.hpp>

#include "ct-remote/presence_update.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-records/pipe.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;

ct::base::Result<RemoteRequest> parse_remote_request(std::string_view line) {
    auto parsed = parse_json_line(line);
    if (!parsed)
        return ct::base::Error::with_code("invalid_json", "invalid_json");
    return read_remote_request(**parsed);
}

ct::base::Result<RemoteRequest> read_remote_request(const Json& value) {
    if (!value.is_object())
        return ct::base::Error::with_code("invalid_json", "invalid_json");
    const auto op = ct::base::json::text_member(value, "op");
    if (!op)
        return ct::base::Error::with_code("invalid_json", "invalid_json");
    RemoteRequest request;
    request.op = std::string(*op);
    request.params = ct::base::json::JsonBox(Json::object());
    if (const auto params = value.find("params"); params != value.end() && !params->is_null()) {
        if (!params->is_object())
            return ct::base::Error::with_code("invalid_json", "invalid_json");
        request.params = ct::base::json::JsonBox(*params);
    }
    return request;
}

Json remote_reply(const ct::base::Result<RemoteRequest>& parsed, const Json* id,
                  const std::optional<remote::RemoteCallerInfo>& caller) {
    if (!parsed || parsed->op != remote::kPresenceUpdateOp)
        return remote_failure("remote_unavailable", "remote_unavailable", id);
    const auto accepted = remote::accept_presence_update(caller, *parsed->params, remote::presence_clock_now());
    if (!accepted) {
        const std::string code = accepted.error().code.value_or("remote_unavailable");
        return remote_failure(code, code, id);
    }
    Json reply = ct::records::to_value(ct::records::RemoteReply::success(Json::object()));
    if (id)
        reply["id"] = *id;
    return reply;
}

asio::awaitable<void> handle_remote_request(const ct::base::Result<RemoteRequest>& parsed,
                                            const std::optional<std::uint64_t>& id,
                                            const std::optional<remote::RemoteCallerInfo>& caller,
                                            SessionWriter& writer) {
    const Json id_value = id ? Json(*id) : Json(nullptr);
    const Json reply = remote_reply(parsed, id ? &id_value : nullptr, caller);
    (void)co_await writer.write_json_line(reply);
}

}  // namespace ct::helper
