/*
 * Carries one OAuth login call from the agent's arguments to a finished authorisation. oauth_login
 * asks the helper whether the credential exists and reads its stored configuration. When the
 * credential is new or the arguments carry a setting, save_configuration merges, checks and stores
 * a configuration, prompting the owner for a client secret where one is needed. The configuration
 * is then read back from the helper, and run_stored_flow starts the login its flow names. Each
 * step returns either its value or a finished ToolOutcome, which the caller must test for first
 * and hand on unchanged.
 */
#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/protocols/tools.hpp"
#include "ct-net/url.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::Json;
using ct::base::json::text;
using ct::i18n::pick_text;

// Serves both as the type when the call names none and as the `kind` sent on a save and demanded
// of an existing credential. A credential may therefore have another type and still be of this
// kind.
constexpr std::string_view kDefaultType = "oauth2";
constexpr std::string_view kAuthorizationCode = "authorization_code";
constexpr std::string_view kDeviceCode = "device_code";
constexpr std::string_view kClientCredentials = "client_credentials";
// Searched for inside the helper's error message by save_configuration, where it leads to a second
// secret prompt instead of a failure.
constexpr std::string_view kSecretRebind = "[SECRET_REBIND]";

// An absent value becomes an explicit null, so the key is there either way; same_client_settings
// counts null and a missing key as equal.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(text(*value)) : Json(nullptr); }

Json text_object(const std::map<std::string, std::string>& map) {
    Json out = Json::object();
    for (const auto& [key, value] : map)
        out[text(key)] = text(value);
    return out;
}

// A prompt set on the call's handler takes precedence over the graphical one.
SecretDialog secret_prompt_of(const ToolCall& call) {
    return call.handler->prompt ? SecretDialog(call.handler->prompt) : graphical_secret_prompt();
}

// Whether the agent asked for anything beyond the name: without it an existing credential is
// authorised again with what is stored.
bool changes_configuration(const OauthLoginArgs& args) {
    // Tests presence, not difference: public_client given as false, an empty scope list or a value
    // equal to the stored one all lead to a save. A description or type alone does not, so on an
    // existing credential they start no save.
    return args.provider || args.flow || args.client_id || args.public_client || args.scopes || args.tenant ||
           args.issuer || args.authorization_url || args.token_url || args.device_authorization_url ||
           args.redirect_uri || args.extra_auth_params || args.token_auth_method;
}

// The first of the values that is there.
template <typename T>
std::optional<T> first_of(std::initializer_list<std::optional<T>> sources) {
    // A present but empty string still wins here, so sources that use "" for "not set" must go
    // through unless_empty first.
    for (const auto& source : sources)
        if (source)
            return source;
    return std::nullopt;
}

