// OAuth providers an agent may name instead of writing out endpoints: seven built-in presets
// and, after them, the OAuth2 templates of the template catalogue.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/result.hpp"

namespace ct::mcp {

// A text in both languages.
struct TextPair {
    std::string zh;
    std::string en;
};

struct ProviderPreset {
    TextPair label;
    std::string authorization_url;  // may hold "{tenant}"
    std::string token_url;          // may hold "{tenant}"
    std::optional<std::string> device_authorization_url;
    std::vector<std::string> default_scopes;
    std::vector<std::string> required_scopes;  // added when missing, except for client credentials
    std::vector<std::pair<std::string, std::string>> extra_auth_params;
    TextPair guidance;
    std::optional<std::string> redirect_host;  // none: 127.0.0.1
};

// A provider name resolved in the process language.
struct ResolvedProvider {
    std::string label;
    std::string authorization_url;
    std::string token_url;
    std::optional<std::string> device_authorization_url;
    std::map<std::string, std::string> extra_auth_params;
    std::vector<std::string> default_scopes;
    std::vector<std::string> required_scopes;
    std::optional<std::string> guidance;
    std::optional<std::string> redirect_host;
    std::optional<std::string> token_auth_method;
};

// What the login needs of one catalogue template.
struct OAuthTemplatePart {
    std::string authorization_url;
    std::string token_url;
    std::map<std::string, std::string> extra_auth_params;
    std::vector<std::string> scopes;
    std::optional<std::string> token_auth_method;
};

struct ProviderTemplate {
    std::string id;
    std::string name;
    std::optional<TextPair> docs;
    std::optional<OAuthTemplatePart> oauth2;
};

// The least view of the template catalogue the provider look-up needs.
class OAuthTemplateCatalogue {
  public:
    virtual ~OAuthTemplateCatalogue() = default;
    // The first template, in catalogue order, whose lower-cased id is `key`.
    virtual std::optional<ProviderTemplate> find(std::string_view key) const = 0;
    // How many templates have an OAuth2 part.
    virtual std::size_t oauth2_count() const = 0;
};

// A catalogue held as a list.
class ListedOAuthTemplates final : public OAuthTemplateCatalogue {
  public:
    explicit ListedOAuthTemplates(std::vector<ProviderTemplate> templates) : templates_(std::move(templates)) {}
    std::optional<ProviderTemplate> find(std::string_view key) const override;
    std::size_t oauth2_count() const override;

  private:
    std::vector<ProviderTemplate> templates_;
};

// The catalogue a running program looks providers up in: its template catalogue.
const OAuthTemplateCatalogue& process_template_catalogue();

// The built-in presets by name, made fresh on each call.
std::map<std::string, ProviderPreset> provider_presets();

// A built-in preset (exact name; the tenant, "common" when none, is always checked), else the
// catalogue's template (name trimmed and lower-cased; the tenant unused). Not found is no
// error; an invalid tenant is ("Invalid tenant: <tenant>").
ct::base::Result<std::optional<ResolvedProvider>> resolve_provider(
    std::string_view name, const std::optional<std::string>& tenant,
    const OAuthTemplateCatalogue& catalogue = process_template_catalogue());

// The names an agent can pass: the presets in byte order, and the count of OAuth2 templates
// when there are any.
std::string available_providers_text(const OAuthTemplateCatalogue& catalogue = process_template_catalogue());

// Whether the text is not empty and made only of ASCII letters, digits, "-" and ".": what a
// tenant and the host of a token endpoint may hold.
bool is_ascii_host_text(std::string_view text);

}  // namespace ct::mcp
