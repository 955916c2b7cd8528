/*
 * Validates OAuth 2.0 credentials, loads them from the vault and answers requests for an access
 * token. A request first tries the stored token; failing that, it builds a client_credentials or
 * refresh_token grant, posts it with the client's authentication, and stores the reply before
 * answering. A refresh refused with invalid_grant instead marks the record as needing a new login.
 * The vault record is the only state carried between calls, and the generation read at load
 * travels with the later write. Form fields and headers are passed on as views, so the secrets
 * behind them must stay alive until the post has finished.
 */
#include "ct-protocols/oauth2.hpp"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/result.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/time.hpp"
#include "ct-base/whole_number.hpp"
#include "ct-i18n/language.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-net/url.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/options.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/record_fields.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::find_member;
using ct::i18n::pick_text;

namespace {

// The order matters only to the option check; the branches in validate_oauth2_credential compare
// by name and treat whatever is neither of the other two as device_code.
constexpr std::string_view kFlows[] = {"authorization_code", "device_code", "client_credentials"};
constexpr std::string_view kAuthMethods[] = {"client_secret_post", "client_secret_basic", "none"};
// Parameters the login sets itself.
constexpr std::string_view kReservedAuthParams[] = {"client_id",     "redirect_uri",          "state",
                                                    "code_challenge", "code_challenge_method", "response_type",
                                                    "scope"};

// The endpoint URL under `name`: string rule, then the endpoint rule's normal form.
Result<std::string> endpoint_option(const Json& config, std::string_view name) {
    auto text = string_option_max_chars(find_member(config, name), name, 2000);
    if (!text)
        return std::move(text).error();
    return check_endpoint_url(*text, name);
}

// The form encoding of a text, kept in wiping storage.
SecretString form_encoded_secret(std::string_view text) {
    std::string encoded = ct::net::form_urlencode(text);
    SecretString out(encoded);
    std::fill(encoded.begin(), encoded.end(), '\0');
    return out;
}

}  // namespace