// The stored view keeps some absent values as empty strings; turning them into nullopt lets
// first_of move on to the next source.
std::optional<std::string> unless_empty(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// The configuration the agent's arguments, the discovered endpoints, the provider and what is
// stored make together; the first source holding a value wins.
struct MergedConfig {
    std::string provider;
    std::string flow;
    std::vector<std::string> scopes;
    // True forces token_auth_method to "none" and means that the owner is not asked for a secret.
    bool is_public = false;
    // This and the optional URLs below may still be absent after the merge; check_config decides
    // which of them the flow cannot do without.
    std::optional<std::string> client_id;
    std::optional<std::string> authorization_url;
    std::optional<std::string> token_url;
    std::optional<std::string> device_authorization_url;
    std::map<std::string, std::string> extra_auth_params;
    std::string token_auth_method;
    std::optional<std::string> redirect_uri;
};

// Only the endpoints and extra parameters of the stored configuration are tied to its provider.
// Flow, scopes, client_id, authentication method and redirect_uri are inherited even when the
// provider changes, unless the arguments replace them.
MergedConfig merge_config(const OauthLoginArgs& args, std::string provider, const OAuthConfigView& saved,
                          bool provider_changed, const std::optional<ResolvedProvider>& preset,
                          const std::optional<OidcEndpoints>& found) {
    // Null after a change of provider, so that an endpoint the new provider lacks stays missing
    // and fails check_config, rather than being filled with the old provider's address.
    const OAuthConfigView* base = provider_changed ? nullptr : &saved;
    MergedConfig merged;
    merged.provider = std::move(provider);
    merged.flow = first_of<std::string>({args.flow, unless_empty(saved.flow)}).value_or(std::string(kAuthorizationCode));

    // The list comes whole from one source. An empty list in the arguments counts as a choice and
    // stops the search, while an empty stored list falls through to the preset's defaults.
    if (args.scopes)
        merged.scopes = *args.scopes;
    else if (!saved.scopes.empty())
        merged.scopes = saved.scopes;
    else if (preset)
        merged.scopes = preset->default_scopes;
    // Required scopes are added even to a list the agent gave, without duplicates and after the
    // existing ones: chosen {a, c} with required {a, b} gives {a, c, b}. The client-credentials
    // flow is left as chosen.
    if (preset && merged.flow != kClientCredentials)
        for (const std::string& scope : preset->required_scopes)
            if (std::find(merged.scopes.begin(), merged.scopes.end(), scope) == merged.scopes.end())
                merged.scopes.push_back(scope);

    // public_client outranks token_auth_method: true together with "client_secret_basic" still
    // ends as a public client with "none". With neither given, a stored "none" keeps the client
    // public.
    if (args.public_client)
        merged.is_public = *args.public_client;
    else if (args.token_auth_method)
        merged.is_public = *args.token_auth_method == "none";
    else
        merged.is_public = saved.token_auth_method == "none";

    merged.client_id = first_of<std::string>({args.client_id, unless_empty(saved.client_id)});
    const std::optional<std::string> no_value;
    // Precedence is argument, discovery, preset, stored. A discovery document that names no
    // authorisation endpoint does not end the search, so the preset's URL is used next. The device
    // endpoint below follows the same order.
    merged.authorization_url = first_of<std::string>(
        {args.authorization_url, found ? found->authorization_endpoint : no_value,
         preset ? std::optional<std::string>(preset->authorization_url) : no_value,
         base ? base->authorization_url : no_value});
    // Unlike the other two endpoints this one is a plain string in the discovered and stored data.
    // A discovered value therefore always beats the preset's, and a stored "" has to be turned
    // into nullopt.
    merged.token_url = first_of<std::string>({args.token_url, found ? std::optional(found->token_endpoint) : no_value,
                                              preset ? std::optional<std::string>(preset->token_url) : no_value,
                                              base ? unless_empty(base->token_url) : no_value});
    merged.device_authorization_url = first_of<std::string>(
        {args.device_authorization_url, found ? found->device_authorization_endpoint : no_value,
         preset ? preset->device_authorization_url : no_value, base ? base->device_authorization_url : no_value});

    // The map is replaced as a whole, never merged key by key, so an empty map in the arguments
    // clears the stored parameters.
    if (args.extra_auth_params)
        merged.extra_auth_params = *args.extra_auth_params;
    else if (!provider_changed && !saved.extra_auth_params.empty())
        merged.extra_auth_params = saved.extra_auth_params;
    else if (preset)
        merged.extra_auth_params = preset->extra_auth_params;

    if (merged.is_public) {
        merged.token_auth_method = "none";
    } else {
        // For a confidential client the order is argument, stored, preset, then the default. A
        // stored "none" is not inherited: turning a public client confidential with
        // public_client=false and no preset gives "client_secret_post".
        auto method = inherited_token_auth_method(args.token_auth_method, saved.token_auth_method);
        if (!method && preset)
            method = preset->token_auth_method;
        merged.token_auth_method = default_token_auth_method(method);
    }
    // Reads `saved` and not `base`, so the stored redirect URI outlives a change of provider.
    merged.redirect_uri = first_of<std::string>({args.redirect_uri, saved.redirect_uri});
    return merged;
}

// The object stored as the credential's configuration.
Json config_json(const MergedConfig& merged) {
    // same_client_settings looks up these member names to compare the new configuration with the
    // stored one, so a key renamed here must be renamed there too.
    Json config = Json::object();
    config["provider"] = text(merged.provider);
    config["flow"] = text(merged.flow);
    config["client_id"] = text(merged.client_id.value_or(""));
    config["authorization_url"] = text_or_null(merged.authorization_url);
    config["token_url"] = text(merged.token_url.value_or(""));
    config["device_authorization_url"] = text_or_null(merged.device_authorization_url);
    config["scopes"] = text_list_or_null(merged.scopes);
    config["extra_auth_params"] = text_object(merged.extra_auth_params);
    config["token_auth_method"] = text(merged.token_auth_method);
    config["redirect_uri"] = text_or_null(merged.redirect_uri);
    return config;
}

// The first check the merged configuration fails, as its message; `is_result` when the text
// is shown as it stands.
struct CheckFailure {
    std::string text;
    bool is_result = false;
};

// The host the client secret will be sent to, or the first failed check.
std::variant<std::string, CheckFailure> check_config(const MergedConfig& merged) {
    // Compiled once and shared by later calls. It admits 1 to 200 characters, with no spaces or
    // line breaks, which matters because prompt_oauth_client_secret puts the client_id into the
    // dialog's text as it is.
    static const re2::RE2 kClientId(R"(^[A-Za-z0-9._@:/-]{1,200}$)");
    // The presence checks come first because the pattern and URL checks at the end dereference
    // client_id and token_url.
    if (!merged.client_id || merged.client_id->empty())
        return CheckFailure{pick_text("新建 OAuth 凭证需要 client_id。", "client_id is required to create an OAuth credential."),
                            true};
    if (!merged.token_url || merged.token_url->empty())
        return CheckFailure{pick_text("缺少 token_url：请指定 provider、issuer 或 token_url。",
                                      "Missing token_url: specify provider, issuer, or token_url."),
                            true};
    // Each interactive flow needs its own endpoint: the device code flow does not ask for an
    // authorization_url, nor the authorisation code flow for a device endpoint.
    if (merged.flow == kDeviceCode && !merged.device_authorization_url)
        return CheckFailure{pick_text("该服务商没有设备码端点，请改用 authorization_code 或指定 device_authorization_url。",
                                      "This provider has no device code endpoint; use authorization_code or specify "
                                      "device_authorization_url."),
                            true};
    if (merged.flow == kAuthorizationCode && !merged.authorization_url)
        return CheckFailure{
            pick_text("授权码流程缺少 authorization_url。", "The authorization code flow requires authorization_url."), true};
    if (merged.flow == kClientCredentials && merged.is_public)
        return CheckFailure{
            pick_text("client_credentials 流程需要 client secret。", "The client_credentials flow requires a client secret."),
            true};
    // From here on failures leave is_result false, so save_configuration passes their text through
    // finish_tool_result instead of message_error_result.
    if (auto valid = validate_pattern(*merged.client_id, kClientId, "client_id"); !valid)
        return CheckFailure{valid.error().message};
    // token_url gets this check because it is where the secret goes; the host taken from it is
    // what the owner reads in the secret prompt.
    auto host = https_url_host(*merged.token_url, "token_url");
    if (!host)
        return CheckFailure{host.error().message};
    return std::move(*host);
}

ToolOutcome login_failure_result(const LoginFailure& failure) {
    return failure.plain ? ToolOutcome(message_error_result(failure.text)) : ToolOutcome(finish_tool_result(failure.text));
}

// `summary` is absent when nothing was saved, and the English sentence then starts with a capital:
// "Authorization complete." as against "<summary>; authorization complete."
std::string completion_message(const std::optional<std::string>& summary, const std::string& name) {
    const std::string zh_prefix = summary ? *summary + "；" : std::string();
    const std::string en_prefix = summary ? *summary + "; " : std::string();
    return pick_text(zh_prefix + "授权完成。之后用 credential_access_token（name: \"" + name + "\"）获取 access token。",
                     en_prefix + (summary ? "authorization " : "Authorization ") +
                         "complete. Use credential_access_token (name: \"" + name + "\") to get access tokens from now on.");
}

// The answer of the client-credentials grant as the agent sees it: when the new token ends and
// what it covers, never the token.
Json client_credentials_answer(const Json& answer) {
    // Works by naming what may pass: a member the helper adds to its answer stays hidden until it
    // is listed here. Both keys are always in the result, null when the helper sent no such
    // member.
    Json out = Json::object();
    for (const char* member : {"expires_at", "scope"}) {
        const Json* value = ct::base::json::find_member(answer, member);
        out[member] = value ? *value : Json(nullptr);
    }
    return out;
}

// What is known of the credential before the call.
struct Stored {
    std::string type;
    bool exists = false;
    OAuthConfigView config;  // empty when none could be read
};

// The end of the call, when a step ends it early.
template <typename T>
using StepOutcome = std::variant<T, ToolOutcome>;

// The preset the agent's `provider` or `tenant` names, resolved under the effective provider
// name; none when neither is given, or when only the tenant is and the name is unknown.
StepOutcome<std::optional<ResolvedProvider>> chosen_preset(const OauthLoginArgs& args, const std::string& provider,
                                                          const OAuthTemplateCatalogue& catalogue) {
    if (!args.provider && !args.tenant)
        return std::optional<ResolvedProvider>();
    // An error from the lookup ends the call, whereas an empty result means an unknown name. That
    // is refused only if the agent typed the name; with just a tenant given, the merge goes on
    // without a preset.
    auto resolved = resolve_provider(provider, args.tenant, catalogue);
    if (!resolved)
        return finish_tool_result(resolved.error().message);
    if (!*resolved && args.provider)
        return message_error_result(pick_text(
            "未知的 provider \"" + *args.provider + "\"。可用：" + available_providers_text(catalogue) +
                "；其他服务请用 issuer 或手动指定端点。",
            "Unknown provider \"" + *args.provider + "\". Available: " + available_providers_text(catalogue) +
                "; for other services use issuer or specify the endpoints manually."));
    return std::move(*resolved);
}

// Merges and checks the new configuration, asks the owner for the client secret when the
// client is new or changed, and saves it: the summary of the save.
boost::asio::awaitable<StepOutcome<std::string>> save_configuration(const ToolCall& call, ToolContext tool,
                                                                    OauthLoginArgs args, Stored stored,
                                                                    const OAuthTemplateCatalogue& catalogue,
                                                                    std::optional<ct::net::HttpsClientSettings> discovery) {
    // A reference into the by-value parameter, which lives in the coroutine's frame and so stays
    // valid across every co_await below. `call` and `catalogue` are true references that the
    // caller must keep alive until this finishes.
    const OAuthConfigView& saved = stored.config;
    // For a new credential the stored provider is empty, so naming a provider counts as a change;
    // nothing is lost, as there are no stored endpoints to drop.
    const bool provider_changed = args.provider && *args.provider != saved.provider;
    // An existing credential keeps its stored provider name even when that is empty. The "oidc"
    // and "custom" names are given only to a new credential for which the agent named no provider.
    std::string provider;
    if (args.provider)
        provider = *args.provider;
    else if (stored.exists || !saved.provider.empty())
        provider = saved.provider;
    else
        provider = args.issuer ? "oidc" : "custom";

    auto chosen = chosen_preset(args, provider, catalogue);
    if (auto* ended = std::get_if<ToolOutcome>(&chosen))
        co_return std::move(*ended);
    const auto& preset = std::get<std::optional<ResolvedProvider>>(chosen);

    std::optional<OidcEndpoints> found;
    if (args.issuer) {
        const ct::net::HttpsClientSettings& settings = discovery ? *discovery : oidc_client_settings();
        // Runs before the owner is asked for anything, so an issuer that cannot be read ends the
        // call with no dialog shown and nothing saved.
        auto discovered = co_await discover_oidc_endpoints(*args.issuer, settings);
        if (!discovered)
            co_return finish_tool_result(discovered.error().message);
        found = std::move(*discovered);
    }

    const MergedConfig merged = merge_config(args, std::move(provider), saved, provider_changed, preset, found);
    auto checked = check_config(merged);
    if (const auto* failed = std::get_if<CheckFailure>(&checked))
        co_return failed->is_result ? message_error_result(failed->text) : finish_tool_result(failed->text);
    const std::string token_host = std::get<std::string>(std::move(checked));

    const std::string& type = stored.type;
    const std::string& name = args.name;
    // An existing credential is checked once more ahead of the secret dialog, so that a failure
    // here ends the call before the owner types anything.
    if (stored.exists) {
        auto still = co_await check_credential_exists(tool, type, name, true);
        if (!still)
            co_return finish_tool_result(still.error().message);
    }

    const Json config = config_json(merged);
    // Settles where the secret comes from. A public client has none, an unchanged client reuses
    // the stored one, and otherwise the owner types it. Changing only the scopes, for example,
    // asks for nothing.
    const bool same_client = stored.exists && same_client_settings(saved, config);
    const SecretDialog dialog = secret_prompt_of(call);
    const std::string label = type + "/" + name;
    std::optional<SecretString> secret;
    if (!merged.is_public && !same_client) {
        auto typed = co_await prompt_oauth_client_secret(label, *merged.client_id, token_host, dialog);
        if (!typed)
            co_return finish_tool_result(typed.error().message);
        secret = std::move(*typed);
    }
    const bool reuse = !merged.is_public && same_client;
    const std::string setup_op = "setupProtocol";
    Json params = oauth_setup_params(type, name, config, secret, reuse, args.description, stored.exists);
    // Once the secret is in `params` this copy is dropped, and `params` itself is cleared right
    // after the helper's answer, so neither is held in the coroutine's frame during later steps.
    secret.reset();
    auto answer = co_await call_helper_decoded(tool, setup_op, params);
    params = nullptr;
    // The helper keeps a stored secret only for the client it was given for; the owner types
    // it again once.
    if (!answer && reuse && answer.error().message.find(kSecretRebind) != std::string::npos) {
        auto typed = co_await prompt_oauth_client_secret(label, *merged.client_id, token_host, dialog);
        if (!typed)
            co_return finish_tool_result(typed.error().message);
        secret = std::move(*typed);
        // The second attempt sends the typed secret with reuse off. There is no loop, so another
        // failure, whatever its message, ends the call just below.
        params = oauth_setup_params(type, name, config, secret, false, args.description, stored.exists);
        secret.reset();
        answer = co_await call_helper_decoded(tool, setup_op, params);
        params = nullptr;
    }
    if (!answer)
        co_return finish_tool_result(answer.error().message);
    co_return setup_summary(**answer, "OAuth 配置", "OAuth configuration");
}

// The login the stored configuration's flow names: the browser, the device code, or else the
// client-credentials grant. The answer shown to the agent.
boost::asio::awaitable<StepOutcome<Json>> run_stored_flow(const ToolCall& call, ToolContext tool, OAuthConfigView config,
                                                          std::string type, OauthLoginArgs args,
                                                          OAuthLoginServices services,
                                                          const OAuthTemplateCatalogue& catalogue) {
    // Catches every flow name other than the two interactive ones, so a flow added later needs a
    // branch of its own ahead of this test.
    if (config.flow != kDeviceCode && config.flow != kAuthorizationCode) {
        const std::string op = "accessToken";
        Json params = credential_params(type, args.name);
        params["force"] = true;
        auto answer = co_await call_helper_decoded(tool, op, params);
        if (!answer)
            co_return finish_tool_result(answer.error().message);
        co_return client_credentials_answer(**answer);
    }
    LoginOutcome outcome;
    if (config.flow == kDeviceCode) {
        outcome = co_await services.device_login(call, type, args.name, args.purpose);
    } else {
        // The preset is looked up only for its redirect host; endpoints, scopes and extra
        // parameters come from the stored configuration. An unknown provider name is no error here
        // and just leaves the host unset.
        auto resolved = resolve_provider(config.provider, std::nullopt, catalogue);
        if (!resolved)
            co_return finish_tool_result(resolved.error().message);
        // Filled by position, so the order must match the fields of BrowserLoginInput. Several
        // neighbours are strings, and swapping type, name and purpose would still compile.
        BrowserLoginInput input{config.authorization_url.value_or(""),
                                config.client_id,
                                config.scopes,
                                {config.extra_auth_params.begin(), config.extra_auth_params.end()},
                                config.redirect_uri,
                                *resolved ? (*resolved)->redirect_host : std::nullopt,
                                type,
                                args.name,
                                args.purpose};
        outcome = co_await services.browser_login(call, std::move(input));
    }
    if (const auto* failure = std::get_if<LoginFailure>(&outcome))
        co_return login_failure_result(*failure);
    co_return std::get<Json>(std::move(outcome));
}

}  // namespace

