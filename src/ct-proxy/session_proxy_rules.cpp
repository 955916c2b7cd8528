#include "ct-proxy/session_proxy_rules.hpp"

#include <array>
#include <charconv>

#include "ct-base/ascii_case.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-net/url.hpp"
#include "ct-proxy/proxy_ca.hpp"

namespace ct::proxy {

namespace {

using ct::base::Error;
using ct::base::Result;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ct::base::ascii_lower(a[i]) != ct::base::ascii_lower(b[i]))
            return false;
    return true;
}

bool visible_or_tab(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    return true;
}

bool same_secret(std::span<const std::uint8_t> given, std::string_view token) {
    const std::span<const std::uint8_t> expected(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
    return given.size() == expected.size() && ct::base::crypto::constant_time_equal(given, expected);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool check_proxy_auth(std::span<const std::string_view> values, std::string_view token) {
    if (values.empty())
        return false;
    const std::string_view value = values.front();
    if (!visible_or_tab(value))
        return false;
    constexpr std::string_view kBearer = "Bearer ";
    constexpr std::string_view kBasic = "Basic ";
    if (value.size() > kBearer.size() && value.starts_with(kBearer))
        return same_secret(bytes_of(value.substr(kBearer.size())), token);
    if (value.starts_with(kBasic)) {
        const auto decoded = ct::base::base64_decode_secret(value.substr(kBasic.size()));
        if (!decoded || decoded->size() != token.size() + 1 || (*decoded)[token.size()] != ':')
            return false;
        return same_secret(decoded->span().first(token.size()), token);
    }
    return false;
}

std::optional<TargetAuthority> read_target_authority(std::string_view target) {
    if (target.empty() || target.front() == '/' || target == "*")
        return std::nullopt;
    std::string_view authority = target;
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
        authority = target.substr(scheme_end + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
    }
    if (authority.empty())
        return std::nullopt;
    for (const char c : authority) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '?' || c == '#')
            return std::nullopt;
    }
    TargetAuthority out;
    std::string_view rest;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(authority.substr(0, close + 1));
        rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (out.host.empty())
        return std::nullopt;
    if (!rest.empty()) {
        const std::string_view digits = rest.substr(1);
        if (digits.empty())
            return out;  // "host:" names no port
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
            return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

ConnectDecision decide_connect(bool authenticated, std::string_view method, std::string_view target,
                               const std::set<std::string, std::less<>>& intercepted_hosts) {
    ConnectDecision out;
    if (!authenticated) {
        out.refusal = kProxyAuthRequired;
        return out;
    }
    if (method != "CONNECT") {
        out.refusal = kUseConnect;
        return out;
    }
    const auto authority = read_target_authority(target);
    if (!authority) {
        out.refusal = kInvalidConnectTarget;
        return out;
    }
    std::string host = ct::base::ascii_lower(authority->host);
    if (authority->port != 443 || !is_valid_proxy_host(host)) {
        out.refusal = kConnectNeedsHttpsHost;
        return out;
    }
    out.action = intercepted_hosts.contains(host) ? ConnectAction::intercept : ConnectAction::pass_through;
    out.host = std::move(host);
    return out;
}

bool valid_intercepted_hosts(const std::set<std::string, std::less<>>& hosts) {
    if (hosts.empty() || hosts.size() > kMaxProxyHosts)
        return false;
    for (const auto& host : hosts)
        if (!is_valid_proxy_host(host))
            return false;
    return true;
}

Result<ProxyBindingMap> validate_proxy_bindings(std::vector<ProxyBinding> bindings) {
    static constexpr std::string_view kBadRoute = "Proxy bindings must use a unique host and a loopback helper route";
    ProxyBindingMap map;
    for (auto& binding : bindings) {
        const auto url = ct::net::parse_url(binding.base);
        if (!url)
            return Error::invalid("Invalid helper gateway address");
        const std::string_view token = binding.token.view();
        const bool route_ok = url->scheme == "http" && url->host == "127.0.0.1" && url->port.has_value() &&
                              !url->opaque_path && url->path == "/" && url->username.empty() &&
                              url->password.empty() && !url->query && !url->fragment;
        const bool token_ok = token.size() >= 3 && token.size() <= 100 && token.starts_with("ct_");
        if (!route_ok || !is_valid_proxy_host(binding.host) || !token_ok || map.contains(binding.host))
            return Error::invalid(std::string(kBadRoute));
        std::string host = binding.host;
        map.emplace(std::move(host), std::move(binding));
    }
    if (map.empty())
        return Error::invalid("At least one explicit proxy binding is required");
    return map;
}

std::optional<std::string> tunnel_request_path(std::string_view target, std::string_view connect_host) {
    std::string_view path = target;
    if (const auto authority = read_target_authority(target)) {
        if (authority->host != connect_host || (authority->port && *authority->port != 443))
            return std::nullopt;
        const auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos)
            return std::nullopt;  // an authority-form target names no path
        const auto path_start = target.find_first_of("/?#", scheme_end + 3);
        path = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    } else if (target.find("://") != std::string_view::npos) {
        return std::nullopt;  // an absolute form whose authority cannot be read
    }
    if (path.empty())
        return std::string("/");
    std::string out;
    if (path.front() == '?')
        out += '/';
    out += path;
    return out;
}

bool tunnel_host_matches(std::optional<std::string_view> host_field, std::string_view connect_host) {
    if (!host_field || !visible_or_tab(*host_field))
        return false;
    const std::string_view value = *host_field;
    if (value == connect_host)
        return true;
    return value.size() == connect_host.size() + 4 && value.starts_with(connect_host) && value.ends_with(":443");
}

bool is_removed_request_field(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kRemoved = {
        "host",   "authorization",       "x-api-key",  "api-key",           "x-goog-api-key",
        "cookie", "proxy-authorization", "connection", "transfer-encoding", "content-length"};
    for (const auto removed : kRemoved)
        if (equal_ignoring_ascii_case(name, removed))
            return true;
    return false;
}

bool is_framing_response_field(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kFraming = {
        "transfer-encoding", "connection", "keep-alive", "proxy-connection", "trailer", "upgrade", "te"};
    for (const auto field : kFraming)
        if (equal_ignoring_ascii_case(name, field))
            return true;
    return false;
}

bool valid_gateway_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('#') == std::string_view::npos;
}

std::string gateway_target(std::string_view host, std::string_view path) {
    std::string out;
    out.reserve(1 + host.size() + path.size());
    out += '/';
    out += host;
    out += path;
    return out;
}

}  // namespace ct::proxy
