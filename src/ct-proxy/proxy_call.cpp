#include "ct-proxy/proxy_call.hpp"

#include <array>
#include <set>
#include <span>
#include <utility>

#include "ct-base/ascii_case.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/result.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-protocols/env.hpp"
#include "ct-protocols/index.hpp"
#include "ct-proxy/proxy_checks.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::SecretString;
using i18n::pick_text;
using vault::fill;
using vault::Kind;

namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 8> kDroppedHeaders = {"te",         "host",           "upgrade",
                                                             "trailer",    "connection",     "content-length",
                                                             "transfer-encoding", "proxy-authorization"};

bool is_token_kind(Kind kind) {
    return kind == Kind::oauth2 || kind == Kind::google_service_account || kind == Kind::github_app || kind == Kind::jwt;
}

void wipe_string(std::string& s) {
    base::secure_wipe(s.data(), s.capacity());
    s.clear();
}

asio::awaitable<Result<ProxyResponse>> proxied_call(const vault::Vault& vault, const vault::FoundCredential& found,
                                                    const ProxyRequest& request, const ProxyCallEnv& env) {
    const vault::CredentialRecord& record = found.record;
    if (!record.http)
        co_return Error::invalid(pick_text(
            "\"" + found.type + "/" + found.name + "\" 没有配置代理调用，请先用 credential_configure_http 设置允许的域名",
            "\"" + found.type + "/" + found.name +
                "\" has no proxy configuration; set the allowed hosts with credential_configure_http first"));
    const std::string method = base::ascii_upper(request.method.value_or("GET"));
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
        co_return Error::invalid(fill(pick_text("不支持的方法 {}", "Unsupported method {}"), {method}));
    CT_CO_ASSIGN_OR_RETURN(net::Url url, check_proxy_url(request.url, record.http->allowed_hosts));

    std::map<std::string, SecretString> caller_headers = request.headers;
    for (const auto& [name, value] : request.query)
        net::append_query_pair(url, name, value.view());

    std::optional<base::json::String> body;
    if (request.body) {
        if (method == "GET" || method == "HEAD")
            co_return Error::invalid(fill(pick_text("{} 请求不能带请求体", "{} requests cannot have a body"), {method}));
        const bool is_text = request.body->is_string();
        body = is_text ? request.body->get_ref<const base::json::String&>() : base::json::write_compact(*request.body);
        if (body->size() > kMaxRequestBodyBytes)
            co_return Error::invalid(pick_text("请求体过大（上限 1MB）", "Request body too large (limit 1MB)"));
        bool has_content_type = false;
        for (const auto& entry : caller_headers)
            has_content_type = has_content_type || base::ascii_lower(entry.first) == "content-type";
        if (!is_text && !has_content_type)
            caller_headers.emplace("Content-Type", "application/json");
    }

    CT_CO_ASSIGN_OR_RETURN(InjectionResult injection,
                           co_await inject_credential(vault, found.type, found.name, record, env.access_token));
    std::vector<SecretString> secrets = stored_secrets(record);
    for (SecretString& secret : injection.secrets)
        secrets.push_back(std::move(secret));
    injection.secrets.clear();
    const std::vector<std::string_view> secret_views = views_of(secrets);
    const RedactionStrings needles = redaction_needles(secret_views);
    secrets.clear();

    std::set<std::string> injected_names;
    for (const auto& entry : injection.headers)
        injected_names.insert(base::ascii_lower(entry.first));
    std::vector<net::HeaderField> headers{{"User-Agent", "corsanth/0.1"}, {"Accept-Encoding", "identity"}};
    for (const auto& [name, value] : caller_headers) {
        const std::string lower = base::ascii_lower(name);
        if (std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), lower) != kDroppedHeaders.end() ||
            injected_names.contains(lower))
            continue;
        if (!valid_header_name(name))
            co_return Error::invalid(
                pick_text("请求头名称 \"" + name + "\" 非法", "Invalid header name \"" + name + "\""));
        headers.emplace_back(name, value.view());
    }
    for (const auto& [name, value] : injection.headers)
        headers.emplace_back(name, value.view());
    append_injected_query(url, injection.query);

    std::string target = net::serialize_url(url);
    if (url.query)
        wipe_string(*url.query);
    const net::HttpsClient client = proxy_http_client(env);
    net::HttpsRequest outgoing;
    outgoing.method = method;
    outgoing.url = target;
    outgoing.headers = headers;
    if (body)
        outgoing.body = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
    net::FetchOutcome outcome = co_await client.fetch(outgoing);
    wipe_string(target);
    if (auto* failure = std::get_if<net::FetchError>(&outcome)) {
        const std::string error = redact_message(failure->description, needles);
        switch (failure->kind) {
            case net::FetchFailure::too_large:
                co_return Error::other(fill(pick_text("{} 的响应过大", "Response from {} is too large"), {url.host}));
            case net::FetchFailure::read_failed:
                co_return Error::other(fill(pick_text("{} 的响应读取失败：{}", "Failed to read the response from {}: {}"),
                                            {url.host, error}));
            default:
                co_return Error::other(
                    fill(pick_text("请求 {} 失败：{}", "Request to {} failed: {}"), {url.host, error}));
        }
    }
    co_return filter_proxy_response(std::move(std::get<net::BufferedResponse>(outcome)), needles);
}

}  // namespace

