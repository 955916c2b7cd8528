#include "ct-helper/live_session.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/result.hpp"
#include "ct-helper/approval_road.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::JsonBox;

LiveSession::LiveSession(std::string session_id, std::shared_ptr<remote::RemoteRuntime> runtime,
                         std::shared_ptr<remote::LiveSessionRegistry> registry, RemoteCallerInfo caller,
                         ipc::ClientContext context)
    : session_id_(std::move(session_id)),
      runtime_(std::move(runtime)),
      registry_(std::move(registry)),
      caller_(caller),
      context_(std::move(context)) {}

asio::awaitable<Result<JsonBox>> LiveSession::approve_forwarded_request(std::string op, JsonBox params) {
    auto engine = remote::remote_engine_handle();
    if (!engine)
        co_return Error::with_code("remote_unavailable", "remote_unavailable");
    ApprovalRoadInput input{std::move(op), std::move(params), context_, caller_, session_id_};
    CT_CO_ASSIGN_OR_RETURN(const auto outcome,
                           co_await run_approval_road(runtime_, std::move(engine), registry_, std::move(input)));
    auto value = ct::records::tool_result_to_value(outcome);
    if (!value)
        co_return Error::with_code("invalid_json", "invalid_json");
    co_return JsonBox(std::move(*value));
}

std::shared_ptr<LiveSession> new_live_session(std::shared_ptr<remote::RemoteRuntime> runtime,
                                              std::shared_ptr<remote::LiveSessionRegistry> registry,
                                              std::string session_id, const RemoteCallerInfo& caller,
                                              ipc::ClientContext context) {
    return std::make_shared<LiveSession>(std::move(session_id), std::move(runtime), std::move(registry), caller,
                                         std::move(context));
}

}  // namespace ct::helper
