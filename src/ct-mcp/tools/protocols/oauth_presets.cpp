#include "ct-mcp/tools/protocols/oauth_presets.hpp"

#include "ct-base/unicode_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/templates.hpp"

namespace ct::mcp {

namespace {

constexpr std::string_view kMicrosoftAuthorize = "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/authorize";
constexpr std::string_view kMicrosoftToken = "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token";
constexpr std::string_view kMicrosoftDevice = "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/devicecode";

ProviderPreset microsoft_preset(TextPair label, std::vector<std::string> default_scopes, TextPair guidance) {
    return ProviderPreset{std::move(label),
                          std::string(kMicrosoftAuthorize),
                          std::string(kMicrosoftToken),
                          std::string(kMicrosoftDevice),
                          std::move(default_scopes),
                          {"offline_access"},
                          {},
                          std::move(guidance),
                          "localhost"};
}

bool valid_tenant(std::string_view tenant) { return tenant.size() <= 100 && is_ascii_host_text(tenant); }

std::string with_tenant(std::string_view url, std::string_view tenant) {
    constexpr std::string_view placeholder = "{tenant}";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = url.find(placeholder); at != std::string_view::npos; at = url.find(placeholder, from)) {
        out.append(url.substr(from, at - from)).append(tenant);
        from = at + placeholder.size();
    }
    out.append(url.substr(from));
    return out;
}

std::string pick(const TextPair& text) { return ct::i18n::pick_text(text.zh, text.en); }

ResolvedProvider from_preset(const ProviderPreset& preset, std::string_view tenant) {
    ResolvedProvider out;
    out.label = pick(preset.label);
    out.authorization_url = with_tenant(preset.authorization_url, tenant);
    out.token_url = with_tenant(preset.token_url, tenant);
    if (preset.device_authorization_url)
        out.device_authorization_url = with_tenant(*preset.device_authorization_url, tenant);
    out.extra_auth_params.insert(preset.extra_auth_params.begin(), preset.extra_auth_params.end());
    out.default_scopes = preset.default_scopes;
    out.required_scopes = preset.required_scopes;
    out.guidance = pick(preset.guidance);
    out.redirect_host = preset.redirect_host;
    return out;
}

ResolvedProvider from_template(const ProviderTemplate& found, const OAuthTemplatePart& oauth2) {
    ResolvedProvider out;
    out.label = found.name;
    out.authorization_url = oauth2.authorization_url;
    out.token_url = oauth2.token_url;
    out.extra_auth_params = oauth2.extra_auth_params;
    out.default_scopes = oauth2.scopes;
    if (found.docs)
        out.guidance = ct::i18n::pick_text("参考：" + found.docs->zh, "See: " + found.docs->en);
    if (oauth2.token_auth_method == "client_secret_post" || oauth2.token_auth_method == "client_secret_basic")
        out.token_auth_method = oauth2.token_auth_method;
    return out;
}

// The look-up over the process's template catalogue (built-ins and the installed files).
class InstalledCatalogue final : public OAuthTemplateCatalogue {
  public:
    std::optional<ProviderTemplate> find(std::string_view key) const override {
        const CredentialTemplate* found = find_template(key);
        if (found == nullptr)
            return std::nullopt;
        ProviderTemplate out{found->id, found->name, std::nullopt, std::nullopt};
        if (found->docs)
            out.docs = TextPair{*found->docs, *found->docs};
        if (found->oauth2)
            out.oauth2 = OAuthTemplatePart{found->oauth2->authorization_url, found->oauth2->token_url,
                                           found->oauth2->extra_auth_params, found->oauth2->scopes,
                                           found->oauth2->token_auth_method};
        return out;
    }
    std::size_t oauth2_count() const override {
        std::size_t count = 0;
        for (const CredentialTemplate& entry : template_catalog())
            count += entry.oauth2 ? 1 : 0;
        return count;
    }
};

}  // namespace