// The message redacted and read as UTF-8 with U+FFFD for ill-formed sequences.
std::string redact_message(std::string_view message, const RedactionStrings& needles) {
    const base::SecretBuffer redacted = replace_secret_variants(message, needles);
    return base::utf8_lossy(redacted.view());
}

std::vector<std::string_view> views_of(const std::vector<SecretString>& texts) {
    std::vector<std::string_view> out;
    out.reserve(texts.size());
    for (const SecretString& text : texts)
        out.push_back(text.view());
    return out;
}

// The record's stored secret values: every secret field, then the value when it is not empty.
std::vector<SecretString> stored_secrets(const vault::CredentialRecord& record) {
    std::vector<SecretString> out;
    if (record.secrets)
        for (const auto& entry : *record.secrets)
            out.push_back(entry.second);
    if (!record.value.empty())
        out.push_back(record.value);
    return out;
}


net::HttpsClientSettings proxy_client_settings(const net::HttpsClientSettings& helper) {
    net::HttpsClientSettings settings = helper;
    settings.time_limit = kProxyTimeLimit;
    settings.body_limit = kMaxResponseBodyBytes;
    return settings;
}

net::HttpsClient proxy_http_client(const ProxyCallEnv& env) { return net::HttpsClient(env.client); }

Result<SecretString> encode_basic_credentials(const vault::BasicAuth& basic, const TemplateValues& values) {
    CT_ASSIGN_OR_RETURN(SecretString username, expand_template(basic.username, values));
    CT_ASSIGN_OR_RETURN(SecretString password, expand_template(basic.password, values));
    base::SecretBuffer joined;
    joined.reserve(username.size() + 1 + password.size());
    const auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    joined.append(bytes(username.view()));
    joined.push_back(':');
    joined.append(bytes(password.view()));
    std::string encoded = base::base64_encode(joined.span());
    SecretString out(encoded);
    wipe_string(encoded);
    return out;
}

void append_injected_query(net::Url& url, const std::map<std::string, SecretString>& injected) {
    if (injected.empty())
        return;
    std::vector<net::FormPair> pairs = url.query ? net::parse_form(*url.query) : std::vector<net::FormPair>();
    if (url.query)
        wipe_string(*url.query);
    url.query.reset();
    for (const net::FormPair& pair : pairs)
        if (!injected.contains(pair.name))
            net::append_query_pair(url, pair.name, pair.value.view());
    for (const auto& [name, value] : injected)
        net::append_query_pair(url, name, value.view());
}