// Reads the options in a fixed order and returns the first error, so a config with several
// mistakes reports one at a time. The order also carries meaning: the secret is read before the
// authentication method, whose default depends on it, and the flow before the URLs it requires.
Result<CheckedCredential<OAuth2Config>> validate_oauth2_credential(const Json& config, const Json& secrets) {
    CheckedCredential<OAuth2Config> out;
    OAuth2Config& c = out.config;

    auto flow = enum_option(find_member(config, "flow"), "flow", kFlows, "authorization_code");
    if (!flow)
        return std::move(flow).error();
    c.flow = std::move(*flow);

    std::optional<SecretString> client_secret;
    const Json* given_secret = find_member(secrets, "client_secret");
    // A missing, null or empty secret counts as not given, which leaves room for public clients; a
    // value of another kind goes on to the check and is judged there.
    if (given_secret && !given_secret->is_null() &&
        !(given_secret->is_string() && given_secret->get_ref<const ct::base::json::String&>().empty())) {
        auto secret = secret_string_option(given_secret, "client_secret", 2000);
        if (!secret)
            return std::move(secret).error();
        client_secret = std::move(*secret);
    }

    const auto provider = ct::base::json::text_member(config, "provider");
    // The provider is a free label and is not checked against a list. It later selects the hint in
    // refresh_refused.
    c.provider = (provider && !provider->empty()) ? std::string(*provider) : "custom";

    auto client_id = string_option_max_chars(find_member(config, "client_id"), "client_id", 500);
    if (!client_id)
        return std::move(client_id).error();
    c.client_id = std::move(*client_id);

    // Required for all three flows, unlike the authorization and device URLs further down.
    auto token_url = endpoint_option(config, "token_url");
    if (!token_url)
        return std::move(token_url).error();
    c.token_url = std::move(*token_url);

    auto scopes = string_list_option(find_member(config, "scopes"), "scopes", 50);
    if (!scopes)
        return std::move(scopes).error();
    c.scopes = std::move(*scopes);

    auto extra = string_map_option(find_member(config, "extra_auth_params"), "extra_auth_params", 20);
    if (!extra)
        return std::move(extra).error();
    c.extra_auth_params = std::move(*extra);

    // With no method named, a client that has a secret sends it in the form, and one without a
    // secret sends only its id.
    auto method = enum_option(find_member(config, "token_auth_method"), "token_auth_method", kAuthMethods,
                              client_secret ? "client_secret_post" : "none");
    if (!method)
        return std::move(method).error();
    c.token_auth_method = std::move(*method);

    // The reverse is allowed: a secret given together with "none" is stored, but
    // oauth2_client_auth then sends the client_id alone.
    if (c.token_auth_method != "none" && !client_secret)
        return Error::invalid(
            pick_text(c.token_auth_method + " 需要 client_secret", c.token_auth_method + " requires client_secret"));

    if (c.flow == "authorization_code") {
        auto auth_url = endpoint_option(config, "authorization_url");
        if (!auth_url)
            return std::move(auth_url).error();
        c.authorization_url = std::move(*auth_url);
        const Json* redirect = find_member(config, "redirect_uri");
        // Optional: when it is absent or null, the config is stored without a redirect address.
        if (redirect && !redirect->is_null()) {
            auto checked = check_loopback_redirect_uri(redirect);
            if (!checked)
                return std::move(checked).error();
            c.redirect_uri = std::move(*checked);
        }
    } else if (c.flow == "client_credentials") {
        if (!client_secret)
            return Error::invalid(pick_text("client_credentials 流程需要 client_secret",
                                            "The client_credentials flow requires client_secret"));
    } else {
        auto device_url = endpoint_option(config, "device_authorization_url");
        if (!device_url)
            return std::move(device_url).error();
        c.device_authorization_url = std::move(*device_url);
    }

    // Runs whatever the flow is, so a config that passes never carries a second value for a
    // parameter the login sets.
    for (const std::string_view reserved : kReservedAuthParams)
        if (name_set_contains(c.extra_auth_params, reserved)) {
            const std::string key(reserved);
            return Error::invalid(
                pick_text("extra_auth_params 不能包含 " + key, "extra_auth_params must not contain " + key));
        }

    // Moved only now, because the checks above still ask whether a secret was given.
    if (client_secret)
        out.secrets.emplace("client_secret", std::move(*client_secret));
    return out;
}

// Puts the client's identity where the configured method wants it: in form fields for
// client_secret_post and none, in an Authorization header for client_secret_basic. The result owns
// its texts, so it does not depend on the config or the secret map staying alive.
ClientAuth oauth2_client_auth(const OAuth2Config& config, const SecretMap& secrets) {
    ClientAuth auth;
    const auto found = secrets.find("client_secret");
    const SecretString secret = found != secrets.end() ? found->second : SecretString();
    if (config.token_auth_method == "client_secret_post") {
        auth.form.emplace_back("client_id", SecretString(config.client_id));
        auth.form.emplace_back("client_secret", secret);
    } else if (config.token_auth_method == "client_secret_basic") {
        // RFC 6749 section 2.3.1: both parts form-encoded before they are joined.
        SecretString pair = form_encoded_secret(config.client_id);
        // The separator is added after encoding, so a colon inside the id cannot be mistaken for
        // it: the id a:b becomes a%3Ab, and the first plain colon ends the id.
        pair.push_back(':');
        pair.append(form_encoded_secret(secret.view()).view());
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
        std::string encoded = ct::base::base64_encode(bytes);
        SecretString value("Basic ");
        value.append(encoded);
        std::fill(encoded.begin(), encoded.end(), '\0');
        auth.headers.emplace_back("Authorization", std::move(value));
    } else {
        // A client without authentication still has to say who it is, so the id goes into the
        // form.
        auth.form.emplace_back("client_id", SecretString(config.client_id));
    }
    return auth;
}

