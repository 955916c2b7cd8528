#include "ct-protocols/index.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_equal.hpp"
#include "ct-base/result.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/aws.hpp"
#include "ct-protocols/github_app.hpp"
#include "ct-protocols/google_sa.hpp"
#include "ct-protocols/jwt_kind.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/token_store.hpp"
#include "ct-protocols/totp.hpp"
#include "ct-vault/protocol_credentials.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::json::find_member;
using ct::base::json::JsonBox;
using ct::base::json::String;
using ct::i18n::pick_text;
using ct::vault::Kind;

namespace {

// The members that name the client and its endpoints: a stored client secret is only ever
// sent to the token endpoint it was entered for.
constexpr std::string_view kClientIdentityMembers[] = {"client_id", "token_url", "authorization_url",
                                                       "device_authorization_url", "token_auth_method"};

struct Checked {
    JsonBox config;  // the public configuration
    SecretMap secrets;
};

template <typename Config>
Result<Checked> publish(Result<CheckedCredential<Config>> checked) {
    if (!checked)
        return std::move(checked).error();
    return Checked{to_json(checked->config), std::move(checked->secrets)};
}

Result<Checked> check_by_kind(Kind kind, const Json& config, const Json& secrets) {
    switch (kind) {
        case Kind::oauth2:
            return publish(validate_oauth2_credential(config, secrets));
        case Kind::google_service_account:
            return publish(validate_service_account_credential(config, secrets));
        case Kind::github_app:
            return publish(validate_github_app_credential(config, secrets));
        case Kind::jwt:
            return publish(validate_jwt_credential(config, secrets));
        case Kind::totp:
            return publish(validate_totp_credential(config, secrets));
        case Kind::aws:
            return publish(validate_aws_credential(config, secrets));
        case Kind::static_:
            break;
    }
    const std::string kind_text(ct::vault::kind_name(kind));
    return Error::invalid(pick_text("未知的协议种类 " + kind_text, "Unknown protocol kind " + kind_text));
}

// The first client-identity member that differs between the new configuration and the stored
// one (present in one only, or different values); a stored config that is no object has none.
std::optional<std::string_view> changed_client_identity(const Json& fresh, const Json* stored) {
    for (const std::string_view member : kClientIdentityMembers) {
        const Json* now = find_member(fresh, member);
        const Json* before = stored ? find_member(*stored, member) : nullptr;
        if (!now != !before || (now && !ct::base::json::same_json_value(*now, *before)))
            return member;
    }
    return std::nullopt;
}

std::string text_or_empty(const Json& object, std::string_view key) {
    const auto text = ct::base::json::text_member(object, key);
    return text ? std::string(*text) : std::string();
}

}  // namespace

