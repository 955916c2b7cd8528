#include "ct-proxy/gateway_route.hpp"

#include <utility>
#include <variant>

#include "ct-i18n/language.hpp"
#include "ct-net/url.hpp"
#include "ct-proxy/allowed_hosts.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::proxy {

namespace asio = boost::asio;

GatewayError body_too_large_error() {
    return {"body", 413, i18n::pick_text("请求体过大", "Request body too large")};
}

namespace {

bool plain_host(std::string_view host) {
    if (host.empty())
        return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

GatewayError host_error(std::string_view segment, const std::vector<std::string>& allowed) {
    const std::string_view shown = segment.substr(0, segment.find(':'));
    return {"host", 403,
            i18n::pick_text(vault::fill("域名 {} 不在该凭证允许的范围内（{}）", {shown, joined(allowed, "、")}),
                            vault::fill("Host {} is not allowed for this credential ({})", {shown, joined(allowed, ", ")}))};
}

}  // namespace

asio::awaitable<GatewayOutcome> route_gateway_request(RouteInput& in) {
    Gateway& gateway = *in.gateway;
    GatewayRequest& request = *in.request;
    const auto read = [&] { return vault::get_credential(*gateway.vault(), in.entry.type, in.entry.name); };
    auto found = co_await run_blocking_step(gateway.settings().blocking, false, read);
    if (!found)
        co_return revoked_error();
    if (!found->ok())
        co_return GatewayError{"vault", 500, found->error().message};
    vault::FoundCredential credential = std::move(**found);
    if (!credential.record.http)
        co_return GatewayError{"no_proxy", 403,
                               i18n::pick_text("该凭证没有配置代理调用", "This credential has no proxy configuration")};
    const std::vector<std::string>& allowed = credential.record.http->allowed_hosts;
    if (!plain_host(in.host) || !host_allowed(in.host, allowed))
        co_return host_error(in.host, allowed);

    std::string url_text = "https://" + in.host + "/" + in.rest;
    if (in.query)
        url_text += "?" + *in.query;
    std::optional<net::Url> url = net::parse_url(url_text);
    if (!url)
        co_return GatewayError{"url", 400, "Invalid URL"};

    const bool approval_bound = gateway.has_approvals();
    std::string body;
    if (approval_bound || (request.method != "GET" && request.method != "HEAD")) {
        const auto declared = request.body->declared_length();
        if (declared && *declared > kGatewayMaxRequestBytes)
            co_return body_too_large_error();
        BodyRead got = co_await request.body->read(kGatewayMaxRequestBytes);
        if (auto* failed = std::get_if<BodyReadFailure>(&got)) {
            if (*failed == BodyReadFailure::too_large)
                co_return body_too_large_error();
            co_return GatewayError{"body", 400, i18n::pick_text("请求体读取失败", "Failed to read the request body")};
        }
        body = std::move(std::get<std::string>(got));
    }
    if (approval_bound) {
        // Approval-bound requests are never forwarded before the owner has approved them, and
        // the approval road of the gateway is not there yet: fail closed.
        co_return GatewayError{"approval", 502, "Gateway approvals are not available yet"};
    }

    ForwardRequest forward{request.headers, credential.type,  credential.name,   std::move(credential.record),
                           std::move(*url),  request.method,  std::move(body),   in.gateway,
                           std::move(in.permit), in.epoch};
    co_return co_await forward_upstream(forward);
}

}  // namespace ct::proxy
