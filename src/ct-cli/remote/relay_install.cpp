#include "ct-cli/remote/relay_install.hpp"

#include <string>
#include <vector>

#include "ct-base/utf.hpp"
#include "ct-cli/remote/relay_config.hpp"

namespace ct::cli {

namespace fs = std::filesystem;

namespace {

// The server's unit as shipped; the listen address, the data folder and the state folder are
// put in by text replacement below.
constexpr std::string_view kUnitTemplate = R"tpl(
[Unit]
Description=Corsanth encrypted remote approval relay
After=network.target

[Service]
Type=simple
User=corsanth-relay-server
Group=corsanth-relay-server
ExecStart=/usr/local/lib/corsanth/ct-server --listen 127.0.0.1:8787 --data /var/lib/corsanth-relay
Restart=always
RestartSec=3
StateDirectory=corsanth-relay
StateDirectoryMode=0700
UMask=0077
NoNewPrivileges=true
ProtectSystem=strict
ProtectHome=true
PrivateTmp=true
PrivateDevices=true
ProtectKernelTunables=true
ProtectKernelModules=true
ProtectControlGroups=true
RestrictSUIDSGID=true
LockPersonality=true
RestrictAddressFamilies=AF_INET AF_UNIX
CapabilityBoundingSet=
AmbientCapabilities=
TimeoutStopSec=15

[Install]
WantedBy=multi-user.target
)tpl";

constexpr std::string_view kSiteTemplate = R"tpl(
# Install in /etc/nginx/conf.d/corsanth-relay.conf and replace relay.example.com.
# The origin firewall must accept HTTPS only from Cloudflare's published IP ranges.
# Refreshed from https://www.cloudflare.com/ips/ on 2026-10-12.
# Use the original TCP peer even if a shared nginx http block enables real_ip_header.
geo $realip_remote_addr $corsanth_relay_cloudflare_origin {
    default 0;
    173.245.48.0/20 1;
    103.21.244.0/22 1;
    103.22.200.0/22 1;
    103.31.4.0/22 1;
    141.101.64.0/18 1;
    108.162.192.0/18 1;
    190.93.240.0/20 1;
    188.114.96.0/20 1;
    197.234.240.0/22 1;
    198.41.128.0/17 1;
    162.158.0.0/15 1;
    104.16.0.0/13 1;
    104.24.0.0/14 1;
    172.64.0.0/13 1;
    131.0.72.0/22 1;
    2400:cb00::/32 1;
    2606:4700::/32 1;
    2803:f800::/32 1;
    2405:b500::/32 1;
    2405:8100::/32 1;
    2a06:98c0::/29 1;
    2c0f:f248::/32 1;
}
server {
    listen 443 ssl http2;
    server_name relay.example.com;
    if ($corsanth_relay_cloudflare_origin = 0) { return 403; }
    ssl_certificate     /etc/ssl/corsanth-relay/origin.pem;
    ssl_certificate_key /etc/ssl/corsanth-relay/origin.key;
    # Optional Authenticated Origin Pulls: enable in Cloudflare and install its CA.
    # ssl_client_certificate /etc/ssl/corsanth-relay/cloudflare-origin-pull-ca.pem;
    # ssl_verify_client on;
    client_max_body_size 1m;
    # Avoid logging bearer tokens, bodies or pairing query parameters.
    access_log off;
    include /etc/nginx/corsanth-push-private.conf;
    location / {
        proxy_pass http://127.0.0.1:8787;
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";
        proxy_set_header Host $host;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header CF-Connecting-IP $http_cf_connecting_ip;
        proxy_read_timeout 90s;
        proxy_send_timeout 90s;
    }
}
)tpl";

constexpr std::string_view kPlaceholderHost = "relay.example.com";
constexpr std::string_view kUnitCommandTail = "--listen 127.0.0.1:8787 --data /var/lib/corsanth-relay";
constexpr std::string_view kUnitStateLine = "StateDirectory=corsanth-relay\n";
constexpr std::string_view kTemplateListen = "127.0.0.1:8787";

// The templates start after the raw literal's first line feed.
std::string template_text(std::string_view raw) { return std::string(raw.substr(1)); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The relay client keeps its own state there; a server sharing it would read and overwrite it.
bool inside_relay_client_state(std::string_view data) {
    const fs::path client = "/var/lib/corsanth-relay";
    const fs::path given = fs::path(data).lexically_normal();
    auto at = given.begin();
    for (const fs::path& part : client) {
        // A trailing "/" leaves an empty last component: still the same folder.
        if (at == given.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

// systemd expands "%" specifiers everywhere and "$" variables in command lines only.
std::string systemd_quoted_text(std::string_view data) {
    std::string out;
    for (char c : data) {
        if (c == '%')
            out += "%%";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

fs::path default_relay_install_root(const fs::path& relay_config) { return relay_config.parent_path() / "relay-install"; }

RemoteOutcome<Installed> write_relay_install(const fs::path& root, std::string_view listen, std::string_view data,
                                             std::string_view public_url) {
    auto url = check_relay_url(public_url);
    if (auto* error = std::get_if<CliError>(&url))
        return std::move(*error);
    if (inside_relay_client_state(data))
        return invalid_argument_error(
            "relay server 数据目录不能与 relay-client 共用；请使用 /var/lib/corsanth-relay-server",
            "The relay server must not share relay-client state; use /var/lib/corsanth-relay-server");
    const fs::path unit_path = root / "etc/systemd/system/corsanth-relay-server.service";
    const fs::path site_path = root / "etc/nginx/conf.d/corsanth-relay.conf";
    if (!base::is_valid_utf8(data))
        return invalid_argument_error("--data 必须为 UTF-8 路径", "--data must be a UTF-8 path");

    const std::string escaped = systemd_quoted_text(data);
    const std::string command_escaped = replace_all(escaped, "$", "$$");
    std::string unit = replace_all(template_text(kUnitTemplate), kUnitCommandTail,
                                   "--listen " + std::string(listen) + " --data \"" + command_escaped + "\"");
    unit = replace_all(std::move(unit), kUnitStateLine,
                       "StateDirectory=corsanth-relay-server\nReadWritePaths=\"" + escaped + "\"\n");
    std::string site = replace_all(template_text(kSiteTemplate), kPlaceholderHost, std::get<RelayUrl>(url).host);
    site = replace_all(std::move(site), kTemplateListen, listen);

    // Deployment files are for the owner to read and copy; nothing secret is in them.
    const ConfigFileAccess access{0644, 0755, std::nullopt};
    if (auto failed = write_config_file(unit_path, unit, access))
        return std::move(*failed);
    if (auto failed = write_config_file(site_path, site, access))
        return std::move(*failed);
    Installed installed{unit_path, site_path, std::string(listen), fs::path(std::string(data)),
                        std::string(public_url), {}};
    for (std::string_view step : kCloudflareSteps)
        installed.cloudflare_steps.emplace_back(step);
    return installed;
}

}  // namespace ct::cli