Result<ct::vault::WrittenCredential> validate_protocol_credential(const ct::vault::Vault& vault,
                                                                  const ProtocolSetupRequest& request) {
    if (request.kind == Kind::static_) {
        const std::string kind_text(ct::vault::kind_name(request.kind));
        return Error::invalid(pick_text("未知的协议种类 " + kind_text, "Unknown protocol kind " + kind_text));
    }

    Json secrets = request.secrets->is_object() ? *request.secrets : Json::object();

    std::optional<ct::vault::FoundCredential> existing;
    if (request.reuse_client_secret) {
        if (request.kind != Kind::oauth2)
            return Error::invalid(
                pick_text("只有 oauth2 凭证可以沿用 client secret", "Only oauth2 credentials can reuse the client secret"));
        auto found = ct::vault::get_credential(vault, request.type, request.name);
        if (!found)
            return std::move(found).error();
        if (found->record.kind != Kind::oauth2)
            return Error::invalid(pick_text("已有凭证不是 oauth2，不能沿用 client secret",
                                            "The existing credential is not oauth2; cannot reuse the client secret"));
        if (found->record.secrets)
            if (const auto it = found->record.secrets->find("client_secret"); it != found->record.secrets->end())
                secrets["client_secret"] = String(it->second.data(), it->second.size());
        existing = std::move(*found);
    }

    auto checked = check_by_kind(request.kind, *request.config, secrets);
    if (!checked)
        return std::move(checked).error();
    Json& config = *checked->config;

    if (existing) {
        const auto& stored = existing->record.config;
        if (const auto member = changed_client_identity(config, stored ? &**stored : nullptr)) {
            const std::string name(*member);
            return Error::invalid(pick_text("[SECRET_REBIND] " + name + " 已变化，不能沿用旧的 client secret，请重新输入",
                                            "[SECRET_REBIND] " + name +
                                                " has changed; the old client secret cannot be reused, please enter "
                                                "it again"));
        }
    }

    if (request.kind == Kind::aws) {
        if (const Json* reference = find_member(config, "mfa_totp")) {
            auto found = ct::vault::get_credential(vault, text_or_empty(*reference, "type"),
                                                   text_or_empty(*reference, "name"));
            if (!found)
                return std::move(found).error();
            if (found->record.kind != Kind::totp) {
                const std::string pair = "\"" + found->type + "/" + found->name + "\"";
                return Error::invalid(pick_text("mfa_totp 指向的 " + pair + " 不是 TOTP 凭证",
                                                pair + " referenced by mfa_totp is not a TOTP credential"));
            }
            config["mfa_totp"] = std::move(*to_json(MfaTotpRef{found->type, found->name}));
        }
    }

    ct::vault::ProtocolCredentialInput input;
    input.type = request.type;
    input.name = request.name;
    input.description = request.description;
    input.type_description = request.type_description;
    input.config = std::move(checked->config);
    input.secrets = std::move(checked->secrets);
    input.overwrite = request.overwrite;
    input.kind = request.kind;
    return ct::vault::add_protocol_credential(vault, input);
}

}  // namespace ct::protocols

namespace ct::protocols {

boost::asio::awaitable<Result<JsonBox>> get_access_token(const ProtocolEnv& env, const ct::vault::Vault& vault,
                                                         const std::string& type, const std::string& name,
                                                         const AccessTokenRequest& request,
                                                         const BlockingStep& blocking) {
    // This read serves the two refusals only; each flow reads the credential again and keeps
    // the generation of that read for its write-back.
    Kind kind = Kind::static_;
    {
        const auto read = [&] { return ct::vault::get_credential(vault, type, name); };
        CT_CO_ASSIGN_OR_RETURN(const auto found, co_await vault_step(blocking, LaneWork::read, read));
        const ct::vault::CredentialRecord& record = found.record;
        const std::string pair = quoted_credential(type, name);
        if (record.http && record.http->proxy_only && !request.proxied)
            co_return Error::invalid(
                pick_text(pair + " 设置为只能代理调用，不能取出 access token；请用 credential_http_request",
                          pair + " is proxy-only; its access token cannot be retrieved. Use "
                                 "credential_http_request instead"));
        kind = record.kind.value_or(Kind::static_);
        if (kind == Kind::static_ || kind == Kind::totp || kind == Kind::aws) {
            const std::string kind_text(ct::vault::kind_name(kind));
            co_return Error::invalid(pick_text(pair + " 是 " + kind_text + " 凭证，不能用于获取 access token",
                                               pair + " is a " + kind_text +
                                                   " credential and cannot be used to get an access token"));
        }
    }
    switch (kind) {
        case Kind::oauth2:
            co_return co_await oauth2_access_token(env, vault, type, name, request.force, blocking);
        case Kind::google_service_account:
            co_return co_await service_account_access_token(env, vault, type, name, request.scopes, request.force,
                                                            blocking);
        case Kind::github_app:
            co_return co_await github_app_access_token(env, vault, type, name, request.repositories,
                                                       request.permissions, request.force, blocking);
        case Kind::jwt:
        default:
            break;
    }
    const auto mint = [&] { return mint_jwt(vault, env.clock, type, name); };
    co_return co_await vault_step(blocking, LaneWork::read, mint);
}

}  // namespace ct::protocols
