// The session proxy's rules, apart from any socket: who may use the proxy, which CONNECT is
// answered how, which helper gateway bindings are acceptable, which requests inside an
// intercepted tunnel may go on to the gateway, and which header fields are dropped on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::proxy {

// The fixed answers of the proxy: the status and the whole body, no header field of their own.
struct TextResponse {
    unsigned status = 0;
    std::string_view body;
};

inline constexpr TextResponse kProxyAuthRequired{407, "Session proxy authentication is required"};
inline constexpr TextResponse kUseConnect{405, "Use HTTPS CONNECT"};
inline constexpr TextResponse kInvalidConnectTarget{400, "Invalid CONNECT target"};
inline constexpr TextResponse kConnectNeedsHttpsHost{400, "CONNECT requires an HTTPS host on port 443"};
inline constexpr TextResponse kCannotAuthorizeLeaf{502, "Cannot authorize proxy TLS certificate"};
inline constexpr TextResponse kTunnelHostMismatch{400, "Request host does not match the CONNECT binding"};
inline constexpr TextResponse kTunnelBodyTooLarge{413, "Approval request body exceeds 1 MiB"};
inline constexpr TextResponse kGatewayRequestFailed{502, "The credential gateway request failed"};

inline constexpr std::size_t kMaxProxyHosts = 100;
inline constexpr std::size_t kMaxTunnelBodyBytes = 1'048'576;

// Whether the first of the request's `proxy-authorization` values (in received order) carries
// the token: "Bearer <token>", or "Basic " and the canonical padded Base64 of "<token>:".
// Compared in constant time once the lengths agree.
bool check_proxy_auth(std::span<const std::string_view> proxy_authorization_values, std::string_view token);

// The host and port of a request target's authority: the whole target in authority form, the
// authority of an absolute-form target; none for an origin-form or asterisk target, or one
// whose authority is empty or has a port that is not a number.
struct TargetAuthority {
    std::string host;  // as written (an IPv6 literal keeps its brackets)
    std::optional<std::uint16_t> port;
};
std::optional<TargetAuthority> read_target_authority(std::string_view target);

enum class ConnectAction { refuse, intercept, pass_through };

struct ConnectDecision {
    ConnectAction action = ConnectAction::refuse;
    TextResponse refusal;  // for refuse
    std::string host;      // lower-cased, for intercept and pass_through
};

// The checks of a request on the proxy's own connection, in order: authentication, the
// method, the target's authority, an HTTPS host on port 443; then interception for a host of
// the intercepted set and a plain tunnel for any other.
ConnectDecision decide_connect(bool authenticated, std::string_view method, std::string_view target,
                               const std::set<std::string, std::less<>>& intercepted_hosts);

// Between 1 and 100 hosts, each a valid proxy host.
bool valid_intercepted_hosts(const std::set<std::string, std::less<>>& hosts);

// One host of one credential's gateway binding.
struct ProxyBinding {
    std::string type;
    std::string name;
    std::string host;
    std::string base;  // the gateway's base URL: http://127.0.0.1:<port>/
    ct::base::SecretString token;
};

using ProxyBindingMap = std::map<std::string, ProxyBinding, std::less<>>;

// Checks every binding in order and keys them by host. Bindings are taken by value so that
// every token is wiped on failure as on success.
ct::base::Result<ProxyBindingMap> validate_proxy_bindings(std::vector<ProxyBinding> bindings);

// The path sent on for a request inside the tunnel of `connect_host`: the target's path and
// query ("/" when empty). None when an absolute-form target names another host or a port
// other than 443.
std::optional<std::string> tunnel_request_path(std::string_view target, std::string_view connect_host);

// Whether the request's `host` field (its first value) names the tunnel's host, alone or with
// ":443", byte for byte.
bool tunnel_host_matches(std::optional<std::string_view> host_field, std::string_view connect_host);

// The request fields never sent to the gateway (compared without regard to ASCII case).
bool is_removed_request_field(std::string_view name);

// Response fields that describe one connection's framing; the proxy's server writes its own.
bool is_framing_response_field(std::string_view name);

// Whether the forward path is acceptable: non-empty, starting with "/", without "#".
bool valid_gateway_path(std::string_view path);

// The gateway target: the base's path without trailing "/", then "/", the host and the path.
// The base's own path is "/" for every accepted binding, so this is "/<host><path>".
std::string gateway_target(std::string_view host, std::string_view path);

}  // namespace ct::proxy
