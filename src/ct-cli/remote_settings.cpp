#include "ct-cli/remote_settings.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-platform/pipe_client.hpp"

namespace ct::cli {

using base::Error;
using base::json::Json;
using i18n::pick_text;

namespace {

Error invalid_settings_response() {
    return Error::with_code("invalid_response", pick_text("helper 返回的消息格式不正确；请更新 Corsanth",
                                                          "The helper response is invalid; update Corsanth"));
}

// The helper's refusal: a text is the code (and the message); an object carries both.
Error settings_refusal(const Json& header) {
    if (const auto text = base::json::text_member(header, "error"))
        return Error::with_code(std::string(*text), std::string(*text));
    const auto error = header.find("error");
    if (error != header.end()) {
        if (const auto code = base::json::text_member(*error, "code"))
            return Error::with_code(std::string(*code),
                                    std::string(base::json::text_member(*error, "message").value_or(*code)));
    }
    return invalid_settings_response();
}

}  // namespace

base::Result<ipc::Settings> remote_settings_request(const Json& request, const platform::PipeConnector& helper) {
    platform::ControlPayload payload;
    auto reply = platform::run_control_request("remote_settings", base::json::JsonBox(request), payload,
                                               platform::ControlOptions{platform::kControlRequestLimit, helper});
    payload.wipe();
    if (!reply.ok())
        return Error::with_code(platform::is_timed_out(reply.error()) ? "timeout" : "ipc_unavailable",
                                reply.error().message);
    const Json& header = *reply->header;
    if (!header.is_object())
        return invalid_settings_response();
    const auto ok = header.find("ok");
    if (ok == header.end() || !ok->is_boolean() || !ok->get<bool>())
        return settings_refusal(header);
    const auto result = header.find("result");
    if (result == header.end())
        return invalid_settings_response();
    auto settings = ipc::deserialize_settings_value(*result);
    if (!settings.ok())
        return invalid_settings_response();
    return *settings;
}

}  // namespace ct::cli
