#include "ct-helper/remote/remote_session.hpp"

#include <nlohmann/json.hpp>

#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_request.hpp"
#include "ct-helper/socket_io.hpp"
#include "ct-records/pipe.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::json::Json;

Json remote_failure(std::string_view code, std::string_view message, const Json* id) {
    Json out = ct::records::to_value(ct::records::RemoteReply::failure(code, message));
    if (id)
        out["id"] = *id;
    return out;
}

asio::awaitable<std::optional<std::string>> serve_remote_session(LocalSocket socket,
                                                                 std::shared_ptr<remote::RemoteRuntime>,
                                                                 remote::RemoteCallerInfo caller,
                                                                 ct::base::SecretBuffer received) {
    FrameReader reader(socket, std::move(received));
    for (;;) {
        auto frame = co_await reader.read_frame();
        if (!frame || !*frame)
            co_return std::nullopt;
        const auto request = parse_json_line((*frame)->view());
        const Json* id = nullptr;
        if (request && (*request)->is_object())
            if (const auto it = (*request)->find("id"); it != (*request)->end())
                id = &*it;
        const auto parsed = parse_remote_request((*frame)->view());
        const Json reply = co_await remote_reply(parsed, id, caller);
        if (!co_await write_json_line(socket, reply))
            co_return std::nullopt;
    }
}

}  // namespace ct::helper
