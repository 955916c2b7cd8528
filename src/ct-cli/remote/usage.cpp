#include "ct-cli/remote/usage.hpp"

#include "ct-i18n/language.hpp"

namespace ct::cli {

namespace {

constexpr std::string_view kOverview =
    "relay install|status|set-url|recover\n"
    "pair --new | pair <ct-pair://...>\n"
    "devices list|revoke <id>|rename <id> <label>\n"
    "approvals [--watch] [--on-approve <cmd>] | approve <id> [--scope ...] | deny <id> [--reason ...]\n"
    "grant ...|list|revoke <jti>|revoke-all\n"
    "remote <device|label|*> mode <per_use|per_credential|per_session|remember:Nh>\n"
    "remote <device|label|*> allow <--credential type/name|--all> [--hosts ...] [--methods ...] [--paths ...] "
    "[--agent ...] [--until duration|RFC3339|--standing]\n"
    "remote <device|label|*> unattended --include-sensitive --until <duration|RFC3339>\n"
    "remote <device|label|*> lock\n"
    "remote <device|label|*> unlock-ttl <hours|duration>\n"
    "remote <device|label|*> class <name> [--credential pattern] [--host pattern] --exp <duration>\n"
    "remote <device|label|*> label <label>\n"
    "remote <device|label|*> notify <prefer-local|always-phone|both>\n"
    "remote <device|label|*> status|pending|grants\n"
    "remote <device|label|*> audit [--since duration|RFC3339] [--limit 1..1000]\n"
    "remote <device|label|*> grant revoke <jti> | revoke-all\n"
    "status [--summary]";

constexpr std::string_view kPair = "pair --new\npair <ct-pair://host/base32-token>\npair --resume";

constexpr std::string_view kRelay =
    "relay install [--listen 127.0.0.1:8787] [--data /var/lib/corsanth-relay-server] --public-url "
    "https://relay.example.com [--root /staging]\n"
    "relay status [--public-url URL]\n"
    "relay set-url <URL>\n"
    "relay recover <account-id> [--public-url URL] [--software] (recovery code from hidden input or stdin)";

constexpr std::string_view kDevices = "devices list\ndevices revoke <id>\ndevices rename <id> <label>";

constexpr std::string_view kApprovals =
    "approvals [--watch] [--on-approve <cmd>]\n"
    "approve <id> [--scope per_use|per_credential|per_session|remember:1h|remember:8h|remember:24h|standing:"
    "credential|standing:device]\n"
    "deny <id> [--reason <text>]";

constexpr std::string_view kApprove = "approve <id> [--scope ...]\napprove <pid> (Linux polkit)";
constexpr std::string_view kDeny = "deny <id> [--reason <text>]";

constexpr std::string_view kGrant =
    "grant --to <device|label|*> --credential type/name [--hosts host,...] [--methods GET,POST] [--paths /path,...] "
    "[--budget calls/1h|24h|7d] --until <duration|RFC3339> [--agent identity]\n"
    "grant list\n"
    "grant revoke <jti>\n"
    "grant revoke-all";

constexpr std::string_view kAudit =
    "audit --remote [--device <device|label>] [--since duration|RFC3339] [--limit 1..200] [--json]";

constexpr std::string_view kStatus = "status [--summary]";

std::string_view body_for(std::string_view word) {
    const std::pair<std::string_view, std::string_view> bodies[] = {
        {"pair", kPair},         {"relay", kRelay},   {"devices", kDevices}, {"approvals", kApprovals},
        {"approve", kApprove},   {"deny", kDeny},     {"grant", kGrant},     {"audit", kAudit},
        {"status", kStatus},     {"protection", kStatus},
    };
    for (const auto& [name, body] : bodies)
        if (word == name)
            return body;
    return kOverview;
}

}  // namespace

std::string usage_text(std::string_view word) {
    std::string text = i18n::pick_text("用法：corsanth <命令> [--json]", "Usage: corsanth <command> [--json]");
    text.append("\n\n");
    text.append(body_for(word));
    text.append("\n\n");
    text.append(i18n::pick_text(
        "设备可使用 id、标签或 *。密钥、签名及认证由 helper 处理。无人值守必须在终端输入执行端标签。",
        "Devices accept an id, label or *. The helper owns keys, signatures and authentication. Unattended mode "
        "requires typing the executor label in a terminal."));
    return text;
}

}  // namespace ct::cli
