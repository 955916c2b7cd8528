#include "ct-protocols/http.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-base/utf.hpp"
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

ct::net::HttpsClient build_protocol_client(const ProtocolEnv& env) {
    ct::net::HttpsClientSettings fixed = env.client;
    fixed.body_limit = kMaxProtocolResponseBytes;
    return ct::net::HttpsClient(std::move(fixed));
}

namespace {

std::string request_failed(const std::string& host) {
    return pick_text("请求 " + host + " 失败", "Request to " + host + " failed");
}

// The answer as the record holds it: the body as text (a lossy copy when it is no UTF-8; the
// buffer that held it is wiped when it goes) and that text read as JSON.
ProtocolResponse to_protocol_response(ct::net::BufferedResponse&& answer) {
    ProtocolResponse out;
    out.status = answer.status;
    const std::string_view bytes = answer.body.view();
    out.text.reserve(bytes.size());
    if (ct::base::is_valid_utf8(bytes))
        out.text.append(bytes);
    else
        ct::base::append_utf8_lossy(out.text, bytes);
    answer.body.wipe();
    if (auto document = ct::base::json::parse(out.text.view()))
        out.json = ct::base::json::JsonBox(document->release());
    return out;
}

}  // namespace

boost::asio::awaitable<ct::base::Result<ProtocolResponse>> send_protocol_request(
    const ProtocolEnv& env, ProtocolMethod method, std::string_view url,
    std::span<const ct::net::HeaderField> extra_headers, std::optional<std::span<const std::uint8_t>> body) {
    CT_CO_ASSIGN_OR_RETURN(const std::string normalised, check_endpoint_url(url, pick_text("请求地址", "Request URL")));
    const auto parsed = ct::net::parse_url(normalised);
    const std::string host = parsed ? parsed->host : std::string();

    const ct::net::HttpsClient client = build_protocol_client(env);
    std::vector<ct::net::HeaderField> headers = {
        {"User-Agent", "corsanth/0.1"}, {"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    ct::net::HttpsRequest request;
    request.method = method == ProtocolMethod::post ? "POST" : "GET";
    request.url = normalised;
    request.headers = headers;
    request.body = body;

    ct::net::FetchOutcome outcome = co_await client.fetch(request);
    if (auto* answer = std::get_if<ct::net::BufferedResponse>(&outcome))
        co_return to_protocol_response(std::move(*answer));
    switch (std::get<ct::net::FetchError>(outcome).kind) {
        case ct::net::FetchFailure::read_failed:
            co_return Error::other(pick_text(host + " 的响应读取失败", "Failed to read the response from " + host));
        case ct::net::FetchFailure::too_large:
            co_return Error::other(pick_text(host + " 的响应过大", "Response from " + host + " is too large"));
        case ct::net::FetchFailure::timed_out:
        case ct::net::FetchFailure::no_response:
        case ct::net::FetchFailure::cancelled:
            break;
    }
    co_return Error::other(request_failed(host));
}

boost::asio::awaitable<ct::base::Result<ProtocolResponse>> post_form(
    const ProtocolEnv& env, std::string_view url, std::span<const ct::net::FormField> fields,
    std::span<const ct::net::HeaderField> extra_headers) {
    const ct::base::SecretString encoded = ct::net::serialize_form(fields);
    std::vector<ct::net::HeaderField> headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
    const std::optional<std::span<const std::uint8_t>> given_body = body;
    co_return co_await send_protocol_request(env, ProtocolMethod::post, url, headers, given_body);
}

const ct::base::json::Json& response_json_object(const ProtocolResponse& response) {
    static const ct::base::json::Json kEmptyObject = ct::base::json::Json::object();
    return response.json->is_object() ? *response.json : kEmptyObject;
}

}  // namespace ct::protocols