// Accepts plain http to this machine only and returns the address in the URL library's normal
// form, not as typed. A user name, a password, a fragment or port 0 is refused, while a missing
// port is accepted.
Result<std::string> check_loopback_redirect_uri(const Json* value) {
    auto text = string_option_max_chars(value, "redirect_uri", 300);
    if (!text)
        return std::move(text).error();
    const auto url = ct::net::parse_url(*text);
    // Hosts are compared whole, so a longer name that merely begins with localhost fails. The IPv6
    // form is matched with its brackets, and url is tested first because the other conditions read
    // through it.
    const bool loopback = url && url->scheme == "http" &&
                          (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]") &&
                          url->username.empty() && url->password.empty() && !url->fragment &&
                          !(url->port && *url->port == 0);
    if (!loopback)
        return Error::invalid(pick_text("redirect_uri 必须是本机回环地址，如 http://127.0.0.1:8765/callback",
                                        "redirect_uri must be a local loopback address, e.g. "
                                        "http://127.0.0.1:8765/callback"));
    return ct::net::serialize_url(*url);
}

// Gathers what a token request needs into one value: the record, its parsed config, its secrets
// and its state. A wrong kind or an unreadable config ends the load, while a missing state or
// missing secrets do not.
Result<LoadedOAuth2Credential> load_oauth2_credential(const ct::vault::Vault& vault, std::string_view type,
                                                      std::string_view name) {
    auto found = ct::vault::get_credential(vault, type, name);
    if (!found)
        return std::move(found).error();
    // A record without a kind also differs from oauth2 and is refused.
    if (found->record.kind != ct::vault::Kind::oauth2) {
        const std::string pair = "\"" + found->type + "/" + found->name + "\"";
        return Error::invalid(pick_text(pair + " 不是 OAuth 2.0 凭证", pair + " is not an OAuth 2.0 credential"));
    }
    LoadedOAuth2Credential out;
    out.record = std::move(found->record);
    const Json null_value;
    // A missing config is handed to the reader as JSON null, so both cases are judged in one
    // place.
    auto config = read_oauth2_config(out.record.config ? **out.record.config : null_value);
    if (!config)
        return Error::invalid(pick_text("OAuth2 配置已损坏", "OAuth2 configuration is corrupted"));
    out.config = std::move(*config);
    // Without stored secrets the map stays empty, and later lookups simply find nothing.
    if (out.record.secrets)
        out.secrets = *out.record.secrets;
    out.state = read_oauth2_state_leniently(out.record.state ? &**out.record.state : nullptr);
    return out;
}

// The host alone, without path or query, for naming a server in an error message; a text that does
// not parse gives an empty string.
std::string url_host(std::string_view url) {
    const auto parsed = ct::net::parse_url(url);
    return parsed ? parsed->host : std::string();
}

// The pattern is anchored at the start and includes the slash after the host, so neither a longer
// host name nor the same text further along another URL matches. It is compiled once, on the first
// call.
bool is_microsoft_token_endpoint(std::string_view token_url) {
    static const re2::RE2 pattern("^https://login\\.microsoftonline\\.com/");
    return re2::RE2::PartialMatch(re2::StringPiece(token_url.data(), token_url.size()), pattern);
}

namespace {

// Some servers (Azure AD's v1 endpoint among them) send expires_in as a JSON string of
// digits. Only plain digits are read: a sign, blanks, a fraction or an exponent is refused,
// and so is a number beyond 64 bits, which no range check would pass anyway.
std::optional<double> decimal_text_seconds(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const Json::string_t&>();
    // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits, so longer text is
    // refused before it is read. This also turns away a small number padded with zeros beyond that
    // length.
    if (text.size() > 20)
        return std::nullopt;
    const auto seconds = ct::base::read_whole_number(std::string_view(text.data(), text.size()));
    if (!seconds)
        return std::nullopt;
    return static_cast<double>(*seconds);
}

}  // namespace

