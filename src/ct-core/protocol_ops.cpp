/*
 * Translates between JSON and the types of the protocol code, in both directions. On the way in,
 * `params` become a setup request, a token request or the form fields of a grant. On the way out,
 * token, device and TOTP results become JSON answers. A device sign-in begins with
 * device_authorization_form and device_start_answer and goes on with device_code_form;
 * device_poll_status then reads a response that brought no token, and device_poll_done reports one
 * that did.
 */
#include "ct-core/protocol_ops.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/text_join.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/index.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/options.hpp"
#include "ct-protocols/token_store.hpp"
#include "ct-protocols/totp.hpp"

namespace ct::core {

using base::Error;
using base::Result;
using base::SecretString;
using base::json::find_member;
using base::json::JsonBox;

namespace {

// A text parameter as the string rules see it: the member when it is a JSON string, else the
// empty text (which every rule here refuses with its length message).
const Json* text_member_or_empty(const Json& params, std::string_view name) {
    // Static because the function returns a pointer to it, which has to stay valid after the
    // return.
    static const Json kEmptyText = Json(String());
    const Json* value = param_present(params, name);
    // A `code` of 123 or null is treated like an empty one, so the caller's length rule gives the
    // message and a wrong type needs no error of its own.
    return value && value->is_string() ? value : &kEmptyText;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(text_value(*text)) : Json(); }

// A JSON string member checked as an endpoint address under `field`; JSON null for any other
// value, the rule's failure for a string that does not pass.
Result<Json> verification_address(const Json* value, std::string_view field) {
    // Null is an answer here, not an error: a response with no address, or with a number in its
    // place, still gets through.
    if (!value || !value->is_string())
        return Json();
    CT_ASSIGN_OR_RETURN(const std::string checked, protocols::check_endpoint_url(view(value->get_ref<const String&>()), field));
    return Json(text_value(checked));
}

}  // namespace

std::optional<vault::Kind> protocol_kind(std::string_view text) {
    // Accepted names come from kAllKinds and kind_name, so a kind added there is accepted here
    // without a change.
    for (const vault::Kind kind : vault::kAllKinds)
        if (kind != vault::Kind::static_ && vault::kind_name(kind) == text)
            return kind;
    return std::nullopt;
}

std::string unknown_protocol_kind_text(std::string_view text) {
    const std::string given(text);
    return i18n::pick_text("未知的协议种类 " + given, "Unknown protocol kind " + given);
}

protocols::ProtocolSetupRequest setup_protocol_request(const Json& params, vault::Kind kind, bool overwrite) {
    protocols::ProtocolSetupRequest request;
    request.type = text_param(params, "type");
    request.name = text_param(params, "name");
    request.kind = kind;
    const Json* config = find_member(params, "config");
    const Json* secrets = find_member(params, "secrets");
    // The conditional yields a new Json in both cases, so the request holds no pointer into
    // `params`.
    request.config = JsonBox(config ? *config : Json());
    request.secrets = JsonBox(secrets ? *secrets : Json());
    request.description = read_str_param(params, "description");
    request.type_description = read_str_param(params, "type_description");
    request.overwrite = overwrite;
    request.reuse_client_secret = read_bool_param(params, "reuseClientSecret");
    return request;
}

std::string not_authorization_code_flow_text(std::string_view type, std::string_view name) {
    const std::string pair = protocols::quoted_credential(type, name);
    return i18n::pick_text(pair + " 不是授权码流程", pair + " does not use the authorization code flow");
}

std::string not_device_code_flow_text(std::string_view type, std::string_view name) {
    const std::string pair = protocols::quoted_credential(type, name);
    return i18n::pick_text(pair + " 不是设备码流程", pair + " does not use the device code flow");
}

Result<std::vector<GrantField>> authorization_code_form(const Json& params) {
    std::vector<GrantField> form;
    form.emplace_back("grant_type", SecretString("authorization_code"));
    // A failed check returns from the function at once, and the fields collected so far are
    // discarded with `form`.
    CT_ASSIGN_OR_RETURN(SecretString code, protocols::secret_string_option(text_member_or_empty(params, "code"), "code", 4000));
    form.emplace_back("code", std::move(code));
    CT_ASSIGN_OR_RETURN(SecretString verifier, protocols::secret_string_option(text_member_or_empty(params, "code_verifier"),
                                                                               "code_verifier", 200));
    form.emplace_back("code_verifier", std::move(verifier));
    // The member is passed on as found, null pointer included, so the check itself decides about a
    // missing or non-string value. The form then takes the text it returned, not the parameter.
    CT_ASSIGN_OR_RETURN(const std::string redirect,
                        protocols::check_loopback_redirect_uri(find_member(params, "redirect_uri")));
    form.emplace_back("redirect_uri", SecretString(redirect));
    return form;
}

Result<std::vector<GrantField>> device_code_form(const Json& params) {
    std::vector<GrantField> form;
    form.emplace_back("grant_type", SecretString("urn:ietf:params:oauth:grant-type:device_code"));
    CT_ASSIGN_OR_RETURN(SecretString device_code, protocols::secret_string_option(text_member_or_empty(params, "device_code"),
                                                                                  "device_code", 2000));
    form.emplace_back("device_code", std::move(device_code));
    return form;
}

std::vector<GrantField> device_authorization_form(const protocols::OAuth2Config& config) {
    std::vector<GrantField> form;
    form.emplace_back("client_id", SecretString(config.client_id));
    // The scope field is optional in this request, so without scopes it is left out rather than
    // sent empty.
    if (!config.scopes.empty())
        form.emplace_back("scope", SecretString(base::join_texts(config.scopes, " ")));
    return form;
}

Json token_summary(const protocols::ReadTokenResponse& read) {
    Json out = Json::object();
    out["account"] = text_or_null(read.state.account);
    out["scope"] = text_or_null(read.state.scope);
    out["expires_at"] = read.state.expires_at ? protocols::expiry_json(*read.state.expires_at) : Json();
    // A boolean, not the token: the summary tells that a refresh token came without containing it.
    out["refresh_token"] = read.refresh_token_received;
    return out;
}

Result<Json> device_start_answer(const protocols::ProtocolResponse& response, std::string_view host) {
    const Json& body = protocols::response_json_object(response);
    const Json* device_code = find_member(body, "device_code");
    const Json* user_code = find_member(body, "user_code");
    // The pointers are tested before they are read, so the order of these terms matters. A 200
    // whose user_code is the number 1234 fails here just like a 400.
    if (response.status >= 300 || !device_code || !device_code->is_string() || !user_code || !user_code->is_string())
        return Error::other(protocols::token_error_message(host, response));

    // verification_url is the older name some services still send; it counts only when the
    // standard member is missing altogether.
    const Json* uri = find_member(body, "verification_uri");
    if (!uri)
        uri = find_member(body, "verification_url");
    // A failure names verification_uri even when the address came from verification_url. A
    // verification_uri that is present but not a string gives null without trying the older name.
    CT_ASSIGN_OR_RETURN(Json verification_uri, verification_address(uri, "verification_uri"));
    CT_ASSIGN_OR_RETURN(Json verification_uri_complete,
                        verification_address(find_member(body, "verification_uri_complete"), "verification_uri_complete"));
    CT_ASSIGN_OR_RETURN(const std::int64_t interval,
                        protocols::int_option_in_range(find_member(body, "interval"), "interval", 1, 60, 5));
    CT_ASSIGN_OR_RETURN(const std::int64_t expires_in,
                        protocols::int_option_in_range(find_member(body, "expires_in"), "expires_in", 30, 3600, 600));

    // Built after the last check, so a failure never leaves a half-filled answer.
    Json out = Json::object();
    out["device_code"] = *device_code;
    out["user_code"] = *user_code;
    out["verification_uri"] = std::move(verification_uri);
    out["verification_uri_complete"] = std::move(verification_uri_complete);
    out["interval"] = interval;
    out["expires_in"] = expires_in;
    return out;
}

std::optional<std::string_view> device_poll_status(const protocols::ProtocolResponse& response) {
    // Two provider codes map to `denied`, while `slow_down` keeps its name. The views point at
    // string literals, so the result stays valid after `response` is gone.
    static constexpr std::pair<std::string_view, std::string_view> kStatuses[] = {
        {"authorization_pending", "pending"},
        {"slow_down", "slow_down"},
        {"access_denied", "denied"},
        // Microsoft's identity platform reports a declined sign-in with its own code.
        {"authorization_declined", "denied"},
        {"expired_token", "expired"},
    };
    const auto error = base::json::text_member(protocols::response_json_object(response), "error");
    if (!error)
        return std::nullopt;
    for (const auto& [code, status] : kStatuses)
        if (*error == code)
            return status;
    return std::nullopt;
}

Json device_poll_answer(std::string_view status) {
    Json out = Json::object();
    out["status"] = text_value(status);
    return out;
}

// Adds the status to the token summary, so the answer tells when the token expires but does not
// carry the token itself.
Json device_poll_done(const protocols::ReadTokenResponse& read) {
    Json out = token_summary(read);
    out["status"] = "done";
    return out;
}

protocols::AccessTokenRequest access_token_request(const Json& params) {
    protocols::AccessTokenRequest request;
    request.scopes = read_str_list_param(params, "scopes");
    request.repositories = read_str_list_param(params, "repositories");
    // A null counts as absent and leaves request.permissions at its default; any other value is
    // copied in, whatever its JSON type.
    if (const Json* permissions = param_present(params, "permissions"))
        request.permissions = JsonBox(*permissions);
    request.force = read_bool_param(params, "force");
    request.proxied = false;
    return request;
}

Json totp_answer(const protocols::TotpCodes& codes) {
    Json out = Json::object();
    out["code"] = text_value(codes.code);
    out["remaining_seconds"] = codes.remaining_seconds;
    // next_code is left out when there is none, whereas issuer and account stay in the answer as
    // null.
    if (codes.next_code)
        out["next_code"] = text_value(*codes.next_code);
    out["issuer"] = text_or_null(codes.issuer);
    out["account"] = text_or_null(codes.account);
    return out;
}

}  // namespace ct::core
