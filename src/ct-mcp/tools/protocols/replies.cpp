#include "ct-mcp/tools/protocols/replies.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::OrderedJson;
using ct::base::json::RecordReader;

// Reply values arrive without their parse document, so repeated keys are already merged.
Result<RecordReader> open_plain(const Json& value, std::string_view record,
                                std::initializer_list<std::string_view> members, std::size_t min_array = SIZE_MAX) {
    return RecordReader::open(nullptr, value, record, members, min_array);
}

// An object only; the members not named go to `extra`.
Result<RecordReader> open_with_extra(const Json& value, std::string_view record,
                                     std::initializer_list<std::string_view> members, JsonBox& box) {
    if (!value.is_object())
        return Error::invalid("invalid type: expected " + std::string(record));
    Json& extra = *box;
    extra = Json::object();
    for (const auto& [key, member] : value.items()) {
        const std::string_view name(key.data(), key.size());
        bool named = false;
        for (const std::string_view m : members)
            named = named || m == name;
        if (!named)
            extra[key] = member;
    }
    return RecordReader::open(nullptr, value, record, members);
}

OrderedJson text(const SecretString& value) { return OrderedJson(ct::base::json::text(value.view())); }

void append_extra(OrderedJson& out, const Json& extra) {
    for (const auto& [key, member] : extra.items())
        out[key] = OrderedJson(member);
}

}  // namespace

Result<TotpCodeReply> read_totp_code_reply(const Json& value) {
    TotpCodeReply reply;
    CT_ASSIGN_OR_RETURN(const auto reader, open_with_extra(value, "struct R", {"code", "next_code"}, reply.extra));
    CT_ASSIGN_OR_RETURN(reply.code, reader.secret_str("code"));
    CT_ASSIGN_OR_RETURN(reply.next_code, reader.opt_secret_str("next_code"));
    return reply;
}

Result<AccessTokenReply> read_access_token_reply(const Json& value) {
    AccessTokenReply reply;
    CT_ASSIGN_OR_RETURN(const auto reader,
                        open_with_extra(value, "struct R", {"access_token", "account"}, reply.extra));
    CT_ASSIGN_OR_RETURN(reply.access_token, reader.secret_str("access_token"));
    CT_ASSIGN_OR_RETURN(reply.account, reader.opt_str("account"));
    return reply;
}

Result<AwsCredentialsReply> read_aws_credentials_reply(const Json& value) {
    AwsCredentialsReply reply;
    CT_ASSIGN_OR_RETURN(
        const auto reader,
        open_with_extra(value, "struct C", {"access_key_id", "secret_access_key", "session_token"}, reply.extra));
    CT_ASSIGN_OR_RETURN(reply.access_key_id, reader.secret_str("access_key_id"));
    CT_ASSIGN_OR_RETURN(reply.secret_access_key, reader.secret_str("secret_access_key"));
    CT_ASSIGN_OR_RETURN(reply.session_token, reader.secret_str("session_token"));
    return reply;
}

Result<AwsExpirationReply> read_aws_expiration_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_plain(value, "struct C", {"expiration"}));
    CT_ASSIGN_OR_RETURN(auto expiration, reader.str("expiration"));
    return AwsExpirationReply{std::move(expiration)};
}

Result<TotpCheckReply> read_totp_check_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_plain(value, "struct Code", {"code", "remaining_seconds"}));
    CT_ASSIGN_OR_RETURN(auto code, reader.secret_str("code"));
    CT_ASSIGN_OR_RETURN(const auto remaining, reader.i64("remaining_seconds"));
    return TotpCheckReply{std::move(code), remaining};
}

Result<TokenCheckReply> read_token_check_reply(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_plain(value, "struct Tok", {"account"}));
    CT_ASSIGN_OR_RETURN(auto account, reader.opt_str("account"));
    return TokenCheckReply{std::move(account)};
}

Result<CredentialInfo> read_credential_info(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader,
                        open_plain(value, "struct CredentialInfo", {"type", "name", "kind", "config"}, 3));
    CredentialInfo info;
    CT_ASSIGN_OR_RETURN(info.type, reader.str("type"));
    CT_ASSIGN_OR_RETURN(info.name, reader.str("name"));
    CT_ASSIGN_OR_RETURN(info.kind, reader.str("kind"));
    if (const Json* config = reader.get_present("config")) {
        if (!config->is_object())
            return reader.invalid_type("config", "a map");
        info.config = JsonBox(*config);
    }
    return info;
}