asio::awaitable<Result<InjectionResult>> inject_credential(const vault::Vault& vault, const std::string& type,
                                                           const std::string& name,
                                                           const vault::CredentialRecord& record,
                                                           const AccessTokenSource& access_token) {
    InjectionResult out;
    const std::optional<vault::InjectRule> rule = record.http ? record.http->inject : std::nullopt;
    TemplateValues values;
    if (is_token_kind(record.kind.value_or(Kind::static_))) {
        // The one place a token engine is asked for a proxied use.
        if (!access_token)
            co_return Error::other(pick_text("代理调用无法取得该凭证的访问令牌", "No access token source for proxied calls"));
        CT_CO_ASSIGN_OR_RETURN(SecretString token, co_await access_token(vault, type, name));
        out.secrets.push_back(token);
        if (!rule) {
            SecretString bearer("Bearer ");
            bearer.append(token.view());
            out.headers.emplace("Authorization", std::move(bearer));
            co_return out;
        }
        values.secret_fields.emplace("access_token", std::move(token));
        values.fields = record.attributes;
    } else {
        if (!rule)
            co_return Error::invalid(pick_text("该凭证没有注入规则", "This credential has no injection rule"));
        values = template_values(record);
        for (const auto& entry : values.secret_fields)
            out.secrets.push_back(entry.second);
        if (!values.value.empty())
            out.secrets.push_back(values.value);
    }
    if (rule->headers)
        for (const auto& [header, value] : *rule->headers) {
            CT_CO_ASSIGN_OR_RETURN(auto expanded, expand_template(value, values));
            out.headers.insert_or_assign(header, std::move(expanded));
        }
    if (rule->query)
        for (const auto& [parameter, value] : *rule->query) {
            CT_CO_ASSIGN_OR_RETURN(auto expanded, expand_template(value, values));
            out.query.insert_or_assign(parameter, std::move(expanded));
        }
    if (rule->basic) {
        CT_CO_ASSIGN_OR_RETURN(auto encoded, encode_basic_credentials(*rule->basic, values));
        SecretString header("Basic ");
        header.append(encoded.view());
        out.headers.insert_or_assign("Authorization", std::move(header));
        out.secrets.push_back(std::move(encoded));
    }
    for (const auto& entry : out.headers)
        out.secrets.push_back(entry.second);
    for (const auto& entry : out.query)
        out.secrets.push_back(entry.second);
    co_return out;
}

asio::awaitable<Result<ProxyResponse>> run_proxy_call(const vault::Vault& vault, const ProxyRequest& request,
                                                      const ProxyCallEnv& env) {
    const auto read = [&] { return vault::get_credential(vault, request.type, request.name); };
    auto read_result = co_await async::run_blocking_step(env.blocking, async::LaneWork::read, read);
    if (!read_result)
        co_return protocols::blocking_step_cancelled();
    CT_CO_ASSIGN_OR_RETURN(const vault::FoundCredential found, std::move(*read_result));
    std::vector<SecretString> secrets = stored_secrets(found.record);
    const std::vector<std::string_view> secret_views = views_of(secrets);
    const RedactionStrings needles = redaction_needles(secret_views);

    auto result = co_await proxied_call(vault, found, request, env);
    if (!result.ok()) {
        base::Error error = std::move(result).error();
        error.message = redact_message(error.message, needles);
        co_return error;
    }
    co_return result;
}

AccessTokenSource proxied_access_token_source(const protocols::ProtocolEnv* env, async::BlockingStep blocking) {
    if (!env)
        return {};
    return [env, blocking = std::move(blocking)](
               const vault::Vault& vault, const std::string& type,
               const std::string& name) -> asio::awaitable<base::Result<base::SecretString>> {
        const protocols::AccessTokenRequest request{.proxied = true};
        auto answer = co_await protocols::get_access_token(*env, vault, type, name, request, blocking);
        if (!answer.ok())
            co_return std::move(answer).error();
        const base::json::Json& json = answer.value().get();
        base::SecretString token;
        if (json.is_object()) {
            auto it = json.find("access_token");
            if (it != json.end() && it->is_string()) {
                const auto& text = it->get_ref<const base::json::Json::string_t&>();
                token = base::SecretString(std::string_view(text.data(), text.size()));
            }
        }
        co_return token;
    };
}

}  // namespace ct::proxy