// Called with a typed secret and reuse off, with no secret and reuse on, or, for a public client,
// with neither. `overwrite` carries whether the credential existed before the call.
Json oauth_setup_params(const std::string& type, const std::string& name, const Json& config,
                        const std::optional<SecretString>& client_secret, bool reuse_client_secret,
                        const std::optional<std::string>& description, bool overwrite) {
    Json params = credential_params(type, name);
    params["kind"] = text(kDefaultType);
    params["config"] = config;
    params["secrets"] = Json::object();
    // The member is left out rather than sent empty, so that "secrets" is an empty object both
    // when reusing and for a public client; reuseClientSecret tells the two apart.
    if (client_secret)
        params["secrets"]["client_secret"] = text(client_secret->view());
    params["reuseClientSecret"] = reuse_client_secret;
    params["description"] = text_or_null(description);
    params["type_description"] = text(pick_text("OAuth 2.0 授权", "OAuth 2.0 authorization"));
    params["overwrite"] = overwrite;
    return params;
}

boost::asio::awaitable<Result<SecretString>> prompt_oauth_client_secret(const std::string& label,
                                                                       const std::string& client_id,
                                                                       const std::string& token_host,
                                                                       const SecretDialog& dialog) {
    // Only the label is cleaned here. client_id and token_host are shown as passed in, so callers
    // must have put them through check_config first.
    const std::string shown_label = ct::base::sanitize_prompt_text(label);
    const std::string message =
        pick_text("请输入 OAuth client secret\n\n凭证：" + shown_label + "\nclient_id：" + client_id + "\n它只会被发送到：" +
                      token_host,
                  "Enter the OAuth client secret\n\nCredential: " + shown_label + "\nclient_id: " + client_id +
                      "\nIt will only be sent to: " + token_host);
    auto typed = co_await prompt_secret(message, dialog);
    // Whatever made the prompt fail, the caller gets this one cancellation text.
    if (!typed)
        co_return Error::invalid(pick_text("用户取消了输入，未保存。", "Input cancelled by the user; nothing was saved."));
    co_return std::move(*typed);
}