Result<OAuthConfigView> read_oauth_config_view(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader,
                        open_plain(value, "struct OAuthConfigView",
                                   {"provider", "flow", "client_id", "token_url", "authorization_url",
                                    "device_authorization_url", "scopes", "extra_auth_params", "token_auth_method",
                                    "redirect_uri"}));
    // A value of the wrong type is reported before a missing member, as the members come.
    for (const std::string_view text : {"provider", "flow", "client_id", "token_url", "token_auth_method"}) {
        const Json* member = reader.get(text);
        if (member && !member->is_string())
            return reader.invalid_type(text, "a string");
    }
    OAuthConfigView view;
    CT_ASSIGN_OR_RETURN(view.authorization_url, reader.opt_str("authorization_url"));
    CT_ASSIGN_OR_RETURN(view.device_authorization_url, reader.opt_str("device_authorization_url"));
    // Null is not "absent" for these two: the stored record always writes them out.
    if (const Json* scopes = reader.get("scopes")) {
        if (scopes->is_null())
            return reader.invalid_type("scopes", "a sequence of strings");
        CT_ASSIGN_OR_RETURN(view.scopes, reader.str_list("scopes"));
    }
    if (const Json* params = reader.get("extra_auth_params")) {
        if (params->is_null())
            return reader.invalid_type("extra_auth_params", "a map of strings");
        CT_ASSIGN_OR_RETURN(view.extra_auth_params, reader.text_map("extra_auth_params"));
    }
    CT_ASSIGN_OR_RETURN(view.redirect_uri, reader.opt_str("redirect_uri"));
    CT_ASSIGN_OR_RETURN(view.provider, reader.str("provider"));
    CT_ASSIGN_OR_RETURN(view.flow, reader.str("flow"));
    CT_ASSIGN_OR_RETURN(view.client_id, reader.str("client_id"));
    CT_ASSIGN_OR_RETURN(view.token_url, reader.str("token_url"));
    CT_ASSIGN_OR_RETURN(view.token_auth_method, reader.str("token_auth_method"));
    return view;
}

Result<InfoWrap> read_info_wrap(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, open_plain(value, "struct InfoWrap", {"config"}));
    const Json* config = reader.get("config");
    if (!config)
        return reader.missing("config");
    CT_ASSIGN_OR_RETURN(auto view, read_oauth_config_view(*config));
    return InfoWrap{std::move(view)};
}

Result<DeviceStart> read_device_start(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader,
                        open_plain(value, "struct DeviceStart",
                                   {"device_code", "user_code", "verification_uri", "verification_uri_complete",
                                    "interval", "expires_in"}));
    DeviceStart start;
    CT_ASSIGN_OR_RETURN(start.device_code, reader.str("device_code"));
    CT_ASSIGN_OR_RETURN(start.user_code, reader.str("user_code"));
    CT_ASSIGN_OR_RETURN(start.verification_uri, reader.opt_str("verification_uri"));
    CT_ASSIGN_OR_RETURN(start.verification_uri_complete, reader.opt_str("verification_uri_complete"));
    CT_ASSIGN_OR_RETURN(start.interval, reader.i64("interval"));
    CT_ASSIGN_OR_RETURN(start.expires_in, reader.i64("expires_in"));
    return start;
}

OrderedJson totp_code_answer(const TotpCodeReply& reply) {
    OrderedJson out = OrderedJson::object();
    out["code"] = text(reply.code);
    out["next_code"] = reply.next_code ? text(*reply.next_code) : OrderedJson(nullptr);
    append_extra(out, *reply.extra);
    return out;
}

OrderedJson aws_credentials_answer(const AwsCredentialsReply& reply) {
    OrderedJson out = OrderedJson::object();
    out["access_key_id"] = text(reply.access_key_id);
    out["secret_access_key"] = text(reply.secret_access_key);
    out["session_token"] = text(reply.session_token);
    append_extra(out, *reply.extra);
    return out;
}

}  // namespace ct::mcp
