#include "ct-helper/remote/remote_request.hpp"

#include <nlohmann/json.hpp>

#include "ct-remote/presence_update.hpp"
#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-records/pipe.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;

namespace {

ct::base::Error not_a_request() { return ct::base::Error::with_code("invalid_remote_op", "invalid_remote_op"); }

}  // namespace

ct::base::Result<RemoteRequest> parse_remote_request(std::string_view line) {
    auto parsed = parse_json_line(line);
    if (!parsed)
        return ct::base::Error::with_code("invalid_json", "invalid_json");
    return read_remote_request(**parsed);
}

ct::base::Result<RemoteRequest> read_remote_request(const Json& value) {
    if (!value.is_object())
        return not_a_request();
    std::optional<ct::records::RemoteOp> op;
    std::optional<Json> params;
    Json extra = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "op") {
            auto read = ct::records::from_value<ct::records::RemoteOp>(it.value());
            if (!read)
                return not_a_request();
            op = *read;
        } else if (it.key() == "params") {
            params = it.value();
        } else {
            extra[it.key()] = it.value();
        }
    }
    if (!op || !params)
        return not_a_request();
    RemoteRequest request;
    request.op = *op;
    request.params = ct::base::json::JsonBox(std::move(*params));
    request.extra = ct::base::json::JsonBox(std::move(extra));
    return request;
}

std::optional<std::uint64_t> request_id_of(const Json& object) {
    const Json* id = ct::base::json::find_member(object, "id");
    if (!id || !id->is_number_integer())
        return std::nullopt;
    if (id->is_number_unsigned())
        return id->get<std::uint64_t>();
    // A value built in code may hold a non-negative integer signed.
    const auto signed_id = id->get<std::int64_t>();
    if (signed_id < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(signed_id);
}

bool wants_notifications(const Json& extra) {
    const Json* wish = ct::base::json::find_member(extra, "notifications");
    return wish && wish->is_boolean() && wish->get<bool>();
}

asio::awaitable<Json> remote_reply(const ct::base::Result<RemoteRequest>& parsed, const Json* id,
                                   const std::optional<remote::RemoteCallerInfo>& caller) {
    if (!parsed) {
        const std::string code = parsed.error().code.value_or("invalid_remote_op");
        co_return remote_failure(code, code, id);
    }
    if (parsed->op != ct::records::RemoteOp::presence_update)
        co_return remote_failure("remote_unavailable", "remote_unavailable", id);
    const std::int64_t now = remote::presence_clock_now();
    const auto accepted = co_await remote::accept_presence_update(caller, *parsed->params, now);
    if (!accepted) {
        const std::string code = accepted.error().code.value_or("remote_unavailable");
        co_return remote_failure(code, code, id);
    }
    Json reply = ct::records::to_value(ct::records::RemoteReply::success(Json::object()));
    if (id)
        reply["id"] = *id;
    co_return reply;
}

asio::awaitable<void> handle_remote_request(const ct::base::Result<RemoteRequest>& parsed,
                                            const std::optional<std::uint64_t>& id,
                                            const std::optional<remote::RemoteCallerInfo>& caller,
                                            SessionWriter& writer) {
    const Json id_value = id ? Json(*id) : Json(nullptr);
    const Json reply = co_await remote_reply(parsed, id ? &id_value : nullptr, caller);
    (void)co_await writer.write_json_line(reply);
}

}  // namespace ct::helper
