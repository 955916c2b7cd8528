/*
 * Turns a remote result into the text printed for a person. print_remote_result visits the variant
 * with TextOf, which carries the two display flags and forwards them with the result to one
 * function per kind. Those functions choose fixed texts with pick_text, pass reported values
 * through sanitize_text and collect rows in Lines, which puts a line feed between rows and none at
 * the end. Nothing is printed here and no state outlasts a call.
 */
#include "ct-cli/remote/output.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-cli/remote/qr.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/protection_render.hpp"

namespace ct::cli {

using base::json::Json;
using i18n::pick_text;

namespace {

// Appends the lines, separated by line feeds.
class Lines {
  public:
    void add(std::string_view line) {
        // The separator goes before each line but the first, so the text ends without a line feed.
        // A flag is used and not text_.empty(), because an empty first line still counts: adding
        // "" and then "a" gives a line feed followed by "a".
        if (!first_)
            text_.push_back('\n');
        text_.append(line);
        first_ = false;
    }
    // Moves the text out, so this is the last call on the object.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    bool first_ = true;
};

// Wraps the text in the escape sequences for red and for reset. Off a terminal the text comes back
// unchanged, so pipes and files receive no escape bytes.
std::string red(std::string_view text, bool terminal) {
    if (!terminal)
        return std::string(text);
    return "\x1b[31m" + std::string(text) + "\x1b[0m";
}

std::string unattended_text() {
    return pick_text("无人值守（含敏感操作）", "Unattended (including sensitive operations)");
}

// Compact JSON with every object's members in byte order; empty when it cannot be written.
std::string compact_json(const Json& value) {
    // Serialising can throw, for instance on a string that is not UTF-8. Catching it here costs
    // one blank column instead of the whole listing.
    try {
        return base::json::to_std(base::json::write_compact(value));
    } catch (const std::exception&) {
        return {};
    }
}

std::string os_name(const records::DeviceOs& os) { return std::string(os.text()); }

// The two unnamed flags give this function the same signature as its siblings, so TextOf can call
// them all alike.
std::string help_text(const HelpResult& r, bool, bool) { return r.text; }

std::string installed_text(const Installed& r, bool, bool) {
    Lines lines;
    lines.add(pick_text("已写出 relay 部署配置：", "Relay deployment configuration written:"));
    lines.add(r.service.string());
    lines.add(r.nginx.string());
    lines.add(pick_text("1. Cloudflare DNS：A/AAAA 指向源站，开启橙色云代理。",
                        "1. Cloudflare DNS: point A/AAAA to the origin and enable the orange cloud proxy."));
    lines.add(pick_text("2. SSL/TLS：选择 Full (strict)，将 Origin CA 证书放入 "
                        "/etc/ssl/corsanth-relay/{origin.pem,origin.key}。",
                        "2. SSL/TLS: select Full (strict) and place Origin CA certificates in "
                        "/etc/ssl/corsanth-relay/{origin.pem,origin.key}."));
    lines.add(pick_text("3. 防火墙：443 只放行 Cloudflare IP 段，8787 不对外。",
                        "3. Firewall: allow port 443 only from Cloudflare IP ranges; keep 8787 private."));
    lines.add(pick_text("由安装器创建专用账户、安装 ct-server 并启动 systemd/nginx。",
                        "Use the installer to create the service account, install ct-server and start systemd/nginx."));
    return lines.take();
}

std::string health_text(const Health& r, bool, bool) {
    return pick_text("relay 正常，版本", "Relay healthy, version") + " " + sanitize_text(r.version);
}

// Both the account ID and the replacement recovery code are part of this text, so whoever handles
// the returned string is holding the code.
std::string recovered_text(const records::AccountRecoverResult& r, bool, bool) {
    Lines lines;
    lines.add(pick_text("账户已恢复：", "Account recovered:") + " " + sanitize_text(r.binding.account_id));
    lines.add(pick_text("请离线保存新的恢复码：", "Save the replacement recovery code offline:") + " " +
              sanitize_text(r.recovery_code.view()));
    lines.add(pick_text("旧设备的 relay 注册已撤销。请重新配对审批设备；此操作不恢复 vault。",
                        "Previous relay device registrations are revoked. Pair approvers again; vault recovery is "
                        "separate."));
    return lines.take();
}

std::string set_url_text(const RelaySetUrlResult& r, bool, bool) {
    Lines lines;
    lines.add(pick_text("relay 地址已设置为", "Relay URL set to") + " " + sanitize_text(r.relay_url));
    lines.add(r.config.string());
    return lines.take();
}

// One type serves three stages of a pairing, told apart by the order of these tests: finished,
// then the URI to pass on, then the safety code.
std::string pair_text(const PairResult& r, bool, bool) {
    // Tested first because a finished pairing can still carry its safety code; testing the code
    // first would show it again instead of the completion.
    if (r.paired)
        return pick_text("配对完成。", "Pairing complete.");
    if (r.uri) {
        Lines lines;
        lines.add(*r.uri);
        // The QR code encodes the same URI as the line above it, so either can be used on the
        // other device.
        lines.add(render_pairing_qr(*r.uri));
        lines.add(pick_text("请用手机扫码，或在另一台设备运行 corsanth pair <此地址>。",
                            "Scan with your phone, or run corsanth pair <this URI> on the other device."));
        return lines.take();
    }
    return pick_text("安全码：", "Safety code:") + " " + r.sas.value_or("");
}

std::string pair_recovery_text(const PairRecoveryResult& r, bool, bool) {
    const std::string code_line = pick_text("请保存账户恢复码（仅显示这一次）：",
                                            "Save this account recovery code (shown only once):") +
                                  " " + sanitize_text(r.recovery_code.view());
    // Without an account ID the code stands alone, and the advice to keep the two together is left
    // out.
    if (!r.account_id)
        return code_line;
    Lines lines;
    lines.add(pick_text("账户 ID：", "Account ID:") + " " + sanitize_text(*r.account_id));
    lines.add(code_line);
    lines.add(pick_text("请把账户 ID 和恢复码一起离线保存。", "Keep the account ID and recovery code together offline."));
    return lines.take();
}

std::string global_grants_text(const PairGlobalGrants& r, bool, bool) {
    const std::string count = std::to_string(r.count);
    // Both language versions are built before one is picked. A count of 3 reads "3 global grants
    // will apply to this device."
    return pick_text("账户内有 " + count + " 张全局授权将对此设备生效。", count + " global grants will apply to this device.");
}

std::string devices_text(const DevicesListResult& r, bool, bool) {
    // One row per device: ID, label, system and state, with TAB between them. An empty list gives
    // an empty text, not a message.
    Lines lines;
    for (const records::DeviceRecord& d : r.devices)
        lines.add(sanitize_text(d.device_id) + "\t" + sanitize_text(d.label) + "\t" + sanitize_text(os_name(d.os)) +
                  "\t" + (is_revoked_device(d) ? pick_text("已吊销", "revoked") : pick_text("已配对", "paired")));
    return lines.take();
}

std::string revoked_text(const DeviceRevoked& r, bool, bool) {
    return pick_text("已吊销设备", "Device revoked:") + " " + sanitize_text(r.device_id);
}

std::string renamed_text(const DeviceRenamed& r, bool, bool) {
    return pick_text("设备已重命名", "Device renamed:") + " " + sanitize_text(r.device_id) + " → " +
           sanitize_text(r.label);
}

std::string approvals_text(const Pending& r, bool, bool) {
    // The message needs both lists to be empty; with recent decisions alone, those rows are shown
    // without it.
    if (r.pending.empty() && r.recent.empty())
        return pick_text("没有待处理审批。", "No pending approvals.");
    Lines lines;
    // Waiting requests come before the history. An entry that reports no state is shown as
    // "waiting", which is not translated.
    for (const PendingEntry& e : r.pending)
        lines.add(sanitize_text(e.approval_id) + "\t" + sanitize_text(e.state.value_or("waiting")) + "\t" +
                  sanitize_text(pending_summary(e)));
    for (const ApprovalHistory& h : r.recent)
        lines.add(sanitize_text(h.approval_id) + "\t" +
                  (h.decision == records::Decision::deny ? pick_text("已拒绝", "denied") : pick_text("已批准", "approved")) +
                  "\t" + sanitize_text(h.summary.value_or("")));
    return lines.take();
}

std::string decision_text(const DecisionResult& r, bool, bool) {
    // Here the test is for allow, so any other decision reads as a denial. The wording says "sent"
    // because it reports the sending of the decision.
    return (r.decision == records::Decision::allow ? pick_text("已发送批准", "Approval sent:")
                                                   : pick_text("已发送拒绝", "Denial sent:")) +
           " " + sanitize_text(r.approval_id);
}

std::string issued_text(const GrantsIssued& r, bool, bool) {
    Lines lines;
    // One issue request can yield several grants, so each gets its own line with its ID and its
    // audience.
    for (const records::Grant& g : r.grants)
        lines.add(pick_text("已签发授权", "Grant issued:") + " " + sanitize_text(g.jti) + " → " + sanitize_text(g.aud));
    return lines.take();
}

std::string grants_text(const GrantListResult& r, bool, bool) {
    Lines lines;
    for (const GrantMetadata& g : r.grants)
        lines.add(sanitize_text(g.jti) + "\t" + sanitize_text(g.aud) + "\t" +
                  (g.exp ? std::to_string(*g.exp) : pick_text("常设", "standing")) + "\t" +
                  sanitize_text(compact_json(g.extra_fields)));
    return lines.take();
}

std::string grant_revoked_text(const GrantRevoked& r, bool, bool) {
    return pick_text("已吊销授权", "Grant revoked:") + " " + sanitize_text(r.jti);
}

std::string remote_text(const RemoteResults& r, bool terminal, bool) {
    Lines lines;
    for (const DeviceDirectiveResult& d : r.results) {
        std::string entry = sanitize_text(d.device_id) + "\t" + sanitize_text(compact_json(d.result.state.value));
        // On a JSON value that is not an object, find returns end(), so such a state simply gets
        // no warning. The type is tested before get<bool>, which throws on anything but a boolean:
        // {"unattended":true} brings the warning, {"unattended":"yes"} does not.
        const auto unattended = d.result.state.value.find("unattended");
        // The warning is joined to the entry, not added as a separate row, so it stays directly
        // under its device.
        if (unattended != d.result.state.value.end() && unattended->is_boolean() && unattended->get<bool>())
            entry += "\n" + red(unattended_text(), terminal);
        lines.add(entry);
    }
    return lines.take();
}

// Header line with the verdict and three totals, then one line per finding, then one per device
// that could not be read, then the closing note, which is printed whatever the verdict. With 12
// matches, no findings and one unavailable device the totals read matched=12, findings=0,
// unavailable=1.
std::string audit_text(const Report& r, bool, bool) {
    Lines lines;
    lines.add(pick_text("远程审计", "Remote audit") + ": " + (r.consistent() ? "consistent" : "differences/incomplete") +
              " · matched=" + std::to_string(r.comparison.matched) +
              " · findings=" + std::to_string(r.comparison.findings.size()) +
              " · unavailable=" + std::to_string(r.unavailable.size()));
    for (const AuditFinding& f : r.comparison.findings) {
        std::string fields;
        // Joins the names with a comma and a space: "aud" and "exp" become "aud, exp".
        for (const std::string& field : f.fields)
            fields += (fields.empty() ? "" : ", ") + sanitize_text(field);
        lines.add(sanitize_text(f.kind) + " " + sanitize_text(f.id) + " " + sanitize_text(f.issuer) + " → " +
                  sanitize_text(f.receiver) + ": " + sanitize_text(f.problem) + " " + fields);
    }
    for (const UnavailableEndpoint& u : r.unavailable)
        lines.add(sanitize_text(u.device_id) + ": " + sanitize_text(u.reason));
    lines.add(pick_text("检查点不提供整套备份的硬件反回滚保证。",
                        "Checkpoints do not provide hardware protection against restoring a complete backup."));
    return lines.take();
}

// Two parts: the local protection state, then the remote state. The first is printed even when the
// second could not be fetched.
std::string status_text(const StatusResult& r, bool terminal, bool summary) {
    Lines lines;
    if (summary) {
        lines.add(platform::render_protection_status(r.protection));
    } else {
        try {
            lines.add(base::json::to_std(r.protection.dump(2, ' ', false)));
        } catch (const std::exception&) {
            // A protection value that cannot be serialised leaves an empty line here, and the
            // remote part below still gets printed.
            lines.add("");
        }
    }
    const std::string relay_label = pick_text("relay：", "Relay:");
    // Returning here is what permits the lines below to dereference r.remote. The reason is left
    // blank when no error was recorded.
    if (!r.remote) {
        lines.add(relay_label + " " + pick_text("未知（远程 helper 未就绪）", "unknown (remote helper unavailable)"));
        lines.add(pick_text("远程状态不可用：", "Remote status unavailable:") + " " +
                  (r.remote_error ? r.remote_error->message : std::string()));
        return lines.take();
    }
    lines.add(relay_label + " " + sanitize_text(r.remote->relay));
    // The device count is optional on its own: the rest of the remote state can be present while
    // this one reads "unknown".
    lines.add(pick_text("已配对设备：", "Paired devices:") + " " +
              (r.paired_devices_n ? std::to_string(*r.paired_devices_n) : pick_text("未知", "unknown")));
    lines.add(pick_text("待处理审批：", "Pending approvals:") + " " + std::to_string(r.remote->pending_n));
    lines.add(pick_text("有效授权：", "Active grants:") + " " + std::to_string(r.remote->grants_n));
    // The unattended state is highlighted like the warning in remote_text; otherwise a plain line
    // says that approval is still required.
    lines.add(r.remote->unattended ? red(unattended_text(), terminal)
                                   : pick_text("敏感操作仍需审批", "Sensitive operations require approval"));
    return lines.take();
}

// std::visit must be able to call this with every alternative of RemoteSuccess, so a new kind of
// result with no matching overload does not compile. The visitor receives nothing but the result,
// which is why the flags are members.
struct TextOf {
    // Has an effect in remote_text and status_text, where it decides about the red colour.
    bool terminal;
    // Has an effect in status_text alone.
    bool summary;
    std::string operator()(const HelpResult& r) const { return help_text(r, terminal, summary); }
    std::string operator()(const Installed& r) const { return installed_text(r, terminal, summary); }
    std::string operator()(const Health& r) const { return health_text(r, terminal, summary); }
    std::string operator()(const records::AccountRecoverResult& r) const { return recovered_text(r, terminal, summary); }
    std::string operator()(const RelaySetUrlResult& r) const { return set_url_text(r, terminal, summary); }
    std::string operator()(const PairResult& r) const { return pair_text(r, terminal, summary); }
    std::string operator()(const PairRecoveryResult& r) const { return pair_recovery_text(r, terminal, summary); }
    std::string operator()(const PairGlobalGrants& r) const { return global_grants_text(r, terminal, summary); }
    std::string operator()(const DevicesListResult& r) const { return devices_text(r, terminal, summary); }
    std::string operator()(const DeviceRevoked& r) const { return revoked_text(r, terminal, summary); }
    std::string operator()(const DeviceRenamed& r) const { return renamed_text(r, terminal, summary); }
    std::string operator()(const Pending& r) const { return approvals_text(r, terminal, summary); }
    std::string operator()(const DecisionResult& r) const { return decision_text(r, terminal, summary); }
    std::string operator()(const GrantsIssued& r) const { return issued_text(r, terminal, summary); }
    std::string operator()(const GrantListResult& r) const { return grants_text(r, terminal, summary); }
    std::string operator()(const GrantRevoked& r) const { return grant_revoked_text(r, terminal, summary); }
    std::string operator()(const RemoteResults& r) const { return remote_text(r, terminal, summary); }
    std::string operator()(const Report& r) const { return audit_text(r, terminal, summary); }
    std::string operator()(const StatusResult& r) const { return status_text(r, terminal, summary); }
};

}  // namespace

std::string print_remote_result(const RemoteSuccess& success, bool terminal, bool summary) {
    // The braces fill TextOf in member order. Both are bool, so swapping the two would compile
    // without a word.
    return std::visit(TextOf{terminal, summary}, success);
}

}  // namespace ct::cli
