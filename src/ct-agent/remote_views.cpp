/*
 * Checks the helper's JSON requests and turns them into bilingual views, then writes those views
 * as JSON for the renderer. Request text meant for display passes check_display_text first, and
 * the build stops at the first check that fails, so the order of checks decides which error code
 * is returned. The approval view carries its request along, which lets the decision be checked
 * again later. The builders hold no state; an approval's result depends on the request, the
 * context and the chosen language.
 */
#include "ct-agent/remote_views.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/time.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/owner_dialog.hpp"
#include "ct-vault/text.hpp"

namespace ct::agent {

using base::Error;
using base::Result;
using base::json::find_member;
using base::json::Json;
using i18n::pick_text;
using vault::fill;

namespace {

Error invalid_request() {
    return Error::with_code(std::string(platform::kInvalidRemoteRequest), std::string(platform::kInvalidRemoteRequest));
}
// Kept apart from invalid_request so that a bad list of scopes can be told from a malformed
// request.
Error scope_error() { return Error::with_code(std::string(kInvalidRemoteScope), std::string(kInvalidRemoteScope)); }
Error expired_error() {
    return Error::with_code(std::string(kRemoteRequestExpired), std::string(kRemoteRequestExpired));
}

// Both forms filled, then one picked.
std::string pick_filled(std::string zh, std::string en, std::initializer_list<std::string_view> zh_args,
                        std::initializer_list<std::string_view> en_args) {
    return pick_text(fill(std::move(zh), zh_args), fill(std::move(en), en_args));
}

// Tab (0x09) and line feed (0x0A) are allowed; the other C0 controls, DEL and the C1 controls are
// not. The last two ranges are the bidirectional embeddings, overrides and isolates, which can
// make text appear in another order than it is stored.
bool forbidden_code_point(char32_t c) {
    return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// A member that is a JSON string passing the display screen.
Result<std::string> screened(const Json* object, std::string_view name) {
    // A null object counts as a missing member, so callers can pass the result of find_member on
    // without testing it.
    const auto text = object ? base::json::text_member(*object, name) : std::nullopt;
    if (!text)
        return invalid_request();
    return check_display_text(*text);
}

// A member that is a JSON string.
Result<std::string> plain_text(const Json* object, std::string_view name) {
    // Not screened for display, so the text must not go into a view as it is. Callers discard it
    // or, for the protection kind, map it to a fixed word.
    const auto text = object ? base::json::text_member(*object, name) : std::nullopt;
    if (!text)
        return invalid_request();
    return std::string(*text);
}

std::optional<std::int64_t> as_i64(const Json* value) {
    return value ? base::json::read_signed(*value) : std::nullopt;
}

// A non-negative integer not above `max`.
std::optional<std::uint64_t> as_u64(const Json* value, std::uint64_t max) {
    return value ? base::json::read_unsigned(*value, max) : std::nullopt;
}

// Accepts null so that lookups can be chained: a missing parent gives a missing child instead of a
// crash.
const Json* member(const Json* object, std::string_view name) { return object ? find_member(*object, name) : nullptr; }

// Neither absent nor null.
bool present(const Json* value) { return value && !value->is_null(); }

Json rows_to_json(const std::vector<ViewRow>& rows) {
    Json out = Json::array();
    for (const ViewRow& row : rows)
        out.push_back(Json{{"label", row.label}, {"value", row.value}, {"red", row.red}, {"secondary", row.secondary}});
    return out;
}

std::string protection_text(std::string_view kind) {
    // Only these four words reach the screen. Any other kind becomes "unknown", so unscreened text
    // from the request is never shown.
    if (kind == "tpm2" || kind == "software_key" || kind == "windows_hello" || kind == "secure_enclave")
        return std::string(kind);
    return "unknown";
}

}  // namespace

Result<std::string> check_display_text(std::string_view text) {
    // The limit is in bytes, not characters. UTF-8 is checked here for the whole text, so the loop
    // below can rely on each decoded length to move forward.
    if (text.size() > kDisplayTextLimit || !base::is_valid_utf8(text))
        return invalid_request();
    for (std::size_t pos = 0; pos < text.size();) {
        const base::Utf8Char c = base::decode_utf8_char(text, pos);
        if (forbidden_code_point(c.code_point))
            return invalid_request();
        pos += c.length;
    }
    return std::string(text);
}

Result<RemoteContext> parse_remote_context(const Json* context) {
    // JSON null is treated like an absent context and gives the defaults; another non-object is an
    // error.
    if (context && context->is_null())
        context = nullptr;
    if (context && !context->is_object())
        return invalid_request();
    RemoteContext out;
    const auto now = as_i64(member(context, "now"));
    // Unlike the members below, a `now` that is missing or not an integer is not an error: the
    // system clock takes its place.
    out.now = now ? *now : base::unix_now_secs();
    // The two optional times share one rule: absent or null leaves the slot empty, and anything
    // else must be a signed integer.
    for (auto [name, slot] : {std::pair{"created_at", &out.created_at}, std::pair{"clock_skew_s", &out.clock_skew_s}}) {
        const Json* value = member(context, name);
        if (!present(value))
            continue;
        const auto number = as_i64(value);
        if (!number)
            return invalid_request();
        *slot = *number;
    }
    // For this member and `unattended` an explicit null is not skipped: when present, they must
    // have the right type.
    if (const Json* backlog = member(context, "backlog_count")) {
        const auto count = as_u64(backlog, std::numeric_limits<std::uint64_t>::max());
        if (!count)
            return invalid_request();
        out.backlog_count = *count;
    }
    if (const Json* unattended = member(context, "unattended")) {
        if (!unattended->is_boolean())
            return invalid_request();
        out.unattended = unattended->get<bool>();
    }
    return out;
}

std::optional<std::pair<std::string_view, std::string_view>> scope_option_label(std::string_view option) {
    // Each entry holds the Chinese text first and the English second, the order pick_text expects.
    // The table also serves as the list of accepted options, since build_approval_view refuses one
    // without a label.
    static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>> kLabels[] = {
        {"per_use", {"这一次", "This request"}},
        {"per_credential", {"这个凭据本会话", "This credential for this session"}},
        {"per_session", {"本会话全部", "All credentials for this session"}},
        {"remember:1h", {"记住 1 小时", "Remember for 1 hour"}},
        {"remember:8h", {"记住 8 小时", "Remember for 8 hours"}},
        {"remember:24h", {"记住 24 小时", "Remember for 24 hours"}},
        {"standing:credential", {"这个凭证以后都允许", "Always allow this credential"}},
        {"standing:device", {"这台机器以后都允许", "Always allow this executor"}},
    };
    for (const auto& [name, label] : kLabels)
        if (name == option)
            return label;
    return std::nullopt;
}

Result<ApprovalView> build_approval_view(const Json& request, const RemoteContext& context) {
    // 1. The request's frame.
    if (!request.is_object())
        return invalid_request();
    // These two values steer the branches below, whose final else cases rely on no other kind or
    // tier getting past this point.
    const auto kind = base::json::text_member(request, "kind");
    const auto tier = base::json::text_member(request, "tier");
    if (!kind || (*kind != "use" && *kind != "admin" && *kind != "unlock"))
        return invalid_request();
    if (!tier || (*tier != "T0" && *tier != "T1" && *tier != "T2"))
        return invalid_request();
    // Not shown to the owner, but they must be text. decision_params_from_outcome later copies
    // `approval_id` into the decision.
    for (const char* name : {"approval_id", "digest", "nonce"})
        if (!base::json::text_member(request, name))
            return invalid_request();
    const auto exp = as_i64(find_member(request, "exp"));
    if (!exp)
        return invalid_request();
    // 2. Expiry: a request is still good in its last second.
    if (*exp < context.now)
        return expired_error();
    // 3.
    const auto min_level = base::json::text_member(request, "min_level");
    // Feeds the choice between a quick and a strong approval in step 8.
    if (!min_level || (*min_level != "strong" && *min_level != "quick"))
        return invalid_request();

    // 4. Who asks.
    const Json* requester = find_member(request, "requester");
    const Json* agent = find_member(request, "agent");
    CT_ASSIGN_OR_RETURN(std::string requester_label, screened(requester, "label"));
    // The device id is required but not displayed, so its value is dropped.
    CT_TRY(plain_text(requester, "device_id"));
    CT_ASSIGN_OR_RETURN(std::string requester_os, screened(requester, "os"));
    CT_ASSIGN_OR_RETURN(std::string runtime, screened(agent, "runtime"));
    CT_ASSIGN_OR_RETURN(std::string cwd, screened(agent, "cwd"));
    CT_ASSIGN_OR_RETURN(std::string user, screened(agent, "user"));
    // The process id must fit in 32 unsigned bits; it is checked but not displayed.
    if (!as_u64(member(agent, "pid"), 4294967295u))
        return invalid_request();
    // A missing `protection` object or `kind` is an error, while an unfamiliar kind is accepted
    // and shown as "unknown".
    CT_ASSIGN_OR_RETURN(std::string protection_kind, plain_text(member(requester, "protection"), "kind"));
    const std::string protection = protection_text(protection_kind);

    ApprovalView view;
    // Both language forms are kept because the title, put together in step 9, needs the name in
    // each.
    std::string credential_zh;
    std::string credential_en;
    bool with_operation = false;
    const Json* credential = find_member(request, "credential");
    const Json* operation = find_member(request, "operation");

    // 5. What is asked for.
    if (*kind == "admin" && !present(credential)) {
        // An admin request without a credential concerns the device itself. It must describe an
        // HTTP operation, which step 6 enforces.
        credential_zh = "设备设置";
        credential_en = "device settings";
        with_operation = true;
    } else if (*kind == "unlock") {
        // An unlock names no credential and no operation. Explicit nulls are accepted, since
        // present() treats them as absent.
        if (present(credential) || present(operation))
            return invalid_request();
        credential_zh = "凭证库";
        credential_en = "credential vault";
        view.rows.push_back({pick_text("有效期", "Validity"),
                             pick_text("由执行端的解锁期限设置决定", "Determined by the executor's unlock duration")});
        view.summary = pick_text("开始使用凭证库", "Start using the credential vault");
    } else {
        // Reached by "use", and by "admin" when it names a credential. A "use" without a
        // credential fails on this lookup.
        CT_ASSIGN_OR_RETURN(std::string display, screened(credential, "display"));
        CT_ASSIGN_OR_RETURN(std::string credential_kind, screened(credential, "kind"));
        CT_TRY(plain_text(credential, "ref"));
        const Json* proxy_only = member(credential, "proxy_only");
        // There is no default: the owner is told whether direct use is allowed, so the request has
        // to say it outright.
        if (!proxy_only || !proxy_only->is_boolean())
            return invalid_request();
        const bool proxied = proxy_only->get<bool>();
        view.rows.push_back(
            {pick_text("凭证", "Credential"),
             pick_filled("{} · {} · {}", "{} · {} · {}", {display, credential_kind, proxied ? "仅经代理使用" : "允许直接使用"},
                         {display, credential_kind, proxied ? "Proxy only" : "Direct use allowed"})});
        credential_zh = display;
        credential_en = display;
        // A use without an operation hands over the credential itself, so it gets a fixed summary
        // and skips step 6. An admin request always goes on to step 6.
        if (*kind == "use" && !present(operation)) {
            view.summary = pick_text("直接使用或派生凭证", "Read or derive a credential");
            view.rows.push_back({pick_text("操作", "Operation"), view.summary});
        } else {
            with_operation = true;
        }
    }

    // 6. The HTTP operation.
    if (with_operation) {
        // An absent or null operation fails at this first lookup.
        CT_ASSIGN_OR_RETURN(std::string method, screened(operation, "method"));
        CT_ASSIGN_OR_RETURN(std::string host, screened(operation, "host"));
        CT_ASSIGN_OR_RETURN(std::string path, screened(operation, "path"));
        // The path must be bare: "/v1/items" passes, while "/v1/items?id=3", a fragment or a full
        // URL is refused.
        if (path.find('?') != std::string::npos || path.find('#') != std::string::npos ||
            path.find("://") != std::string::npos)
            return invalid_request();
        const auto body_bytes = as_u64(member(operation, "body_bytes"), std::numeric_limits<std::uint64_t>::max());
        if (!body_bytes)
            return invalid_request();
        // The summary must be present, though it may be blank.
        CT_ASSIGN_OR_RETURN(std::string summary, screened(operation, "summary"));
        const std::string bytes = std::to_string(*body_bytes);
        // Method, host, path and size get their own rows whatever the summary says, so the owner
        // can compare the two.
        view.rows.push_back({pick_text("方法 / 主机", "Method / host"),
                             pick_filled("{}  {}", "{}  {}", {method, host}, {method, host})});
        view.rows.push_back({pick_text("路径 / 大小", "Path / size"),
                             pick_filled("{} · {} B", "{} · {} B", {path, bytes}, {path, bytes})});
        // A blank summary is replaced by one built from the operation. POST, "host", "/a" and 42
        // bytes give "POST host/a · 42 B".
        view.summary = is_blank(summary) ? pick_filled("{} {}{} · {} B", "{} {}{} · {} B", {method, host, path, bytes},
                                                       {method, host, path, bytes})
                                         : summary;
    }

    // 7. The rows every approval shows.
    view.rows.push_back({pick_text("来自", "Source"),
                         pick_filled("{} · {} · {}", "{} · {} · {}", {requester_label, requester_os, protection},
                                     {requester_label, requester_os, protection}),
                         protection == "software_key"});
    // Unknown and software-key protection each add a red row of explanation; the other three kinds
    // appear only in the source row above.
    if (protection == "unknown")
        view.rows.push_back({pick_text("保护状态", "Protection"),
                             pick_text("unknown：无法识别设备保护状态", "unknown: device protection is not recognized"),
                             true});
    else if (protection == "software_key")
        view.rows.push_back({pick_text("保护状态", "Protection"),
                             pick_text("software_key：此设备使用软件密钥", "software_key: this device uses software keys"),
                             true});
    // The user word is an argument rather than part of the pattern, so it differs between the two
    // argument lists.
    view.rows.push_back({pick_text("agent", "Agent"),
                         pick_filled("{} · {} · {} {}", "{} · {} · {} {}", {runtime, cwd, "用户", user},
                                     {runtime, cwd, "User", user})});
    CT_ASSIGN_OR_RETURN(std::string purpose, screened(&request, "purpose"));
    // The last two flags are `red` and `secondary`. This row is the agent's own claim, so it is
    // marked secondary, unlike the facts around it.
    view.rows.push_back({pick_text("agent 自述", "Agent's description"), purpose, false, true});
    // The final else stands for T2, because other tiers were refused in step 1.
    if (*tier == "T0")
        view.rows.push_back({pick_text("风险", "Risk"), pick_text("只读（T0）", "Read only (T0)")});
    else if (*tier == "T1")
        view.rows.push_back({pick_text("风险", "Risk"), pick_text("普通写入（T1）", "Ordinary write (T1)")});
    else
        view.rows.push_back({pick_text("风险", "Risk"),
                             pick_text("敏感（T2）：此类操作不能预授权",
                                       "Sensitive (T2): this operation cannot be preauthorized"),
                             true});
    // Offsets from -60 to 60 seconds are tolerated without a row; 61 or -61 adds a red one.
    if (context.clock_skew_s && (*context.clock_skew_s < -60 || *context.clock_skew_s > 60)) {
        const std::string skew = std::to_string(*context.clock_skew_s);
        view.rows.push_back({pick_text("时钟偏差", "Clock offset"),
                             pick_filled("发送方时钟偏差 {} 秒", "Sender clock offset: {} seconds", {skew}, {skew}), true});
    }
    const auto merged = as_u64(find_member(request, "merged_count"), 4294967295u);
    // The count includes the request itself, so zero makes no sense and is refused, as is a
    // missing count. One is accepted and adds no row.
    if (!merged || *merged == 0)
        return invalid_request();
    if (*merged > 1) {
        const std::string count = std::to_string(*merged);
        view.rows.push_back({pick_text("合并请求", "Merged requests"),
                             pick_filled("合并了 {} 条请求", "{} requests merged", {count}, {count})});
    }
    if (context.backlog_count > 0) {
        std::string value;
        if (context.created_at) {
            std::int64_t age = 0;
            // If the subtraction overflows, a negative creation time means the real age is huge
            // and positive, so it becomes the maximum. Otherwise the age is hugely negative and
            // becomes the minimum.
            if (__builtin_sub_overflow(context.now, *context.created_at, &age))
                age = *context.created_at < 0 ? std::numeric_limits<std::int64_t>::max()
                                              : std::numeric_limits<std::int64_t>::min();
            // Whole minutes, rounded down: 179 seconds give 2 and 180 give 3. A creation time
            // later than `now` shows 0 instead of a negative age.
            const std::string minutes = std::to_string(age < 0 ? 0 : age / 60);
            value = pick_filled("积压请求，发起于 {} 分钟前；其余待批见 corsanth approvals",
                                "Backlog request, started {} minutes ago; see corsanth approvals for the remaining requests",
                                {minutes}, {minutes});
        } else {
            value = pick_text("积压请求；其余待批见 corsanth approvals",
                              "Backlog request; see corsanth approvals for remaining requests");
        }
        view.rows.push_back({pick_text("积压", "Backlog"), value});
    }
    if (context.unattended)
        view.rows.push_back({pick_text("无人值守", "Unattended"),
                             pick_text("无人值守（含敏感操作）", "Unattended (includes sensitive operations)"), true});

    // 8. The scope choices.
    const Json* options = find_member(request, "scope_options");
    // At least one scope must be offered, as the view needs a preselected choice.
    if (!options || !options->is_array() || options->empty())
        return scope_error();
    const auto requested = base::json::text_member(request, "requested_scope");
    if (!requested)
        return invalid_request();
    // Stays empty until the requested scope turns up in the list, so a request for a scope it does
    // not offer can be refused after the loop.
    std::optional<std::size_t> selected;
    for (const Json& option : *options) {
        if (!option.is_string())
            return scope_error();
        const std::string value = base::json::to_std(option.get_ref<const base::json::String&>());
        // Values must be unique because the decision later looks up the chosen scope by its value.
        for (const ScopeChoice& earlier : view.scopes)
            if (earlier.value == value)
                return scope_error();
        // Sensitive requests can be allowed once and no further: a T2 request offering
        // "remember:1h" beside "per_use" is refused as a whole, not trimmed.
        if (*tier == "T2" && value != "per_use")
            return scope_error();
        const auto label = scope_option_label(value);
        if (!label)
            return scope_error();
        const bool standing = value.starts_with("standing:");
        // Quick needs four things together: a use, a tier below T2, a scope that is not standing,
        // and a quick `min_level`. A T1 use with quick offers "remember:1h" as quick but
        // "standing:device" as strong; admin and unlock are strong throughout.
        const bool strong = !(*kind == "use" && *tier != "T2" && !standing && *min_level == "quick");
        const std::string m(kVerificationName);
        // The verification name appears on the button exactly when the choice is strong, since
        // standing choices are strong too.
        std::string allow = standing ? pick_filled("一直允许（{}）", "Always allow ({})", {m}, {m})
                            : strong ? pick_filled("允许（{}）", "Allow ({})", {m}, {m})
                                     : pick_text("允许", "Allow");
        // Taken before the push, so the current size is the index this choice is about to get.
        if (value == *requested)
            selected = view.scopes.size();
        view.scopes.push_back({value, pick_text(label->first, label->second), std::move(allow), strong});
    }
    if (!selected)
        return scope_error();
    view.selected = *selected;

    // 9. The title.
    if (*kind == "unlock")
        view.title = pick_filled("{} 上的 {} 请求使用凭证库", "{} on {} requests access to the credential vault",
                                 {requester_label, runtime}, {runtime, requester_label});
    else
        view.title = pick_filled("{} 上的 {} 请求使用 {}", "{} on {} requests use of {}",
                                 {requester_label, runtime, credential_zh}, {runtime, requester_label, credential_en});
    // Added after both kinds of title have been built, so the warning leads either one. The same
    // flag also turns the title red.
    if (context.unattended) {
        const std::string unattended = pick_text("无人值守（含敏感操作）", "Unattended (includes sensitive operations)");
        view.title = fill("{} · {}", {unattended, view.title});
    }
    view.title_red = context.unattended;

    // 10.
    view.scope_label = pick_text("范围", "Scope");
    view.deny_label = pick_text("拒绝", "Deny");
    view.reason_placeholder = pick_text("拒绝原因（可选，一句话）", "Reason for denial (optional, one sentence)");
    // The request stays with the view so that decision_params_from_outcome can rebuild and recheck
    // it after the owner answers.
    view.request = request;
    return view;
}

Result<PairingView> build_pairing_view(const Json* peer, std::string_view code) {
    // Six bytes, each an ASCII digit. The code stays text throughout, so "012345" keeps its
    // leading zero; full-width digits fail because they take more bytes.
    if (code.size() != 6)
        return invalid_request();
    for (char c : code)
        if (c < '0' || c > '9')
            return invalid_request();
    CT_ASSIGN_OR_RETURN(std::string label, screened(peer, "label"));
    CT_ASSIGN_OR_RETURN(std::string os, screened(peer, "os"));
    CT_ASSIGN_OR_RETURN(std::string key_kind, screened(peer, "key_kind"));
    const Json* caps = member(peer, "caps");
    // The list must be there but may be empty, which leaves the value of the capabilities row
    // empty.
    if (!caps || !caps->is_array())
        return invalid_request();
    std::string joined;
    for (const Json& cap : *caps) {
        if (!cap.is_string())
            return invalid_request();
        // Each capability is screened and limited on its own; the joined text can be longer than
        // the limit for one text.
        CT_ASSIGN_OR_RETURN(std::string text, check_display_text(cap.get_ref<const base::json::String&>()));
        // Comparing addresses finds the first element, which works because the loop variable is a
        // reference into the array. The entries "use" and "admin" become "use, admin".
        if (&cap != &caps->front())
            joined += ", ";
        joined += text;
    }
    PairingView view;
    view.title = pick_filled("确认与 {} 配对", "Confirm pairing with {}", {label}, {label});
    // The code to compare is the summary, where the owner checks it against the other device.
    view.summary = std::string(code);
    // The row turns red for the key kind "software", a different word from the "software_key" used
    // in approvals.
    view.rows.push_back({pick_text("对方设备", "Peer device"),
                         pick_filled("{} · {} · {}", "{} · {} · {}", {label, os, key_kind}, {label, os, key_kind}),
                         key_kind == "software"});
    view.rows.push_back({pick_text("能力", "Capabilities"), joined});
    view.rows.push_back({pick_text("核对", "Compare"),
                         pick_text("确认两台设备显示的 6 位数完全相同", "Confirm that both devices show exactly the same six digits")});
    const std::string m(kVerificationName);
    view.allow_label = pick_filled("确认配对（{}）", "Confirm pairing ({})", {m}, {m});
    view.deny_label = pick_text("取消", "Cancel");
    return view;
}

namespace {

Result<std::string> confirmation_label(std::string_view label) {
    // Text is screened before the blank test. The label is returned untrimmed, so the owner has to
    // type any surrounding spaces as well.
    CT_ASSIGN_OR_RETURN(std::string text, check_display_text(label));
    // With a blank label there would be nothing visible to type, and the confirmation would mean
    // nothing.
    if (is_blank(text))
        return invalid_request();
    return text;
}

}  // namespace

Result<LabelConfirmView> build_revoke_view(std::string_view label) {
    CT_ASSIGN_OR_RETURN(std::string text, confirmation_label(label));
    LabelConfirmView view;
    view.title = pick_text("吊销设备", "Revoke device");
    view.summary = pick_filled("吊销后此设备将不能审批或执行远程请求。输入执行端标签 {} 确认。",
                               "The revoked device can no longer approve or execute remote requests. Type the executor "
                               "label {} to confirm.",
                               {text}, {text});
    view.allow_label = pick_text("确认吊销", "Confirm revocation");
    view.deny_label = pick_text("取消", "Cancel");
    // Moved last, because the summary above still reads `text`. handle_remote_dialog compares the
    // owner's typing with this member.
    view.label = std::move(text);
    return view;
}

Result<LabelConfirmView> build_unattended_view(std::string_view label, bool standing) {
    CT_ASSIGN_OR_RETURN(std::string text, confirmation_label(label));
    LabelConfirmView view;
    view.title = pick_text("无人值守（含敏感操作）", "Unattended (includes sensitive operations)");
    // `standing` changes the explanation only. The title, the buttons and the label to type are
    // the same in both cases.
    view.summary = standing ? pick_filled("此授权直到吊销才到期。再次输入执行端标签 {} 确认。",
                                          "This authorization remains until revoked. Type the executor label {} again "
                                          "to confirm.",
                                          {text}, {text})
                            : pick_filled("敏感操作也将自动放行。输入执行端标签 {} 确认。",
                                          "Sensitive operations will also be allowed automatically. Type the executor "
                                          "label {} to confirm.",
                                          {text}, {text});
    view.allow_label = pick_text("确认", "Confirm");
    view.deny_label = pick_text("取消", "Cancel");
    view.label = std::move(text);
    return view;
}

GlobalGrantView build_global_grant_view() {
    const std::string m(kVerificationName);
    // Aggregate initialisation follows the order of the fields: title, summary, allow label, deny
    // label. They are all strings, so a changed order in the struct would compile and swap the
    // texts. Nothing here comes from a request, so no error is possible.
    return GlobalGrantView{
        pick_text("所有机器以后都允许", "Always allow every executor"),
        pick_text("此授权包括账户内全部执行端，以及以后新配对的执行端。敏感操作仍需逐次审批。",
                  "This authorization includes every executor in the account, including executors paired in the "
                  "future. Sensitive operations still require individual approval."),
        pick_filled("继续（{}）", "Continue ({})", {m}, {m}),
        pick_text("取消", "Cancel"),
    };
}

Json approval_view_to_json(const ApprovalView& view) {
    // The order of the scopes must be kept, because the renderer answers with an index that
    // approval_outcome_from_result applies to view.scopes.
    Json scopes = Json::array();
    for (const ScopeChoice& scope : view.scopes)
        scopes.push_back(Json{{"value", scope.value}, {"label", scope.label}, {"allow_label", scope.allow_label}});
    // The request itself and each choice's `strong` flag are not sent; the renderer sees the
    // strength only through the wording of `allow_label`. `selected` is written as a signed
    // integer, the type in which the answer is also read.
    return Json{{"kind", "approval"},
                {"title", view.title},
                {"summary", view.summary},
                {"rows", rows_to_json(view.rows)},
                {"scopes", std::move(scopes)},
                {"selected", static_cast<std::int64_t>(view.selected)},
                {"scope_label", view.scope_label},
                {"deny_label", view.deny_label},
                {"reason_placeholder", view.reason_placeholder},
                {"title_red", view.title_red}};
}

Json pairing_view_to_json(const PairingView& view) {
    // Carries no title_red member, unlike approvals and label confirmations; a warning in a
    // pairing view sits in its rows.
    return Json{{"kind", "pairing"},         {"title", view.title},
                {"summary", view.summary},   {"rows", rows_to_json(view.rows)},
                {"allow_label", view.allow_label}, {"deny_label", view.deny_label}};
}

Json label_confirm_view_to_json(const LabelConfirmView& view) {
    // The title is always red here, for revocation and unattended use alike. `label` is sent
    // along, but the decision on a match is made in handle_remote_dialog, not taken from the
    // renderer.
    return Json{{"kind", "confirmation"},        {"title", view.title},
                {"summary", view.summary},       {"label", view.label},
                {"allow_label", view.allow_label}, {"deny_label", view.deny_label},
                {"title_red", true}};
}

Json global_grant_view_to_json(const GlobalGrantView& view) {
    // Has neither rows nor a label to type: the owner's answer is a plain yes or no, read by
    // confirmed_from_result.
    return Json{{"kind", "global_grant"},
                {"title", view.title},
                {"summary", view.summary},
                {"allow_label", view.allow_label},
                {"deny_label", view.deny_label}};
}

}  // namespace ct::agent
