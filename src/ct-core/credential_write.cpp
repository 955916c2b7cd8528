/*
 * Reads the parameters of a credential write, checks them and stores the result.
 * credential_update_from_params gives a CredentialUpdate whose HTTP configuration is already
 * checked, while names, value, descriptions and attributes are still as requested.
 * store_credential checks those, and callers that fill a CredentialUpdate themselves go through
 * the same checks. The vault is only read in the first step and is written by the last call of the
 * second, so a failed check leaves it unchanged.
 */
#include "ct-core/credential_write.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/http_config.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/text.hpp"

namespace ct::core {

using base::Error;
using base::Result;
using base::json::String;
using i18n::pick_text;
using vault::fill;

namespace {

// Plain ASCII ranges are used instead of isalnum, whose answer depends on the locale and which
// must not be given a negative char.
bool is_field_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// 1 to `max` bytes of ASCII letters, digits, "_", "." and "-".
bool is_field_name(std::string_view text, std::size_t max) {
    // The limit counts bytes, which for an accepted name equals characters, since bytes outside
    // ASCII are refused below.
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (!is_field_name_char(c))
            return false;
    return true;
}

using SecretFields = std::map<std::string, base::SecretString>;

// Absent or null: no fields. The count is checked before any member; members in byte order.
Result<std::optional<SecretFields>> read_secret_fields(const Json& params) {
    // Three outcomes are kept apart: an error, no `secrets` at all, and a map that may be empty.
    const Json* secrets = param_present(params, "secrets");
    if (!secrets)
        return std::optional<SecretFields>();
    if (!secrets->is_object())
        return Error::invalid(pick_text("secrets 必须是对象", "secrets must be an object"));
    if (secrets->size() > kMaxSecretFields)
        return Error::invalid(pick_text("secrets 最多 30 项", "secrets may have at most 30 entries"));
    SecretFields fields;
    for (const auto& [key, value] : secrets->items()) {
        const std::string name = to_std(key);
        if (!is_field_name(name, kMaxSecretFieldNameBytes))
            return Error::invalid(fill(pick_text("非法的字段名 \"{}\"", "Invalid field name \"{}\""), {name}));
        const String* text = value.is_string() ? &value.get_ref<const String&>() : nullptr;
        // Length is counted in UTF-16 units, so a character outside the basic plane, such as most
        // emoji, counts as two. A value that is not a string gets 0 units and so shares the error
        // of an empty one.
        const std::size_t units = text ? base::utf16_length(view(*text)) : 0;
        if (units < 1 || units > vault::kMaxValueLength)
            return Error::invalid(fill(pick_text("秘密字段 {} 必须是 1~65536 字符的字符串",
                                                 "Secret field {} must be a string of 1-65536 characters"),
                                       {name}));
        fields.emplace(name, base::SecretString(view(*text)));
    }
    return std::optional<SecretFields>(std::move(fields));
}

// The members of `attributes` whose values are texts; nothing unless it is an object.
std::optional<vault::TextMap> read_attributes(const Json& params) {
    // Members that are not texts are skipped without an error: {"a":"x","b":1} gives only "a". An
    // object with no text member gives an empty map, not nullopt, and store_credential passes that
    // difference on to validate_attributes.
    const Json* attributes = param_present(params, "attributes");
    if (!attributes || !attributes->is_object())
        return std::nullopt;
    vault::TextMap out;
    for (const auto& [key, value] : attributes->items())
        if (value.is_string())
            out.emplace(to_std(key), to_std(value.get_ref<const String&>()));
    return out;
}

// A template name of 1 to 100 allowed bytes, or the empty text; anything else is dropped.
std::optional<std::string> read_template(const Json& params) {
    const Json* value = param_present(params, "template");
    if (!value || !value->is_string())
        return std::nullopt;
    const std::string text = to_std(value->get_ref<const String&>());
    // The empty text is kept as a value of its own, distinct from nullopt. A name with other
    // characters or over the length limit is dropped silently, so the write goes on without a
    // template.
    if (text.empty() || is_field_name(text, kMaxTemplateNameBytes))
        return text;
    return std::nullopt;
}

// The attributes the HTTP check sees: the parameter's when it has a text member, else the
// stored credential's, else none.
vault::TextMap attributes_for_http_check(const vault::Vault& vault, const CredentialUpdate& update) {
    if (update.attributes && !update.attributes->empty())
        return *update.attributes;
    // A credential that does not exist, or cannot be looked up or read, yields no attributes
    // instead of an error; the HTTP check then judges the configuration without them.
    const auto exists = vault::credential_exists(vault, update.type, update.name);
    if (!exists.ok() || !*exists)
        return {};
    auto stored = vault::get_credential(vault, update.type, update.name);
    return stored.ok() ? stored->record.attributes : vault::TextMap();
}

}  // namespace

Result<CredentialUpdate> credential_update_from_params(const vault::Vault& vault, const Json& params) {
    CredentialUpdate update;
    // A missing type or name becomes empty text here and is left for store_credential's name
    // checks to judge.
    update.type = read_str_param(params, "type").value_or("");
    update.name = read_str_param(params, "name").value_or("");
    CT_ASSIGN_OR_RETURN(update.secrets, read_secret_fields(params));
    if (const Json* value = param_present(params, "value"); value && value->is_string())
        update.value = base::SecretString(view(value->get_ref<const String&>()));
    update.attributes = read_attributes(params);
    // The HTTP configuration is checked against a provisional record standing for the credential
    // to be written. The secrets, value and attributes must therefore be read before this point;
    // moved above them, the check would see an empty credential.
    if (const Json* http = param_present(params, "http")) {
        vault::CredentialRecord provisional;
        provisional.kind = vault::Kind::static_;
        if (update.value)
            provisional.value = *update.value;
        provisional.secrets = update.secrets;
        provisional.attributes = attributes_for_http_check(vault, update);
        CT_ASSIGN_OR_RETURN(update.http, proxy::validate_http_config(*http, provisional));
    }
    update.template_id = read_template(params);
    update.description = read_str_param(params, "description");
    update.type_description = read_str_param(params, "type_description");
    update.overwrite = read_bool_param(params, "overwrite");
    return update;
}

Result<SetResult> store_credential(const vault::Vault& vault, const CredentialUpdate& update) {
    vault::CredentialWrite write;
    CT_ASSIGN_OR_RETURN(write.type, vault::validate_type_name(update.type));
    CT_ASSIGN_OR_RETURN(write.name, vault::validate_credential_name(update.name));
    const bool has_fields = update.secrets && !update.secrets->empty();
    // A value is checked when there are no secret fields, or when a non-empty one comes along with
    // them. Fields with an empty or absent value leave write.value unset; with neither fields nor
    // value, validate_value receives nullopt and decides.
    if (!has_fields || (update.value && !update.value->empty())) {
        std::optional<std::string_view> value;
        if (update.value)
            value = update.value->view();
        CT_ASSIGN_OR_RETURN(write.value, vault::validate_value(value));
    }
    if (has_fields) {
        // The fields are put into JSON only to measure them; the write takes the map itself.
        // Names, quotes and escapes count too: {"a":"b"} is 9 bytes. Two fields of 65536 ASCII
        // characters each pass their own check but fail here, as their text alone fills the 131072
        // bytes.
        Json fields = Json::object();
        for (const auto& [name, text] : *update.secrets)
            fields[text_value(name)] = text_value(text.view());
        if (base::json::write_compact(fields).size() > kMaxSecretFieldsJsonBytes)
            return Error::invalid(pick_text("秘密字段过大", "Secret fields are too large"));
        write.secrets = *update.secrets;
    }
    CT_ASSIGN_OR_RETURN(write.description, vault::validate_description(update.description));
    CT_ASSIGN_OR_RETURN(write.attributes, vault::validate_attributes(update.attributes));
    CT_ASSIGN_OR_RETURN(write.type_description, vault::validate_description(update.type_description));
    // The HTTP configuration and template go on without another check, so a caller that fills
    // CredentialUpdate itself must have validated `http` beforehand.
    write.http = update.http;
    write.template_id = update.template_id;
    write.overwrite = update.overwrite;
    return vault::set_credential(vault, write);
}

Result<SetResult> set_from_params(const vault::Vault& vault, const Json& params) {
    CT_ASSIGN_OR_RETURN(const CredentialUpdate update, credential_update_from_params(vault, params));
    return store_credential(vault, update);
}

// The answer carries the names and two flags but no secret. The camel-case keys are what readers
// of the JSON see, so they are not free to follow renamed C++ fields.
Json set_result_to_json(const SetResult& result) {
    Json out = Json::object();
    out["type"] = text_value(result.type);
    out["name"] = text_value(result.name);
    out["typeCreated"] = result.type_created;
    out["replaced"] = result.replaced;
    return out;
}

}  // namespace ct::core
