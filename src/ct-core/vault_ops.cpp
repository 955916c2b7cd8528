/*
 * Carries out the vault operations on types and credentials: each reads its parameters, calls the
 * vault and shapes the outcome as JSON, passing a vault failure on to its caller. Credentials are
 * answered in two forms. describe names the secret fields of a static credential without their
 * values, while session_answer gives the values and refuses proxy-only and protocol credentials.
 * get_op chooses between the two by kind.
 */
#include "ct-core/vault_ops.hpp"

#include <nlohmann/json.hpp>

#include "ct-core/credential_write.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

using base::Error;
using base::Result;
using i18n::pick_text;
using vault::fill;
using vault::Kind;

namespace {

// A record without a kind counts as static, so every test of the kind here has to go through this
// default.
bool is_static(const vault::CredentialRecord& record) { return record.kind.value_or(Kind::static_) == Kind::static_; }

Json text_array(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const std::string& text : texts)
        out.push_back(text_value(text));
    return out;
}

Json text_map(const vault::TextMap& map) {
    Json out = Json::object();
    for (const auto& [key, value] : map)
        out[text_value(key)] = text_value(value);
    return out;
}

Json describe(const vault::FoundCredential& found) {
    const vault::CredentialRecord& record = found.record;
    Json out = Json::object();
    out["type"] = text_value(found.type);
    out["name"] = text_value(found.name);
    out["kind"] = text_value(vault::kind_name(record.kind.value_or(Kind::static_)));
    out["description"] = text_value(record.description);
    out["updatedAt"] = text_value(record.updated_at);
    if (record.http)
        out["http"] = summarize_http_config(*record.http);
    // A protocol credential ends here with its config, an empty object if it has none, and gets no
    // attributes, secret_fields or template member.
    if (!is_static(record)) {
        out["config"] = record.config ? record.config->get() : Json::object();
        return out;
    }
    out["attributes"] = text_map(record.attributes);
    std::vector<std::string> secret_fields;
    // Only the keys are copied; the secret texts stay in the record.
    if (record.secrets)
        for (const auto& entry : *record.secrets)
            secret_fields.push_back(entry.first);
    // A static credential without named secrets still has its single value, so the list reads
    // ["value"] and is never empty.
    if (secret_fields.empty())
        secret_fields.push_back("value");
    out["secret_fields"] = text_array(secret_fields);
    if (record.template_id)
        out["template"] = text_value(*record.template_id);
    return out;
}

// What a session may read of a credential: the static secret and its fields, never a
// proxy-only credential's nor a protocol credential's long-term secrets.
Result<Json> session_answer(const vault::FoundCredential& found) {
    const vault::CredentialRecord& record = found.record;
    // Tested before the kind, so a proxy-only protocol credential gets this message and not the
    // one below. Both refusals come before the answer object exists, so no secret has been copied
    // by then.
    if (record.http && record.http->proxy_only)
        return Error::denied(fill(pick_text("\"{}/{}\" 设置为只能代理调用，不能读出秘密；请用 credential_http_request",
                                            "\"{}/{}\" is proxy-only; its secret cannot be read. Use "
                                            "credential_http_request instead"),
                                  {found.type, found.name}));
    // Reading *record.kind in this branch is sound: a missing kind counts as static and never gets
    // here.
    if (!is_static(record))
        return Error::denied(fill(pick_text("\"{}/{}\" 是 {} 协议凭证，其长期秘密不能直接读取",
                                            "\"{}/{}\" is a {} protocol credential; its long-term secrets cannot be "
                                            "read directly"),
                                  {found.type, found.name, vault::kind_name(*record.kind)}));
    Json out = Json::object();
    out["type"] = text_value(found.type);
    out["name"] = text_value(found.name);
    out["value"] = text_value(record.value.view());
    // The fields member is left out when there are no named secrets, whereas value is written for
    // every answer.
    if (record.secrets && !record.secrets->empty()) {
        Json fields = Json::object();
        for (const auto& [field, text] : *record.secrets)
            fields[text_value(field)] = text_value(text.view());
        out["fields"] = std::move(fields);
    }
    out["description"] = text_value(record.description);
    out["attributes"] = text_map(record.attributes);
    out["updatedAt"] = text_value(record.updated_at);
    return out;
}

}  // namespace

Json summarize_http_config(const vault::HttpConfig& config) {
    // Lists where the proxy puts a credential, not what it puts there: a rule for the header X-Key
    // shows as "header:X-Key", and only the entry's name is read. The basic rule is shown by that
    // word alone.
    std::vector<std::string> inject;
    if (config.inject) {
        if (config.inject->headers)
            for (const auto& entry : *config.inject->headers)
                inject.push_back(fill("header:{}", {entry.first}));
        if (config.inject->query)
            for (const auto& entry : *config.inject->query)
                inject.push_back(fill("query:{}", {entry.first}));
        if (config.inject->basic)
            inject.push_back("basic");
    }
    // The token kinds carry no rule of their own: the proxy sends the access token.
    if (inject.empty())
        inject.push_back("Authorization: Bearer <access token>");
    Json out = Json::object();
    out["allowed_hosts"] = text_array(config.allowed_hosts);
    out["proxy_only"] = config.proxy_only;
    out["inject"] = text_array(inject);
    out["can_test"] = config.test.has_value();
    return out;
}