// Turns a lifetime in seconds into an absolute time in milliseconds. An empty optional is a
// success and means that no expiry is known; an error means that a lifetime was given but cannot
// be used.
Result<std::optional<std::int64_t>> expires_at_from_expires_in(const ct::base::Clock& clock, const Json* expires_in,
                                                               std::optional<std::int64_t> default_seconds) {
    if (!expires_in && !default_seconds)
        return std::optional<std::int64_t>();
    const Error invalid = Error::invalid(pick_text("token 响应的 expires_in 无效或超出支持范围",
                                                   "Token response expires_in is invalid or outside the supported range"));
    double seconds = 0;
    // The default stands in only for an absent member. A JSON null is present, is neither a number
    // nor a string, and so ends in the error.
    if (!expires_in)
        seconds = static_cast<double>(*default_seconds);
    else if (expires_in->is_number())
        seconds = expires_in->get<double>();
    else if (const auto digits = decimal_text_seconds(*expires_in))
        seconds = *digits;
    else
        return invalid;
    // Zero and negative lifetimes are refused, but fractions count: 0.5 seconds becomes 500
    // milliseconds.
    if (!std::isfinite(seconds) || seconds <= 0)
        return invalid;
    const std::int64_t now = now_millis(clock);
    // Checked against the room left before it is added: the sum can then neither overflow
    // nor pass the year 9999. Doubles hold both sides exactly in this range.
    const double room = static_cast<double>(ct::base::kMaxRfc3339Millis) - static_cast<double>(now);
    // A huge value such as 1e308 becomes infinity when multiplied and fails this comparison, so
    // the cast below sees only numbers that fit. If the clock is already past the limit, the room
    // is negative and no lifetime passes.
    if (!(seconds * 1000 <= room))
        return invalid;
    // With now at 1700000000000 and 3600 seconds, the result is 1700003600000. The cast drops what
    // is left below a millisecond.
    const std::int64_t expires_at = now + static_cast<std::int64_t>(seconds * 1000);
    if (expires_at > ct::base::kMaxRfc3339Millis)
        return invalid;
    return std::optional<std::int64_t>(expires_at);
}

// Reads the part between the first and second dot as base64url JSON and returns it if it is an
// object. The header and signature parts are not looked at. A failure at any step gives no value
// rather than an error, so a malformed id_token does not spoil the token response around it.
std::optional<Json> id_token_claims(std::string_view id_token) {
    const std::size_t first = id_token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::string_view payload = id_token.substr(first + 1);
    // A text with only one dot is accepted, and everything after that dot is then the payload.
    if (const std::size_t second = payload.find('.'); second != std::string_view::npos)
        payload = payload.substr(0, second);
    auto bytes = ct::base::base64url_decode(payload);
    if (!bytes)
        return std::nullopt;
    const ct::base::SecretString text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Wiped only after the text has been copied into wiping storage; parsing works from that copy.
    ct::base::secure_wipe(bytes->data(), bytes->size());
    auto doc = ct::base::json::parse(text.view());
    if (!doc.ok())
        return std::nullopt;
    Json claims = doc->release();
    if (!claims.is_object())
        return std::nullopt;
    return claims;
}

namespace {

// An absent member and one that is not a string give the same empty result, so callers can fall
// back with a single test.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
    const Json* value = find_member(object, name);
    if (!value || !value->is_string())
        return std::nullopt;
    const auto& text = value->get_ref<const ct::base::json::String&>();
    return std::string(text.data(), text.size());
}

// The first of email, preferred_username and upn that the claims hold decides alone.
std::optional<std::string> account_of(const Json& body) {
    const Json* id_token = find_member(body, "id_token");
    if (!id_token || !id_token->is_string())
        return std::nullopt;
    const auto& token = id_token->get_ref<const ct::base::json::String&>();
    const auto claims = id_token_claims(std::string_view(token.data(), token.size()));
    if (!claims)
        return std::nullopt;
    // If email is present but holds a number, the result is empty even when upn holds a usable
    // string. The order of the names is therefore part of the behaviour.
    for (const char* key : {"email", "preferred_username", "upn"})
        if (find_member(*claims, key))
            return string_member(*claims, key);
    return std::nullopt;
}

}  // namespace