// Compares the client's identity, its endpoints and its authentication method as exact strings, so
// even a trailing slash added to token_url makes it a different client. Provider, flow, scopes,
// redirect_uri and extra parameters are left out and may change without a new secret. An existing
// credential whose configuration could not be read has an empty client_id, never matches, and so
// leads to a prompt unless the client is public.
bool same_client_settings(const OAuthConfigView& saved, const Json& config) {
    const auto same_text = [&config](std::string_view key, const std::string& value) {
        return ct::base::json::text_member(config, key) == std::optional<std::string_view>(value);
    };
    const auto same_optional = [&config, &same_text](std::string_view key, const std::optional<std::string>& value) {
        if (value)
            return same_text(key, *value);
        const Json* member = ct::base::json::find_member(config, key);
        return member == nullptr || member->is_null();
    };
    return same_text("client_id", saved.client_id) && same_text("token_url", saved.token_url) &&
           same_optional("authorization_url", saved.authorization_url) &&
           same_optional("device_authorization_url", saved.device_authorization_url) &&
           same_text("token_auth_method", saved.token_auth_method);
}

// A method the agent gave passes unchanged, "none" included. A stored "none" or "" gives nullopt,
// so the caller can try the preset and then the default, while a stored "client_secret_basic" is
// kept.
std::optional<std::string> inherited_token_auth_method(const std::optional<std::string>& given,
                                                       const std::string& saved) {
    if (given)
        return given;
    if (saved.empty() || saved == "none")
        return std::nullopt;
    return saved;
}

