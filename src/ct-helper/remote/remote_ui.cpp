/*
 * Turns a dialog request into one JSON object, sends it to the owner's agent and reduces the
 * outcome to a reply object or a fixed error code. The two dialog helpers only build parameters
 * and share one send path, so the checks there cover both. A mutex-guarded cell holds the sender
 * that the rest of the process fetches.
 */
#include "ct-helper/remote/remote_ui.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "ct-base/protocol_error.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-remote/approvals/local_confirm.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;

namespace {

Error remote_ui_unavailable() { return Error::with_code("remote_ui_unavailable", "remote_ui_unavailable"); }
Error invalid_remote_response() { return Error::with_code("invalid_remote_response", "invalid_remote_response"); }

using ct::base::json::text;

std::mutex& sender_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<RemoteDialogSender>& sender_cell() {
    static std::shared_ptr<RemoteDialogSender> cell;
    return cell;
}

}  // namespace

RemoteDialogSender::RemoteDialogSender(std::shared_ptr<platform::AgentRegistry> agents, std::string owner_sid)
    : agents_(std::move(agents)), owner_sid_(std::move(owner_sid)) {}

// The coroutine reads the sender's members, so the caller must keep the sender alive until it
// finishes. An `op` already in the parameter is overwritten.
asio::awaitable<Result<JsonBox>> RemoteDialogSender::send(std::string op, JsonBox parameter) const {
    // Indexing by key would throw on an array or a string and quietly turn null into an object, so
    // the type is checked first.
    if (!parameter->is_object())
        co_return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "dialog parameter");
    (*parameter)["op"] = text(op);
    auto reply = co_await platform::agent_request_with_pin(*agents_, owner_sid_, std::move(parameter),
                                                           platform::kAgentRequestTimeout);
    if (!reply)
        co_return remote_ui_unavailable();  // the link's text stays here
    if (reply->payload)
        co_return invalid_remote_response();  // the payload is wiped as the reply goes
    // An agent's refusal also arrives here as a successful Result; callers must read the reply's
    // members to tell.
    co_return std::move(reply->reply);
}

asio::awaitable<Result<JsonBox>> RemoteDialogSender::confirm(std::string message) const {
    Json parameter = Json::object();
    parameter["message"] = text(message);
    parameter["ok_label"] = text(i18n::pick_text("确认", "Confirm"));
    JsonBox boxed(std::move(parameter));
    co_return co_await send("confirm", std::move(boxed));
}

asio::awaitable<Result<JsonBox>> RemoteDialogSender::authenticate(std::string reason) const {
    Json parameter = Json::object();
    parameter["reason"] = text(reason);
    parameter["cancel"] = text(i18n::pick_text("取消", "Cancel"));
    JsonBox boxed(std::move(parameter));
    co_return co_await send("authenticate", std::move(boxed));
}

void install_remote_ui(std::shared_ptr<RemoteDialogSender> sender) {
    std::lock_guard lock(sender_mutex());
    sender_cell() = std::move(sender);
}

// The copy is made under the lock and used after it is released, so a dialog in progress keeps its
// sender even if another is installed meanwhile.
std::shared_ptr<RemoteDialogSender> installed_remote_ui() {
    std::lock_guard lock(sender_mutex());
    return sender_cell();
}

std::string remote_ui_error_code(std::optional<std::string_view> agent_error) {
    return remote::agent_reply_error_code(agent_error);
}

}  // namespace ct::helper