// Merges a token response into the stored record through write_back. The new state is built from
// the response, with the stored scope, account and authorization time filling gaps, and then
// replaces the old state as a whole.
ct::base::Status store_oauth2_tokens(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                     const TokenWriteTarget& target, const ParsedTokenResponse& parsed) {
    return write_back(vault, clock, target, ct::vault::Kind::oauth2, [&](ct::vault::CredentialRecord& record) {
        // Must run before the state is read below. A new login starts from an empty state, so the
        // scope, account and authorization time of the previous one cannot leak into it, and an
        // old refresh token does not survive a login that brought none.
        if (parsed.new_authorization) {
            ct::vault::set_state(record, Json::object());
            ct::vault::remove_secret(record, "refresh_token");
        }
        const OAuth2State current = read_oauth2_state_leniently(record.state ? &record.state->get() : nullptr);
        OAuth2State next;
        next.access_token = parsed.access_token;
        next.token_type = parsed.token_type;
        next.expires_at = parsed.expires_at;
        next.scope = parsed.scope ? parsed.scope : current.scope;
        next.account = parsed.account ? parsed.account : current.account;
        // A refresh keeps the time of the original login. The clock value used for a first one is
        // clamped so that it lies within the range a date can be written for.
        next.authorized_at = current.authorized_at
                                 ? current.authorized_at
                                 : datetime_from_millis(std::clamp<std::int64_t>(now_millis(clock), 0,
                                                                                 ct::base::kMaxRfc3339Millis));
        next.needs_reauth = false;
        ct::vault::set_state(record, std::move(*to_json(next)));
        // A refresh response may leave out the refresh token, which means the old one stays in
        // use, so the stored one is replaced only when a new one came.
        if (parsed.refresh_token)
            ct::vault::set_secret(record, "refresh_token", *parsed.refresh_token);
    });
}

// Checks the response, stores it and returns what the caller needs to answer. Both checks that can
// refuse the response come before the write, so a missing access_token or an unusable expires_in
// leaves the record as it was.
Result<ReadTokenResponse> parse_token_response(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                               const TokenWriteTarget& target, const ProtocolResponse& response,
                                               bool new_authorization) {
    const Json& body = response_json_object(response);
    const Json* access_token = find_member(body, "access_token");
    if (!access_token || !access_token->is_string())
        return Error::invalid(pick_text("token 响应缺少 access_token", "Token response is missing access_token"));
    // No default lifetime is passed, so a response without expires_in is stored as a token with no
    // known expiry.
    auto expires_at = expires_at_from_expires_in(clock, find_member(body, "expires_in"), std::nullopt);
    if (!expires_at)
        return std::move(expires_at).error();

    ParsedTokenResponse parsed;
    const auto& token_text = access_token->get_ref<const ct::base::json::String&>();
    parsed.access_token = SecretString(std::string_view(token_text.data(), token_text.size()));
    parsed.expires_at = *expires_at;
    parsed.token_type = string_member(body, "token_type").value_or("Bearer");
    parsed.scope = string_member(body, "scope");
    parsed.account = account_of(body);
    // A refresh token that is not a string is treated as absent and does not fail the response.
    if (const Json* refresh = find_member(body, "refresh_token"); refresh && refresh->is_string()) {
        const auto& text = refresh->get_ref<const ct::base::json::String&>();
        parsed.refresh_token = SecretString(std::string_view(text.data(), text.size()));
    }
    parsed.new_authorization = new_authorization;
    // Comes before the moves below, which empty the parsed fields that the store still has to
    // read.
    CT_TRY(store_oauth2_tokens(vault, clock, target, parsed));

    ReadTokenResponse out;
    out.state.access_token = std::move(parsed.access_token);
    out.state.token_type = std::move(parsed.token_type);
    out.state.expires_at = parsed.expires_at;
    out.state.scope = std::move(parsed.scope);
    out.state.account = std::move(parsed.account);
    out.state.needs_reauth = false;
    // The caller learns only whether a refresh token came, not its text. The field was not moved
    // from, so the test still holds.
    out.refresh_token_received = parsed.refresh_token.has_value();
    return out;
}

}  // namespace ct::protocols