std::string default_token_auth_method(const std::optional<std::string>& value) {
    return value.value_or("client_secret_post");
}

// Text that does not parse, another scheme and a host that is_ascii_host_text rejects all give the
// same error, with `label` naming the argument at fault. Success yields the result of
// host_and_port, not the whole URL.
Result<std::string> https_url_host(std::string_view url_text, std::string_view label) {
    const auto url = ct::net::parse_url(url_text);
    if (!url || url->scheme != "https" || !is_ascii_host_text(url->host))
        return Error::invalid(pick_text(std::string(label) + " 必须是 https URL", std::string(label) + " must be an https URL"));
    return ct::net::host_and_port(*url);
}

// Empty services make oauth_login choose the real logins, the process catalogue and the default
// discovery settings.
boost::asio::awaitable<ToolOutcome> credential_oauth_login(const ToolCall& call, OauthLoginArgs args) {
    co_return co_await oauth_login(call, std::move(args), OAuthLoginServices{});
}

boost::asio::awaitable<ToolOutcome> oauth_login(const ToolCall& call, OauthLoginArgs args, OAuthLoginServices services) {
    // run_browser_login and run_device_login are each overloaded with a LoginSettings variant, so
    // the casts are needed to pick the overload without it.
    if (!services.browser_login)
        services.browser_login = static_cast<boost::asio::awaitable<LoginOutcome> (*)(const ToolCall&, BrowserLoginInput)>(
            run_browser_login);
    if (!services.device_login)
        services.device_login =
            static_cast<boost::asio::awaitable<LoginOutcome> (*)(const ToolCall&, std::string, std::string, std::string)>(
                run_device_login);
    const OAuthTemplateCatalogue& catalogue =
        services.catalogue != nullptr ? *services.catalogue : process_template_catalogue();
    const std::string type = args.type.value_or(std::string(kDefaultType));
    const ToolContext tool = credential_tool_context(call, args.purpose, type, args.name);
    // Past the tool context the credential is named as the helper stores it.
    args.name = credential_name(args.name);
    const std::string exists_op = "exists";
    const std::string info_op = "info";
    // Built after the name was replaced, so that the exists and info calls look for the credential
    // under its stored name.
    const Json target = credential_params(type, args.name);

    auto exists = co_await call_helper_decoded(tool, exists_op, target, decode_boolean);
    if (!exists)
        co_return finish_tool_result(exists.error().message);

    // Stays empty for a new credential and also for an existing one whose configuration is missing
    // or unreadable; the merge then treats every stored value as absent.
    OAuthConfigView saved;
    if (*exists) {
        auto info = co_await call_helper_decoded(tool, info_op, target, read_credential_info);
        if (!info)
            co_return finish_tool_result(info.error().message);
        // Must come before save_configuration, which sends overwrite=true for an existing
        // credential and would otherwise aim that at a credential of another kind.
        if (info->kind != kDefaultType)
            co_return message_error_result(pick_text("\"" + info->type + "/" + info->name + "\" 已存在且不是 OAuth 凭证。",
                                                     "\"" + info->type + "/" + info->name +
                                                         "\" already exists and is not an OAuth credential."));
        if (info->config)
            if (auto view = read_oauth_config_view(**info->config))
                saved = std::move(*view);
    }

    // Empty means nothing was saved, which completion_message uses to choose its wording.
    std::optional<std::string> summary;
    if (!*exists || changes_configuration(args)) {
        Stored before{type, *exists, std::move(saved)};
        // `args` is copied, not moved, because the login and the closing message still need the
        // name and purpose.
        auto saving = co_await save_configuration(call, tool, args, std::move(before), catalogue, services.discovery);
        if (auto* ended = std::get_if<ToolOutcome>(&saving))
            co_return std::move(*ended);
        summary = std::get<std::string>(std::move(saving));
    }

    // Read again even after a save, so the login runs on what the helper holds and not on the
    // merged values. With only a name given, this is the configuration that gets authorised again.
    auto stored = co_await call_helper_decoded(tool, info_op, target, read_info_wrap);
    if (!stored)
        co_return finish_tool_result(stored.error().message);
    // A login that fails here does not undo the save; a later call with just the name retries with
    // the configuration already stored.
    auto login = co_await run_stored_flow(call, tool, std::move(stored->config), type, args, services, catalogue);
    if (auto* ended = std::get_if<ToolOutcome>(&login))
        co_return std::move(*ended);
    co_return json_text_result(completion_message(summary, args.name), std::get<Json>(login));
}

}  // namespace ct::mcp
