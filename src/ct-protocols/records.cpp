#include "ct-protocols/records.hpp"

#include <nlohmann/json.hpp>

namespace ct::protocols {

using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::JsonBox;
using ct::base::json::RecordReader;
using ct::base::json::String;

namespace {

// Unwraps a reader result into `out`, or returns its error from the enclosing function.
#define READ_INTO(out, expr)                    \
    do {                                        \
        auto read_ = (expr);                    \
        if (!read_.ok())                        \
            return std::move(read_).error();    \
        out = std::move(*read_);                \
    } while (0)

using ct::base::json::text;

void put(Json& object, std::string_view key, std::string_view value) { object[text(key)] = text(value); }

void put_opt(Json& object, std::string_view key, const std::optional<std::string>& value) {
    if (value)
        put(object, key, *value);
}

void put_secret(Json& object, std::string_view key, const SecretString& value) { put(object, key, value.view()); }

Json text_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(text(item));
    return out;
}

Json text_object(const TextMap& map) {
    Json out = Json::object();
    for (const auto& [k, v] : map)
        put(out, k, v);
    return out;
}

std::optional<JsonBox> boxed(std::optional<Json> value) {
    if (!value)
        return std::nullopt;
    return JsonBox(std::move(*value));
}

}  // namespace

Result<OAuth2Config> read_oauth2_config(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct OAuth2Config",
                                     {"provider", "flow", "client_id", "token_url", "authorization_url",
                                      "device_authorization_url", "scopes", "extra_auth_params", "token_auth_method",
                                      "redirect_uri"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    OAuth2Config c;
    READ_INTO(c.provider, r.str("provider"));
    READ_INTO(c.flow, r.str("flow"));
    READ_INTO(c.client_id, r.str("client_id"));
    READ_INTO(c.token_url, r.str("token_url"));
    READ_INTO(c.authorization_url, r.opt_str("authorization_url"));
    READ_INTO(c.device_authorization_url, r.opt_str("device_authorization_url"));
    READ_INTO(c.scopes, r.str_list("scopes"));
    READ_INTO(c.extra_auth_params, r.text_map("extra_auth_params"));
    READ_INTO(c.token_auth_method, r.str("token_auth_method"));
    READ_INTO(c.redirect_uri, r.opt_str("redirect_uri"));
    return c;
}

JsonBox to_json(const OAuth2Config& c) {
    Json o = Json::object();
    put(o, "provider", c.provider);
    put(o, "flow", c.flow);
    put(o, "client_id", c.client_id);
    put(o, "token_url", c.token_url);
    put_opt(o, "authorization_url", c.authorization_url);
    put_opt(o, "device_authorization_url", c.device_authorization_url);
    o["scopes"] = text_list(c.scopes);
    o["extra_auth_params"] = text_object(c.extra_auth_params);
    put(o, "token_auth_method", c.token_auth_method);
    put_opt(o, "redirect_uri", c.redirect_uri);
    return JsonBox(std::move(o));
}

Result<OAuth2State> read_oauth2_state(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(
        doc, value, "struct OAuth2State",
        {"access_token", "token_type", "expires_at", "scope", "account", "authorized_at", "needs_reauth"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    OAuth2State s;
    READ_INTO(s.access_token, r.opt_secret_str("access_token"));
    READ_INTO(s.token_type, r.opt_str("token_type"));
    READ_INTO(s.expires_at, r.opt_i64("expires_at"));
    READ_INTO(s.scope, r.opt_str("scope"));
    READ_INTO(s.account, r.opt_str("account"));
    READ_INTO(s.authorized_at, r.opt_str("authorized_at"));
    READ_INTO(s.needs_reauth, r.opt_boolean("needs_reauth"));
    return s;
}

JsonBox to_json(const OAuth2State& s) {
    Json o = Json::object();
    if (s.access_token)
        put_secret(o, "access_token", *s.access_token);
    put_opt(o, "token_type", s.token_type);
    if (s.expires_at)
        o["expires_at"] = *s.expires_at;
    put_opt(o, "scope", s.scope);
    put_opt(o, "account", s.account);
    put_opt(o, "authorized_at", s.authorized_at);
    if (s.needs_reauth)
        o["needs_reauth"] = *s.needs_reauth;
    return JsonBox(std::move(o));
}

Result<SaConfig> read_sa_config(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct SaConfig",
                                     {"client_email", "project_id", "token_uri", "scopes", "subject"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    SaConfig c;
    READ_INTO(c.client_email, r.str("client_email"));
    READ_INTO(c.project_id, r.opt_str("project_id"));
    READ_INTO(c.token_uri, r.str("token_uri"));
    READ_INTO(c.scopes, r.str_list("scopes"));
    READ_INTO(c.subject, r.opt_str("subject"));
    return c;
}

JsonBox to_json(const SaConfig& c) {
    Json o = Json::object();
    put(o, "client_email", c.client_email);
    put_opt(o, "project_id", c.project_id);
    put(o, "token_uri", c.token_uri);
    o["scopes"] = text_list(c.scopes);
    put_opt(o, "subject", c.subject);
    return JsonBox(std::move(o));
}

Result<SaCachedToken> read_sa_cached_token(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct CachedToken", {"access_token", "expires_at"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    SaCachedToken t;
    READ_INTO(t.access_token, r.secret_str("access_token"));
    READ_INTO(t.expires_at, r.i64("expires_at"));
    return t;
}

JsonBox to_json(const SaCachedToken& t) {
    Json o = Json::object();
    put_secret(o, "access_token", t.access_token);
    o["expires_at"] = t.expires_at;
    return JsonBox(std::move(o));
}

Result<std::map<std::string, SaCachedToken>> read_sa_token_map(const Json& value, const Document* doc) {
    if (!value.is_object())
        return ct::base::Error::invalid("invalid type: expected a map");
    std::map<std::string, SaCachedToken> out;
    for (const auto& [key, entry] : value.get_ref<const Json::object_t&>()) {
        auto token = read_sa_cached_token(entry, doc);
        if (!token)
            return std::move(token).error();
        out.emplace(ct::base::json::to_std(key), std::move(*token));
    }
    return out;
}

JsonBox sa_token_map_to_json(const std::map<std::string, SaCachedToken>& tokens) {
    Json o = Json::object();
    for (const auto& [key, token] : tokens)
        o[text(key)] = std::move(*to_json(token));
    return JsonBox(std::move(o));
}

Result<GitHubAppConfig> read_github_app_config(const Json& value, const Document* doc) {
    auto opened =
        RecordReader::open(doc, value, "struct GitHubAppConfig", {"app_id", "installation_id", "api_base_url"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    GitHubAppConfig c;
    READ_INTO(c.app_id, r.str("app_id"));
    READ_INTO(c.installation_id, r.opt_str("installation_id"));
    READ_INTO(c.api_base_url, r.str("api_base_url"));
    return c;
}

JsonBox to_json(const GitHubAppConfig& c) {
    Json o = Json::object();
    put(o, "app_id", c.app_id);
    put_opt(o, "installation_id", c.installation_id);
    put(o, "api_base_url", c.api_base_url);
    return JsonBox(std::move(o));
}

Result<GitHubCachedToken> read_github_cached_token(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct CachedToken",
                                     {"token", "expires_at", "permissions", "repository_selection"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    GitHubCachedToken t;
    READ_INTO(t.token, r.secret_str("token"));
    READ_INTO(t.expires_at, r.i64("expires_at"));
    std::optional<Json> any;
    READ_INTO(any, r.opt_any("permissions"));
    t.permissions = boxed(std::move(any));
    READ_INTO(any, r.opt_any("repository_selection"));
    t.repository_selection = boxed(std::move(any));
    return t;
}

JsonBox to_json(const GitHubCachedToken& t) {
    Json o = Json::object();
    put_secret(o, "token", t.token);
    o["expires_at"] = t.expires_at;
    if (t.permissions)
        o["permissions"] = **t.permissions;
    if (t.repository_selection)
        o["repository_selection"] = **t.repository_selection;
    return JsonBox(std::move(o));
}

Result<JwtConfig> read_jwt_config(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(
        doc, value, "struct JwtConfig",
        {"algorithm", "issuer", "subject", "audience", "key_id", "lifetime_seconds", "claims", "header"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    JwtConfig c;
    READ_INTO(c.algorithm, r.str("algorithm"));
    READ_INTO(c.issuer, r.opt_str("issuer"));
    READ_INTO(c.subject, r.opt_str("subject"));
    std::optional<Json> audience;
    READ_INTO(audience, r.opt_any("audience"));
    c.audience = boxed(std::move(audience));
    READ_INTO(c.key_id, r.opt_str("key_id"));
    READ_INTO(c.lifetime_seconds, r.i64("lifetime_seconds"));
    Json object;
    READ_INTO(object, r.object("claims"));
    c.claims = JsonBox(std::move(object));
    READ_INTO(object, r.object("header"));
    c.header = JsonBox(std::move(object));
    return c;
}

JsonBox to_json(const JwtConfig& c) {
    Json o = Json::object();
    put(o, "algorithm", c.algorithm);
    put_opt(o, "issuer", c.issuer);
    put_opt(o, "subject", c.subject);
    if (c.audience)
        o["audience"] = **c.audience;
    put_opt(o, "key_id", c.key_id);
    o["lifetime_seconds"] = c.lifetime_seconds;
    o["claims"] = c.claims->is_object() ? *c.claims : Json::object();
    o["header"] = c.header->is_object() ? *c.header : Json::object();
    return JsonBox(std::move(o));
}

Result<TotpConfig> read_totp_config(const Json& value, const Document* doc) {
    auto opened =
        RecordReader::open(doc, value, "struct TotpConfig", {"issuer", "account", "digits", "period", "algorithm"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    TotpConfig c;
    READ_INTO(c.issuer, r.opt_str("issuer"));
    READ_INTO(c.account, r.opt_str("account"));
    READ_INTO(c.digits, r.u32("digits"));
    READ_INTO(c.period, r.u64("period"));
    READ_INTO(c.algorithm, r.str("algorithm"));
    return c;
}

JsonBox to_json(const TotpConfig& c) {
    Json o = Json::object();
    put_opt(o, "issuer", c.issuer);
    put_opt(o, "account", c.account);
    o["digits"] = c.digits;
    o["period"] = c.period;
    put(o, "algorithm", c.algorithm);
    return JsonBox(std::move(o));
}

Result<MfaTotpRef> read_mfa_totp_ref(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct MfaTotpRef", {"type", "name"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    MfaTotpRef ref;
    READ_INTO(ref.type, r.str("type"));
    READ_INTO(ref.name, r.str("name"));
    return ref;
}

JsonBox to_json(const MfaTotpRef& ref) {
    Json o = Json::object();
    put(o, "type", ref.type);
    put(o, "name", ref.name);
    return JsonBox(std::move(o));
}

Result<AwsConfig> read_aws_config(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct AwsConfig",
                                     {"access_key_id", "region", "role_arn", "external_id", "role_session_name",
                                      "duration_seconds", "mfa_serial", "mfa_totp"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    AwsConfig c;
    READ_INTO(c.access_key_id, r.str("access_key_id"));
    READ_INTO(c.region, r.str("region"));
    READ_INTO(c.role_arn, r.opt_str("role_arn"));
    READ_INTO(c.external_id, r.opt_str("external_id"));
    READ_INTO(c.role_session_name, r.str("role_session_name"));
    READ_INTO(c.duration_seconds, r.i64("duration_seconds"));
    READ_INTO(c.mfa_serial, r.opt_str("mfa_serial"));
    if (const Json* ref = r.get_present("mfa_totp")) {
        auto read = read_mfa_totp_ref(*ref, doc);
        if (!read)
            return std::move(read).error();
        c.mfa_totp = std::move(*read);
    }
    return c;
}

JsonBox to_json(const AwsConfig& c) {
    Json o = Json::object();
    put(o, "access_key_id", c.access_key_id);
    put(o, "region", c.region);
    put_opt(o, "role_arn", c.role_arn);
    put_opt(o, "external_id", c.external_id);
    put(o, "role_session_name", c.role_session_name);
    o["duration_seconds"] = c.duration_seconds;
    put_opt(o, "mfa_serial", c.mfa_serial);
    if (c.mfa_totp)
        o["mfa_totp"] = std::move(*to_json(*c.mfa_totp));
    return JsonBox(std::move(o));
}

Result<SessionCreds> read_session_creds(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct SessionCreds",
                                     {"access_key_id", "secret_access_key", "session_token", "expiration"});
    if (!opened)
        return std::move(opened).error();
    const RecordReader& r = *opened;
    SessionCreds s;
    READ_INTO(s.access_key_id, r.str("access_key_id"));
    READ_INTO(s.secret_access_key, r.secret_str("secret_access_key"));
    READ_INTO(s.session_token, r.secret_str("session_token"));
    READ_INTO(s.expiration, r.i64("expiration"));
    return s;
}

JsonBox to_json(const SessionCreds& s) {
    Json o = Json::object();
    put(o, "access_key_id", s.access_key_id);
    put_secret(o, "secret_access_key", s.secret_access_key);
    put_secret(o, "session_token", s.session_token);
    o["expiration"] = s.expiration;
    return JsonBox(std::move(o));
}

Result<TemplateTimeout> read_template_timeout(const Json& value, const Document* doc) {
    auto opened = RecordReader::open(doc, value, "struct TemplateTimeout", {"client_timeout_hint_s"});
    if (!opened)
        return std::move(opened).error();
    TemplateTimeout t;
    READ_INTO(t.client_timeout_hint_s, opened->opt_u64("client_timeout_hint_s"));
    return t;
}

Result<TemplateTimeout> read_template_timeout_text(std::string_view text) {
    auto doc = ct::base::json::parse(text);
    if (!doc)
        return std::move(doc).error();
    return read_template_timeout(doc->root(), &*doc);
}

JsonBox to_json(const TemplateTimeout& t) {
    Json o = Json::object();
    if (t.client_timeout_hint_s)
        o["client_timeout_hint_s"] = *t.client_timeout_hint_s;
    return JsonBox(std::move(o));
}

OAuth2State read_oauth2_state_leniently(const Json* state) {
    if (!state)
        return {};
    auto read = read_oauth2_state(*state);
    return read ? std::move(*read) : OAuth2State{};
}

std::map<std::string, SaCachedToken> read_sa_tokens_leniently(const Json* state) {
    const Json* tokens = state ? ct::base::json::find_member(*state, "tokens") : nullptr;
    if (!tokens)
        return {};
    auto read = read_sa_token_map(*tokens);
    return read ? std::move(*read) : std::map<std::string, SaCachedToken>{};
}

std::optional<GitHubCachedToken> read_github_token_leniently(const Json* state) {
    const Json* token = state ? ct::base::json::find_member(*state, "token") : nullptr;
    if (!token)
        return std::nullopt;
    auto read = read_github_cached_token(*token);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

}  // namespace ct::protocols

#undef READ_INTO
