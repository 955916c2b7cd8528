#include "ct-cli/remote/setup.hpp"

#include <nlohmann/json.hpp>

#include "ct-cli/hardware_key_command.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

using base::Error;
using base::json::Json;
using base::json::String;

namespace {

constexpr auto kRemoteSetupUsage = "Usage: corsanth setup-remote <account-id> [--software] [--label <label>]";

// The helper's refusal: its `error` text; an `error` object by its message (its code when
// the message is missing); anything else the generic text.
Error refusal(const Json& header) {
    if (const auto text = base::json::text_member(header, "error"))
        return Error::other(std::string(*text));
    const auto error = header.is_object() ? header.find("error") : header.end();
    if (header.is_object() && error != header.end()) {
        for (const char* member : {"message", "code"}) {
            if (const auto text = base::json::text_member(*error, member))
                return Error::other(std::string(*text));
        }
    }
    return Error::other("Remote setup failed");
}

}  // namespace

base::Status setup_remote(const std::vector<std::string>& rest, Console& console,
                          const platform::PipeConnector& helper) {
    if (rest.empty() || rest.front().starts_with("-"))
        return Error::invalid(kRemoteSetupUsage);
    std::string label = "Corsanth executor";
    bool software = false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == "--label") {
            if (i + 1 == rest.size())
                return Error::invalid("--label requires a value");
            label = rest[++i];
        } else if (rest[i] == "--software") {
            software = true;
        } else {
            return Error::invalid("Unknown remote setup option");
        }
    }
    CT_ASSIGN_OR_RETURN(const base::SecretString passphrase, prompt_new_recovery_passphrase(console));

    // Every text of the request lives in wiped storage (the passphrase among them), and so
    // does the line the request is written as: whatever the outcome, nothing of it remains.
    Json request = Json::object();
    request["account_id"] = rest.front();
    request["label"] = label;
    request["software"] = software;
    request["confirmed"] = true;
    request["recovery_password"] = String(passphrase.view());
    platform::ControlPayload payload;
    auto reply = platform::run_control_request("remote_bootstrap", base::json::JsonBox(std::move(request)), payload,
                                               platform::ControlOptions{platform::kControlRequestLimit, helper});
    payload.wipe();
    if (!reply.ok())
        return std::move(reply).error();
    const Json& header = *reply->header;
    const auto ok = header.is_object() ? header.find("ok") : header.end();
    if (!header.is_object() || ok == header.end() || !ok->is_boolean() || !ok->get<bool>())
        return refusal(header);
    console.out(i18n::pick_text("远程审批已初始化。请通过 corsanth pair 配对审批设备。",
                                "Remote approval initialized. Pair an approval device with corsanth pair.") +
                "\n");
    return {};
}

}  // namespace ct::cli
