#include "ct-protocols/http.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-net/url.hpp"

namespace ct::protocols {

namespace {

using ct::base::Error;
using ct::i18n::pick_text;

constexpr std::array<std::string_view, 12> kOAuthErrorCodes = {
    "slow_down",       "server_error",        "invalid_grant",          "invalid_scope",
    "access_denied",   "expired_token",       "invalid_client",         "invalid_request",
    "unauthorized_client", "authorization_pending", "unsupported_grant_type", "temporarily_unavailable",
};

}  // namespace

ct::base::Result<std::string> check_endpoint_url(std::string_view text, std::string_view display_name) {
    const std::string name(display_name);
    const std::string given(text);
    const auto url = ct::net::parse_url(text);
    if (!url)
        return Error::invalid(pick_text(name + " 不是合法 URL：" + given, name + " is not a valid URL: " + given));
    if (url->scheme != "https")
        return Error::invalid(pick_text(name + " 必须使用 https：" + given, name + " must use https: " + given));
    if (!url->username.empty() || !url->password.empty())
        return Error::invalid(
            pick_text(name + " 不能包含用户名或密码", name + " must not contain a username or password"));
    return ct::net::serialize_url(*url);
}

std::string token_error_message(std::string_view label, const ProtocolResponse& response) {
    std::string suffix;
    if (const auto code = ct::base::json::text_member(*response.json, "error"))
        for (std::string_view known : kOAuthErrorCodes)
            if (*code == known)
                suffix = ": " + std::string(known);
    const std::string who(label);
    const std::string status = std::to_string(response.status);
    return pick_text(who + " 返回错误（HTTP " + status + "）" + suffix + "；已隐藏上游诊断内容以保护凭证",
                     who + " returned an error (HTTP " + status + ")" + suffix +
                         "; upstream diagnostics were omitted to protect credentials");
}

const ct::base::json::Json& response_json_object(const ProtocolResponse& response) {
    static const ct::base::json::Json kEmptyObject = ct::base::json::Json::object();
    return response.json->is_object() ? *response.json : kEmptyObject;
}

}  // namespace ct::protocols
