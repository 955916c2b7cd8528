#include "ct-proxy/proxy_checks.hpp"

#include <array>

#include "ct-base/ascii_case.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/allowed_hosts.hpp"

namespace ct::proxy {

namespace {

using ct::base::Error;
using ct::i18n::pick_text;

constexpr std::array<std::string_view, 6> kCheckedMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};
constexpr std::size_t kSummaryChars = 300;

}  // namespace

ct::base::Result<ct::net::Url> check_proxy_url(std::string_view text, const std::vector<std::string>& allowed_hosts) {
    if (text.size() > kMaxUrlBytes)
        return Error::invalid(pick_text("url 必须是字符串", "url must be a string"));
    auto url = ct::net::parse_url(text);
    if (!url)
        return Error::invalid(pick_text("url 不合法", "Invalid url"));
    if (url->scheme != "https")
        return Error::denied(pick_text("代理调用只允许 https", "Proxied calls only allow https"));
    if (!url->username.empty() || !url->password.empty())
        return Error::denied(pick_text("url 不能包含用户名或密码", "url must not contain a username or password"));
    if (url->port)
        return Error::denied(pick_text("代理调用只允许默认端口 443", "Proxied calls only allow the default port 443"));
    if (!host_allowed(url->host, allowed_hosts))
        return Error::denied(
            pick_text("域名 " + url->host + " 不在该凭证允许的范围内（" + ct::base::join_texts(allowed_hosts, "、") +
                          "）；如需新增请用 credential_configure_http",
                      "Host " + url->host + " is not allowed for this credential (" +
                          ct::base::join_texts(allowed_hosts, ", ") + "); use credential_configure_http to add it"));
    return std::move(*url);
}

ct::base::Result<ProxyTarget> check_proxy_method(const ct::vault::CredentialRecord& record,
                                                 const std::optional<std::string>& method, std::string_view url) {
    if (!record.http)
        return Error::invalid(pick_text("该凭证没有配置代理调用，请先用 credential_configure_http 设置允许的域名",
                                        "This credential has no proxy configuration; set the allowed hosts with "
                                        "credential_configure_http first"));
    ProxyTarget target;
    target.method = method ? ct::base::ascii_upper(*method) : std::string("GET");
    bool known = false;
    for (auto m : kCheckedMethods)
        known = known || target.method == m;
    if (!known)
        return Error::invalid(pick_text("不支持的方法", "Unsupported method"));
    CT_ASSIGN_OR_RETURN(target.url, check_proxy_url(url, record.http->allowed_hosts));
    return target;
}

std::optional<std::string> summarize_http_request(const std::optional<std::string>& method, std::string_view text) {
    const auto url = ct::net::parse_url(text);
    if (!url)
        return std::nullopt;
    return ct::base::truncate_chars(
        (method ? ct::base::ascii_upper(*method) : std::string("GET")) + " " + url->host + url->path, kSummaryChars);
}

}  // namespace ct::proxy