bool is_ascii_host_text(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<ProviderTemplate> ListedOAuthTemplates::find(std::string_view key) const {
    for (const ProviderTemplate& entry : templates_)
        if (ct::base::unicode_lower(entry.id) == key)
            return entry;
    return std::nullopt;
}

std::size_t ListedOAuthTemplates::oauth2_count() const {
    std::size_t count = 0;
    for (const ProviderTemplate& entry : templates_)
        count += entry.oauth2 ? 1 : 0;
    return count;
}

const OAuthTemplateCatalogue& process_template_catalogue() {
    static const InstalledCatalogue installed;
    return installed;
}

std::map<std::string, ProviderPreset> provider_presets() {
    std::map<std::string, ProviderPreset> presets;
    presets.emplace(
        "google",
        ProviderPreset{
            {"Google", "Google"},
            "https://accounts.google.com/o/oauth2/v2/auth",
            "https://oauth2.googleapis.com/token",
            "https://oauth2.googleapis.com/device/code",
            {"openid", "email"},
            {},
            {{"access_type", "offline"}, {"prompt", "consent"}},
            {"在 Google Cloud Console 创建 OAuth client（浏览器流程选 Desktop app；设备码流程选 TVs and Limited Input "
             "devices）。应用处于 Testing 状态时 refresh token 7 天后失效。",
             "Create an OAuth client in Google Cloud Console (Desktop app for the browser flow; TVs and Limited Input "
             "devices for the device-code flow). While the app is in Testing status, refresh tokens expire after 7 "
             "days."},
            std::nullopt});
    presets.emplace(
        "github",
        ProviderPreset{{"GitHub", "GitHub"},
                       "https://github.com/login/oauth/authorize",
                       "https://github.com/login/oauth/access_token",
                       "https://github.com/login/device/code",
                       {"read:user"},
                       {},
                       {},
                       {"OAuth App 的 callback URL 设为 http://127.0.0.1/callback（任意端口都可用）；设备码流程需在 App "
                        "设置里启用 Device Flow。",
                        "Set the OAuth App callback URL to http://127.0.0.1/callback (any port works); the device-code "
                        "flow requires enabling Device Flow in the App settings."},
                       std::nullopt});
    presets.emplace(
        "microsoft",
        microsoft_preset({"Microsoft Entra ID", "Microsoft Entra ID"}, {"User.Read"},
                         {"App registration 添加「移动和桌面应用程序」平台，redirect URI 登记为 "
                          "http://localhost/callback（Microsoft 对 localhost 忽略端口，但路径须一致）；tenant 默认 common。",
                          "In the App registration, add the \"Mobile and desktop applications\" platform and register "
                          "the redirect URI http://localhost/callback (Microsoft ignores the port for localhost, but "
                          "the path must match); tenant defaults to common."}));
    presets.emplace(
        "outlook",
        microsoft_preset(
            {"Outlook / Microsoft 365 邮箱（IMAP）", "Outlook / Microsoft 365 mail (IMAP)"},
            {"openid", "email", "https://outlook.office.com/IMAP.AccessAsUser.All"},
            {"App registration 添加「移动和桌面应用程序」平台，redirect URI 如 http://localhost:47902/callback（用 "
             "redirect_uri 参数指定）；个人账户（outlook.com、Hotmail、Live、MSN）请用 tenant consumers 或 "
             "common，且应用支持的账户类型须包含个人 Microsoft 账户；发送邮件还需要额外的 scope "
             "https://outlook.office.com/SMTP.Send。注意：自 2024 年 12 月起，个人账户的 IMAP OAuth 受 Microsoft "
             "服务端 bug 影响（认证成功但报错 \"User is authenticated but not connected\"）；个人邮箱请改用 "
             "outlook_graph。",
             "In the App registration, add the \"Mobile and desktop applications\" platform with a redirect URI such "
             "as http://localhost:47902/callback (pass it via the redirect_uri parameter); for personal accounts "
             "(outlook.com, Hotmail, Live, MSN) use tenant consumers or common, and the app's supported account types "
             "must include personal Microsoft accounts; sending mail needs the additional scope "
             "https://outlook.office.com/SMTP.Send. Note: since December 2024, IMAP OAuth for personal accounts is "
             "affected by a Microsoft server-side bug (authentication succeeds but fails with \"User is "
             "authenticated but not connected\"); use outlook_graph for personal mailboxes instead."}));
    presets.emplace(
        "outlook_graph",
        microsoft_preset(
            {"Outlook / Microsoft 365 邮箱（Microsoft Graph）", "Outlook / Microsoft 365 mail (Microsoft Graph)"},
            {"openid", "email", "Mail.Read"},
            {"通过 Microsoft Graph（https://graph.microsoft.com/v1.0/me/messages）读取邮件；个人账户和工作账户都适用。"
             "默认只读（Mail.Read）；发送邮件请加 Mail.Send。App registration 配置与 outlook 预设相同；个人账户用 "
             "tenant consumers。",
             "Reads mail via Microsoft Graph (https://graph.microsoft.com/v1.0/me/messages); works for both personal "
             "and work accounts. Read-only by default (Mail.Read); add Mail.Send to send mail. App registration setup "
             "is the same as the outlook preset; use tenant consumers for personal accounts."}));
    presets.emplace("gitlab",
                    ProviderPreset{{"GitLab.com", "GitLab.com"},
                                   "https://gitlab.com/oauth/authorize",
                                   "https://gitlab.com/oauth/token",
                                   "https://gitlab.com/oauth/authorize_device",
                                   {"read_user"},
                                   {},
                                   {},
                                   {"自建 GitLab 请改用 issuer（OIDC 自动发现）。",
                                    "For self-hosted GitLab, use issuer (OIDC discovery) instead."},
                                   std::nullopt});
    presets.emplace(
        "dropbox",
        ProviderPreset{{"Dropbox", "Dropbox"},
                       "https://www.dropbox.com/oauth2/authorize",
                       "https://api.dropboxapi.com/oauth2/token",
                       std::nullopt,
                       {},
                       {},
                       {{"token_access_type", "offline"}},
                       {"App Console 中添加 redirect URI http://127.0.0.1:<端口>/callback（需固定端口，用 redirect_uri "
                        "参数指定）。",
                        "Add the redirect URI http://127.0.0.1:<port>/callback in the App Console (requires a fixed "
                        "port; pass it via the redirect_uri parameter)."},
                       std::nullopt});
    return presets;
}

ct::base::Result<std::optional<ResolvedProvider>> resolve_provider(std::string_view name,
                                                                   const std::optional<std::string>& tenant,
                                                                   const OAuthTemplateCatalogue& catalogue) {
    const auto presets = provider_presets();
    if (const auto preset = presets.find(std::string(name)); preset != presets.end()) {
        const std::string chosen = tenant.value_or("common");
        if (!valid_tenant(chosen))
            return ct::base::Error::invalid(ct::i18n::pick_text("非法的 tenant：" + chosen, "Invalid tenant: " + chosen));
        return std::optional<ResolvedProvider>(from_preset(preset->second, chosen));
    }
    const auto found = catalogue.find(ct::base::unicode_lower(ct::base::trim_white_space(name)));
    if (!found || !found->oauth2)
        return std::optional<ResolvedProvider>();
    return std::optional<ResolvedProvider>(from_template(*found, *found->oauth2));
}

std::string available_providers_text(const OAuthTemplateCatalogue& catalogue) {
    const std::string separator = ct::i18n::pick_text("、", ", ");
    std::string names;
    for (const auto& [name, preset] : provider_presets())
        names += (names.empty() ? "" : separator) + name;
    const std::size_t count = catalogue.oauth2_count();
    if (count == 0)
        return names;
    const std::string number = std::to_string(count);
    return ct::i18n::pick_text(
        names + "，以及模板库中的 " + number + " 个 OAuth2 模板（用 credential_templates kind=oauth2 搜索，以模板 id 作为 provider）",
        names + ", plus " + number +
            " OAuth2 templates from the catalog (search with credential_templates kind=oauth2 and use the template id "
            "as provider)");
}

}  // namespace ct::mcp
