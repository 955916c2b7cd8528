// Provider names an agent may pass to the OAuth login: the built-in presets, the tenant rule and
// the catalogue's OAuth2 templates after them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/protocols/oauth_presets.hpp"

namespace ct::mcp {
namespace {

ProviderTemplate oauth_template(std::string id, std::optional<std::string> method) {
    return ProviderTemplate{std::move(id), "Google Workspace", TextPair{"文档", "docs"},
                            OAuthTemplatePart{"https://a.test/auth", "https://a.test/token", {{"k", "v"}}, {"s"},
                                              std::move(method)}};
}

TEST(OAuthPresets, EveryPresetIsHttpsAndMicrosoftTakesItsTenant) {
    ct::i18n::set_language("en");
    const auto presets = provider_presets();
    ASSERT_EQ(presets.size(), 7u);
    for (const auto& [name, preset] : presets) {
        EXPECT_EQ(preset.authorization_url.rfind("https://", 0), 0u) << name;
        EXPECT_EQ(preset.token_url.rfind("https://", 0), 0u) << name;
        if (preset.device_authorization_url) {
            EXPECT_EQ(preset.device_authorization_url->rfind("https://", 0), 0u) << name;
        }
    }
    const auto microsoft = resolve_provider("microsoft", std::nullopt);
    ASSERT_TRUE(microsoft.ok() && *microsoft);
    EXPECT_EQ((*microsoft)->authorization_url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
    EXPECT_EQ((*microsoft)->device_authorization_url, "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
    EXPECT_EQ((*microsoft)->required_scopes, std::vector<std::string>{"offline_access"});
    EXPECT_EQ((*microsoft)->redirect_host, "localhost");
    EXPECT_FALSE((*microsoft)->token_auth_method);
    const auto outlook = resolve_provider("outlook", "contoso.onmicrosoft.com");
    EXPECT_EQ((*outlook)->token_url, "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
    EXPECT_EQ((*outlook)->label, "Outlook / Microsoft 365 mail (IMAP)");
    const auto google = resolve_provider("google", std::nullopt);
    EXPECT_EQ((*google)->extra_auth_params, (std::map<std::string, std::string>{{"access_type", "offline"},
                                                                                  {"prompt", "consent"}}));
    EXPECT_FALSE((*google)->redirect_host);
    EXPECT_EQ((*resolve_provider("gitlab", std::nullopt))->guidance,
              "For self-hosted GitLab, use issuer (OIDC discovery) instead.");
    ct::i18n::set_language("zh");
    EXPECT_EQ((*resolve_provider("gitlab", std::nullopt))->guidance, "自建 GitLab 请改用 issuer（OIDC 自动发现）。");
    ct::i18n::set_language("en");
}

TEST(OAuthPresets, EveryPresetChecksTheTenant) {
    ct::i18n::set_language("en");
    struct Case {
        std::string provider;
        std::optional<std::string> tenant;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"google", "a_b", false},           {"google", std::string(100, 'a'), true},
        {"github", std::string(101, 'a'), false}, {"microsoft", "", false},
        {"microsoft", "a-b.9Z", true},      {"dropbox", "x y", false},
    };
    for (const Case& c : cases) {
        const auto resolved = resolve_provider(c.provider, c.tenant);
        EXPECT_EQ(resolved.ok(), c.ok) << c.provider << " " << *c.tenant;
        if (!c.ok) {
            EXPECT_EQ(resolved.error().message, "Invalid tenant: " + *c.tenant);
        }
    }
    ct::i18n::set_language("zh");
    EXPECT_EQ(resolve_provider("google", "a_b").error().message, "非法的 tenant：a_b");
    ct::i18n::set_language("en");
}

TEST(OAuthPresets, TheCatalogueComesAfterThePresets) {
    ct::i18n::set_language("en");
    EXPECT_FALSE(*resolve_provider("Google", std::nullopt));
    EXPECT_EQ(available_providers_text(), "dropbox, github, gitlab, google, microsoft, outlook, outlook_graph");

    ProviderTemplate no_oauth{"plain", "Plain", std::nullopt, std::nullopt};
    const ListedOAuthTemplates catalogue({no_oauth, oauth_template("GOOGLE", "client_secret_basic"),
                                          oauth_template("other", "private_key_jwt")});
    const auto found = resolve_provider(" \u3000Google\n", "ignored_tenant", catalogue);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->label, "Google Workspace");
    EXPECT_EQ((*found)->token_url, "https://a.test/token");
    EXPECT_EQ((*found)->guidance, "See: docs");
    EXPECT_EQ((*found)->token_auth_method, "client_secret_basic");
    EXPECT_FALSE((*found)->device_authorization_url);
    EXPECT_TRUE((*found)->required_scopes.empty());
    EXPECT_FALSE((*resolve_provider("other", std::nullopt, catalogue))->token_auth_method);
    EXPECT_FALSE(*resolve_provider("plain", std::nullopt, catalogue));
    // Built-in names match exactly, before the catalogue.
    EXPECT_EQ((*resolve_provider("google", std::nullopt, catalogue))->label, "Google");
    EXPECT_EQ(available_providers_text(catalogue),
              "dropbox, github, gitlab, google, microsoft, outlook, outlook_graph, plus 2 OAuth2 templates from the "
              "catalog (search with credential_templates kind=oauth2 and use the template id as provider)");
    ct::i18n::set_language("zh");
    EXPECT_EQ(available_providers_text(catalogue),
              "dropbox、github、gitlab、google、microsoft、outlook、outlook_graph，以及模板库中的 2 个 OAuth2 "
              "模板（用 credential_templates kind=oauth2 搜索，以模板 id 作为 provider）");
    EXPECT_EQ((*resolve_provider("GOOGLE", std::nullopt, catalogue))->guidance, "参考：文档");
    ct::i18n::set_language("en");
}

}  // namespace
}  // namespace ct::mcp