namespace ct::protocols {

namespace {

// One minute in milliseconds, the unit that expires_at uses. It is passed to is_token_fresh when
// deciding whether a stored token can be answered without a request.
constexpr std::int64_t kOAuth2FreshnessMargin = 60000;

// A missing text becomes JSON null, which keeps its key in the answer.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(ct::vault::fields::json_text(*text)) : Json();
}

Error not_authorized(const std::string& pair) {
    return Error::other(pick_text(pair + " 尚未授权或授权已过期，请调用 credential_oauth_login 授权。",
                                  pair + " is not authorized or its authorization has expired; call "
                                         "credential_oauth_login to authorize."));
}

// The extra hint appears only if the stored provider is exactly "google"; otherwise the hint is
// empty and the sentence reads on without it.
Error refresh_refused(const std::string& pair, const OAuth2Config& config) {
    const bool google = config.provider == "google";
    const std::string hint_zh = google ? "；Testing 状态的 Google 应用 7 天过期" : "";
    const std::string hint_en = google ? "; Google apps in Testing status expire after 7 days" : "";
    return Error::other(pick_text(pair + " 的授权已失效（refresh token 被撤销或过期" + hint_zh +
                                      "）。请调用 credential_oauth_login 重新授权。",
                                  "Authorization for " + pair +
                                      " is no longer valid (the refresh token was revoked or expired" + hint_en +
                                      "). Call credential_oauth_login to re-authorize."));
}

}  // namespace

// The views borrow both names and values, so the fields must outlive the result and must not be
// changed while it is in use.
std::vector<std::pair<std::string_view, std::string_view>> secret_field_views(const std::vector<SecretField>& fields) {
    std::vector<std::pair<std::string_view, std::string_view>> views;
    // The two spare places fit the most that request_token appends, client_id and client_secret,
    // so adding them does not reallocate.
    views.reserve(fields.size() + 2);
    for (const auto& [field, value] : fields)
        views.emplace_back(field, value.view());
    return views;
}

// Sends one grant to the token endpoint together with the client's authentication. A refresh with
// client_secret_post carries four form fields: grant_type, refresh_token, client_id and
// client_secret. The arguments are references, so the caller must keep them alive until the
// coroutine completes.
boost::asio::awaitable<Result<ProtocolResponse>> request_token(const ProtocolEnv& env,
                                                               const std::vector<SecretField>& fields,
                                                               const OAuth2Config& config, const SecretMap& secrets) {
    const ClientAuth auth = oauth2_client_auth(config, secrets);
    std::vector<ct::net::FormField> form = secret_field_views(fields);
    for (const auto& [field, value] : auth.form)
        form.emplace_back(field, value.view());
    const std::vector<ct::net::HeaderField> headers = secret_field_views(auth.headers);
    // Awaited here instead of handing the inner operation back, because form and headers point
    // into auth, which lives in this coroutine's frame.
    co_return co_await post_form(env, config.token_url, form, headers);
}

// A success status alone is not enough: a 200 answer whose body holds an error, or whose
// access_token is not a string, counts as a failure and takes the error path in
// oauth2_access_token.
bool has_access_token(const ProtocolResponse& response) {
    if (response.status < 200 || response.status > 299 || !response.json->is_object())
        return false;
    const Json* token = find_member(*response.json, "access_token");
    return token && token->is_string();
}

// Writes the same five keys whatever the state holds, with null for what is unknown; only the
// token type has a default, Bearer.
ct::base::json::JsonBox oauth2_token_answer(const OAuth2State& state) {
    Json answer = Json::object();
    answer["access_token"] = state.access_token ? Json(ct::vault::fields::json_text(state.access_token->view())) : Json();
    answer["token_type"] = text_or_null(state.token_type.value_or("Bearer"));
    answer["expires_at"] = state.expires_at ? expiry_json(*state.expires_at) : Json();
    answer["scope"] = text_or_null(state.scope);
    answer["account"] = text_or_null(state.account);
    return ct::base::json::JsonBox(std::move(answer));
}