// Takes parameters it does not use, which gives it the same shape as the other operations.
Result<Json> list_types_op(const vault::Vault& vault, const Json&) {
    Json out = Json::array();
    for (const vault::TypeSummary& summary : vault::list_types(vault))
        out.push_back(vault::type_summary_to_json(summary));
    return out;
}

Result<Json> create_type_op(const vault::Vault& vault, const Json& params) {
    const std::optional<std::string> description = read_str_param(params, "description");
    // The view points into the description string above, which therefore has to outlive the
    // create_type call. A missing description stays nullopt and is not turned into an empty text.
    std::optional<std::string_view> description_view;
    if (description)
        description_view = *description;
    CT_ASSIGN_OR_RETURN(const vault::CreatedType created,
                        vault::create_type(vault, text_param(params, "name"), description_view));
    Json out = Json::object();
    out["name"] = text_value(created.name);
    out["created"] = created.created;
    return out;
}

Result<Json> delete_type_op(const vault::Vault& vault, const Json& params) {
    CT_ASSIGN_OR_RETURN(const std::string name, vault::delete_type(vault, text_param(params, "name")));
    Json out = Json::object();
    out["name"] = text_value(name);
    return out;
}

namespace {

// The type a list asks for; none (and the empty text) lists every type.
std::optional<std::string> listed_type(const Json& params) {
    std::optional<std::string> type = read_str_param(params, "type");
    if (type && type->empty())
        type.reset();
    return type;
}

}  // namespace

// Gives the same kind of listing as list_op, but hands on the vault's own JSON text in a
// SecretBuffer without building a Json tree. The view passed down refers to the local type, which
// lives until the call has returned.
Result<base::SecretBuffer> list_op_json(const vault::Vault& vault, const Json& params) {
    const std::optional<std::string> type = listed_type(params);
    return vault::list_credentials_json(vault, type ? std::optional<std::string_view>(*type) : std::nullopt);
}

Result<Json> list_op(const vault::Vault& vault, const Json& params) {
    const std::optional<std::string> type = listed_type(params);
    std::optional<std::string_view> only;
    if (type)
        only = *type;
    // An unset filter asks for every type; listed_type has already turned an empty text into that
    // case.
    CT_ASSIGN_OR_RETURN(const auto summaries, vault::list_credentials(vault, only));
    Json out = Json::array();
    for (const vault::CredentialSummary& summary : summaries)
        out.push_back(vault::credential_summary_to_json(summary));
    return out;
}

Result<Json> exists_op(const vault::Vault& vault, const Json& params) {
    CT_ASSIGN_OR_RETURN(const bool exists,
                        vault::credential_exists(vault, text_param(params, "type"), text_param(params, "name")));
    // The answer is a bare JSON boolean, not an object.
    return Json(exists);
}

// Describes a credential of any kind, proxy-only ones included, since describe gives no static
// secret values.
Result<Json> describe_credential(const vault::Vault& vault, const Json& params) {
    CT_ASSIGN_OR_RETURN(const vault::FoundCredential found,
                        vault::get_credential(vault, text_param(params, "type"), text_param(params, "name")));
    return describe(found);
}

Result<Json> get_op(const vault::Vault& vault, const Json& params) {
    CT_ASSIGN_OR_RETURN(const vault::FoundCredential found,
                        vault::get_credential(vault, text_param(params, "type"), text_param(params, "name")));
    // A protocol credential's long-term secrets never reach a session; it asks for
    // short-lived results instead.
    if (!is_static(found.record))
        return describe(found);
    return session_answer(found);
}

// Unlike get_op, this does not fall back to a description: a protocol credential is an error here,
// so a successful answer holds the secret value.
Result<Json> read_credential_for_session(const vault::Vault& vault, std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(const vault::FoundCredential found, vault::get_credential(vault, type, name));
    return session_answer(found);
}

Result<Json> set_op(const vault::Vault& vault, const Json& params, bool allow_replace) {
    CT_ASSIGN_OR_RETURN(CredentialUpdate update, credential_update_from_params(vault, params));
    // The caller's flag can only take permission away. A request to overwrite with allow_replace
    // false is stored with overwrite false, and allow_replace true does not turn overwriting on
    // for a request that did not ask for it. It has to be settled before store_credential reads
    // the update.
    update.overwrite = update.overwrite && allow_replace;
    CT_ASSIGN_OR_RETURN(const SetResult result, store_credential(vault, update));
    return set_result_to_json(result);
}

Result<Json> delete_op(const vault::Vault& vault, const Json& params) {
    // The answer is built from the reference the vault returns, not from the request's parameters.
    CT_ASSIGN_OR_RETURN(const vault::CredentialRef deleted,
                        vault::delete_credential(vault, text_param(params, "type"), text_param(params, "name")));
    Json out = Json::object();
    out["type"] = text_value(deleted.type);
    out["name"] = text_value(deleted.name);
    return out;
}

}  // namespace ct::core
