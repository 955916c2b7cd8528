#include "ct-cli/remote/settings.hpp"

#include <nlohmann/json.hpp>

#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/ipc.hpp"

namespace ct::cli {

using base::Error;
using base::json::Json;

namespace {

Error invalid_settings_response() {
    const CliError invalid = invalid_response_error();
    return Error::with_code(invalid.code, invalid.message);
}

// The helper's refusal: its code is a text, or the `code` of an `error` object; the message
// is always ours for that code, never the helper's wording.
Error settings_refusal(const Json& header) {
    std::optional<std::string_view> code = base::json::text_member(header, "error");
    if (!code) {
        const auto error = header.find("error");
        if (error != header.end() && error->is_object())
            code = base::json::text_member(*error, "code");
    }
    if (!code)
        return invalid_settings_response();
    return Error::with_code(std::string(*code), error_message_for_code(*code));
}

}  // namespace

base::Result<ipc::Settings> remote_settings_request(const Json& request, const platform::PipeConnector& helper) {
    platform::ControlPayload payload;
    auto reply = platform::run_control_request("remote_settings", base::json::JsonBox(request), payload,
                                               platform::ControlOptions{platform::kControlRequestLimit, helper});
    payload.wipe();
    if (!reply.ok()) {
        const CliError unreachable = io_error_to_cli_error(reply.error());
        return Error::with_code(unreachable.code, unreachable.message);
    }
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