// Answers from the vault if it can and otherwise asks the server. Vault work goes through
// vault_step as a read or a write, while the network request is awaited between such steps, so the
// record can change in the meantime; the write therefore names the generation that was loaded.
boost::asio::awaitable<Result<ct::base::json::JsonBox>> oauth2_access_token(const ProtocolEnv& env,
                                                                           const ct::vault::Vault& vault,
                                                                           const std::string& type,
                                                                           const std::string& name, bool force,
                                                                           const BlockingStep& blocking) {
    const auto load = [&] { return load_oauth2_credential(vault, type, name); };
    CT_CO_ASSIGN_OR_RETURN(const auto loaded, co_await vault_step(blocking, LaneWork::read, load));
    const OAuth2Config& config = loaded.config;
    const OAuth2State& state = loaded.state;
    const TokenWriteTarget target{type, name, loaded.record.generation};
    const std::string pair = quoted_credential(type, name);

    // A token without a known expiry counts as usable until the caller forces a renewal. The order
    // of the tests matters, since the expiry is read only when there is one.
    if (state.access_token && !force &&
        (!state.expires_at || is_token_fresh(env.clock, *state.expires_at, kOAuth2FreshnessMargin)))
        co_return oauth2_token_answer(state);

    std::vector<SecretField> grant;
    bool refresh_grant = false;
    // This flow can ask for a new token at any time, so it does not look for a stored refresh
    // token.
    if (config.flow == "client_credentials") {
        grant.emplace_back("grant_type", SecretString("client_credentials"));
        if (!config.scopes.empty())
            grant.emplace_back("scope", SecretString(ct::base::join_texts(config.scopes, " ")));
    } else if (const auto refresh = loaded.secrets.find("refresh_token"); refresh != loaded.secrets.end()) {
        // Remembered for the error path, where invalid_grant means a dead refresh token only if
        // one was sent.
        refresh_grant = true;
        grant.emplace_back("grant_type", SecretString("refresh_token"));
        grant.emplace_back("refresh_token", refresh->second);
        // For other servers the scope is left out, which under RFC 6749 asks for the scope granted
        // originally.
        if (!config.scopes.empty() && is_microsoft_token_endpoint(config.token_url))
            grant.emplace_back("scope", SecretString(ct::base::join_texts(config.scopes, " ")));
    } else {
        // No way to obtain a token: one stored without an expiry is still all there is.
        if (state.access_token && !state.expires_at)
            co_return oauth2_token_answer(state);
        co_return not_authorized(pair);
    }

    CT_CO_ASSIGN_OR_RETURN(const auto response, co_await request_token(env, grant, config, loaded.secrets));
    if (has_access_token(response)) {
        // Passing false marks this as a renewal, so the stored authorization time and a refresh
        // token the server did not replace are kept.
        const auto store = [&] { return parse_token_response(vault, env.clock, target, response, false); };
        CT_CO_ASSIGN_OR_RETURN(auto read, co_await vault_step(blocking, LaneWork::write, store));
        // The account is the one signed in before; a refresh answer naming another is not
        // trusted to change it.
        read.state.account = state.account;
        co_return oauth2_token_answer(read.state);
    }
    // Only this error on a refresh calls for a new login. Other failures, such as a server error,
    // leave the record unmarked, so a later call can try the same refresh token again.
    if (refresh_grant && ct::base::json::text_member(*response.json, "error") == std::string_view("invalid_grant")) {
        const auto mark = [&] { return mark_oauth2_needs_reauth(vault, env.clock, target); };
        // If the mark cannot be written, that error is returned in place of the request to log in
        // again.
        CT_CO_TRY(co_await vault_step(blocking, LaneWork::write, mark));
        co_return refresh_refused(pair, config);
    }
    // The message gets only the host, which keeps the path and query of the token URL out of it.
    co_return Error::other(token_error_message(url_host(config.token_url), response));
}

}  // namespace ct::protocols
