/*
 * Asks the owner's agent for a confirmation or an authentication and turns its JSON reply into a
 * Result. Each request goes out through agent_request_with_pin, and a reply that carries a raw
 * payload is refused before its JSON is read. An `ok` false reply with an error text passes
 * through reply_failure, which takes its code and wording from agent_reply_error; the enclave
 * exchange uses that same mapping. A failure the agent reports this way therefore reaches the
 * caller as an error, distinct from the owner's no.
 */
#include "ct-platform/agent_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-ipc/owner_answers.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-platform/os/program_log.hpp"

namespace ct::platform {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::base::json::text;

using ct::base::json::find_member;

namespace {

// The `error` of an `ok` false reply, when the reply is one.
std::optional<std::string> reply_error_text(const Json& reply) {
    const Json* ok = find_member(reply, "ok");
    const Json* error = find_member(reply, "error");
    // Both members must have the right type: {"ok":false,"error":"x"} gives "x", while a missing
    // `ok`, `ok` true or a non-string error gives nothing and leaves the caller to read the reply
    // on. The type tests come first because get<bool>() throws on another type.
    if (!ok || !ok->is_boolean() || ok->get<bool>() || !error || !error->is_string())
        return std::nullopt;
    return ct::base::json::to_std(error->get_ref<const String&>());
}

}  // namespace

Error agent_reply_error(std::string_view text) {
    // The whole text must match; a reply with even one extra character falls through to the last
    // line and carries no owner-dialog code.
    if (text == ipc::kOwnerDialogUnavailableReply)
        return Error::with_code(std::string(ipc::kOwnerDialogUnavailableCode),
                                i18n::pick_text("无法显示 Corsanth 的确认窗口（原因见 corsanth-helper 的日志）",
                                                "The owner's Corsanth dialog could not be shown (the corsanth-helper "
                                                "log says why)"));
    if (text == ipc::kOwnerTimedOutReply)
        return Error::with_code(std::string(ipc::kOwnerTimedOutCode),
                                i18n::pick_text("Corsanth Hello 超时", "Corsanth Hello timed out"));
    return Error::other(std::string(text));
}

namespace {

// The error of an `ok` false reply, when the reply is one. A dialog the agent could not show
// is also logged here, naming `what` it was to show: the agent's own line says why.
std::optional<Error> reply_failure(const Json& reply, std::string_view what) {
    const auto text = reply_error_text(reply);
    if (!text)
        return std::nullopt;
    Error failed = agent_reply_error(*text);
    // Recognises the case by the code that agent_reply_error has just set, so a change to that
    // code there must be matched here or the log line disappears. Time-outs and other errors are
    // returned without logging.
    if (failed.code == std::optional<std::string>(std::string(ipc::kOwnerDialogUnavailableCode)))
        os::write_log_line("<4>corsanth: the owner's agent could not show " + std::string(what));
    return failed;
}

}  // namespace

asio::awaitable<ct::base::Result<bool>> agent_confirm(AgentRegistry& registry, std::string user_key,
                                                      std::string message, std::string ok_label) {
    Json request = Json::object();
    request["op"] = "confirm";
    request["message"] = text(message);
    request["ok_label"] = text(ok_label);
    CT_CO_ASSIGN_OR_RETURN(const AgentReply reply,
                           co_await agent_request_with_pin(registry, std::move(user_key), JsonBox(std::move(request)),
                                                           kAgentRequestTimeout));
    if (reply.payload)
        co_return Error::other("unexpected agent reply payload");
    // Tested before `confirmed`, so an error the agent reports is not flattened into a false
    // answer.
    if (auto failed = reply_failure(*reply.reply, "a confirmation"))
        co_return std::move(*failed);
    const Json* confirmed = find_member(*reply.reply, "confirmed");
    // A missing `confirmed`, the string "true" or the number 1 all give a successful false, not an
    // error.
    co_return confirmed && confirmed->is_boolean() && confirmed->get<bool>();
}

std::string agent_authentication_failed_text() {
    return i18n::pick_text("Corsanth Hello 认证未通过（已拒绝、取消或超时）",
                           "Corsanth Hello authentication failed (denied, canceled, or timed out)");
}

asio::awaitable<ct::base::Status> agent_authenticate(AgentRegistry& registry, std::string user_key,
                                                     std::string reason) {
    Json request = Json::object();
    request["op"] = "authenticate";
    request["reason"] = text(reason);
    request["cancel"] = text(i18n::pick_text("取消", "Cancel"));
    JsonBox boxed(std::move(request));
    CT_CO_ASSIGN_OR_RETURN(const AgentReply reply, co_await agent_request_with_pin(registry, std::move(user_key),
                                                                                   std::move(boxed), kAgentRequestTimeout));
    if (reply.payload)
        co_return Error::other("unexpected agent reply payload");
    // Read before the `ok`/`error` pair, so a "denied" reply keeps its denied error even when it
    // also carries an error text.
    const Json* outcome = find_member(*reply.reply, "outcome");
    if (outcome && outcome->is_string()) {
        const auto& value = outcome->get_ref<const String&>();
        if (value == "approved")
            co_return ct::base::ok_status();
        if (value == "denied")
            co_return Error::denied(agent_authentication_failed_text());
    }
    if (auto failed = reply_failure(*reply.reply, "an authentication"))
        co_return std::move(*failed);
    // Reached by an absent or unknown outcome without an error text. The comparisons above are
    // exact, so "Approved" ends here and does not count as approval.
    co_return Error::other("malformed agent reply");
}

}  // namespace ct::platform
