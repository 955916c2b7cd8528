/*
 * Converts a session's loosely typed JSON parameters into the requests the proxy code takes, and a
 * proxy response into the answer of a test. Reading configure and request parameters reports no
 * errors: a member of the wrong type becomes an empty text, an absent value or is passed on as it
 * is. The test road differs, since its request comes from the stored record and can fail for lack
 * of a test or during template expansion. Sending that request, between building it and forming
 * the answer, is left to the caller.
 */
#include "ct-core/http_params.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/sanitize_text.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/http_config.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

namespace {

// Returns a copy. An optional holding JSON null is distinct from an empty one, so a receiver can
// tell `"test": null` from a missing `test`.
std::optional<Json> member(const Json& params, std::string_view name) {
    if (const Json* found = base::json::find_member(params, name))
        return *found;
    return std::nullopt;
}

// The string members of an object member, as name to value; empty for anything else.
std::map<std::string, base::SecretString> string_members(const Json& params, std::string_view name) {
    std::map<std::string, base::SecretString> out;
    const Json* object = base::json::find_member(params, name);
    if (!object || !object->is_object())
        return out;
    // Members that are not strings are dropped one by one without spoiling the rest: {"A": "x",
    // "B": 5} yields only A.
    for (const auto& [key, value] : object->items())
        if (value.is_string()) {
            const auto& text = value.get_ref<const base::json::String&>();
            out.emplace(base::json::to_std(key), base::SecretString(std::string_view(text.data(), text.size())));
        }
    return out;
}

constexpr std::size_t kExcerptChars = 500;

}  // namespace

proxy::ConfigChangeRequest http_configure_request(const Json& params) {
    proxy::ConfigChangeRequest request;
    request.type = read_str_param(params, "type").value_or("");
    request.name = read_str_param(params, "name").value_or("");
    // Of the texts read here, only the purpose goes through display sanitizing; `type` and `name`
    // keep their exact characters because they identify the credential.
    request.purpose = base::sanitize_display_text(read_str_param(params, "purpose"));
    request.remove = read_bool_param(params, "remove");
    request.inject = member(params, "inject");
    request.allowed_hosts = member(params, "allowed_hosts");
    request.test = member(params, "test");
    // Anything but a boolean leaves the request's own default in place, so the text "true" does
    // not switch this on.
    if (const Json* proxy_only = base::json::find_member(params, "proxy_only"); proxy_only && proxy_only->is_boolean())
        request.proxy_only = proxy_only->get<bool>();
    return request;
}

// `method` and `body` stay optional, which keeps an absent value visible to the receiver, whereas
// an absent `url` turns into an empty text.
proxy::ProxyRequest http_request_params(const Json& params) {
    proxy::ProxyRequest request;
    request.type = read_str_param(params, "type").value_or("");
    request.name = read_str_param(params, "name").value_or("");
    request.method = read_str_param(params, "method");
    request.url = read_str_param(params, "url").value_or("");
    request.headers = string_members(params, "headers");
    request.query = string_members(params, "query");
    request.body = member(params, "body");
    return request;
}

std::string no_test_request_text(const std::string& type, const std::string& name) {
    const std::string reference = "\"" + type + "/" + name + "\"";
    return i18n::pick_text(reference + " 没有验证请求（模板未提供，可用 credential_configure_http 设置 test）",
                           reference +
                               " has no test request (none provided by the template; set test with "
                               "credential_configure_http)");
}

base::Result<proxy::ProxyRequest> http_test_request(const std::string& type, const std::string& name,
                                                    const vault::CredentialRecord& record) {
    if (!record.http || !record.http->test)
        return base::Error::invalid(no_test_request_text(type, name));
    const vault::TestRequest test = *record.http->test;
    // Computed once from the record and shared by all expansions below, so header values, query
    // values and URL draw on the same fields.
    const proxy::TemplateValues values = proxy::template_values(record);
    proxy::ProxyRequest request;
    request.type = type;
    request.name = name;
    request.method = test.method;
    if (test.headers)
        for (const auto& [header, value] : *test.headers) {
            // Only the value is expanded, the header name is used as stored. A failure returns at
            // once and the partly built request is dropped.
            CT_ASSIGN_OR_RETURN(base::SecretString expanded, proxy::expand_template(value, values));
            request.headers.emplace(header, std::move(expanded));
        }
    if (test.query)
        for (const auto& [parameter, value] : *test.query) {
            CT_ASSIGN_OR_RETURN(base::SecretString expanded, proxy::expand_template(value, values));
            request.query.emplace(parameter, std::move(expanded));
        }
    CT_ASSIGN_OR_RETURN(base::SecretString url, proxy::expand_template(test.url, values));
    request.url = std::string(url.view());
    return request;
}

Json http_test_answer(const proxy::ProxyResponse& response) {
    Json out = Json::object();
    std::string excerpt;
    // The length limit applies to text bodies only; any other encoding is replaced by a short size
    // note, so encoded content never reaches the excerpt.
    if (response.body_encoding == "text")
        excerpt = base::truncate_chars(response.body.view(), kExcerptChars);
    else
        excerpt = vault::fill(i18n::pick_text("<{} 字节二进制>", "<{} bytes of binary>"),
                              {std::to_string(response.body.size())});
    out["excerpt"] = base::json::String(excerpt.data(), excerpt.size());
    // One unsigned comparison tests both ends of the range. 204 gives 4 and passes, 300 gives 100
    // and fails, and 199 gives -1, which wraps to 65535 and fails.
    out["ok"] = static_cast<std::uint16_t>(response.status - 200) < 100;
    out["status"] = response.status;
    return out;
}

}  // namespace ct::core
