/*
 * Creates protocol credentials and edits the secrets and state of a record in memory. Creation
 * checks the input and its size, then gives store_credential a callback that builds the new record
 * from the input and from the old record, if there is one. The other functions change only the
 * record passed to them, so their caller has to save it.
 */
#include "ct-vault/protocol_credentials.hpp"

#include <nlohmann/json.hpp>

#include "ct-vault/names.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;
using base::json::Json;

namespace {

// Copies a text into the JSON string type; it serves for secret values as well as for field names.
base::json::String key_of(std::string_view key) { return base::json::String(key.data(), key.size()); }

// The length of the compact text of the two-element array [config, secrets].
std::size_t protocol_data_size(const ProtocolCredentialInput& input) {
    Json secrets = Json::object();
    for (const auto& [field, value] : input.secrets)
        secrets[key_of(field)] = key_of(value.view());
    Json both = Json::array();
    both.push_back(input.config.get());
    both.push_back(std::move(secrets));
    // Quotes, braces and escapes count too: an empty config object with the one secret a = b is
    // measured as [{},{"a":"b"}], which is 14 bytes.
    return base::json::write_compact(both).size();
}

}  // namespace

base::Result<WrittenCredential> add_protocol_credential(const Vault& vault, const ProtocolCredentialInput& input) {
    CT_ASSIGN_OR_RETURN(const std::string type, validate_type_name(input.type));
    CT_ASSIGN_OR_RETURN(const std::string name, validate_credential_name(input.name));
    CT_ASSIGN_OR_RETURN(const std::string description, validate_description(input.description));
    CT_ASSIGN_OR_RETURN(const std::string type_description, validate_description(input.type_description));
    if (input.kind == Kind::static_)
        return Error::invalid(
            fill(pick_text("非法的协议种类 {}", "Invalid protocol kind {}"), {kind_name(input.kind)}));
    if (protocol_data_size(input) > kMaxProtocolDataSize)
        return Error::invalid(pick_text("协议凭证数据过大", "Protocol credential data is too large"));

    // The callback borrows the input and the checked descriptions by reference, so it must have
    // run by the time this function returns.
    return store_credential(
        vault, type, name, type_description, input.overwrite,
        [&](const CredentialRecord* old, const std::string& now, std::string generation) {
            CredentialRecord record;
            record.kind = input.kind;
            record.config = input.config;
            record.secrets = input.secrets;
            record.state = base::json::JsonBox(Json::object());
            record.generation = std::move(generation);
            // An empty description keeps the old one: replacing a record described as "mail" with
            // no description leaves "mail", so overwriting cannot clear it.
            record.description = !description.empty() ? description : old ? old->description : "";
            record.created_at = old ? old->created_at : now;
            record.updated_at = now;
            return record;
        });
}

void set_secret(CredentialRecord& record, std::string_view field, const base::SecretString& value) {
    if (!record.secrets)
        record.secrets.emplace();
    // Assigning over an existing SecretString wipes the old text first.
    (*record.secrets)[std::string(field)] = value;
}

void remove_secret(CredentialRecord& record, std::string_view field) {
    if (record.secrets) {
        // Removing the last field leaves an empty map, not an absent one.
        const auto it = record.secrets->find(std::string(field));
        if (it != record.secrets->end())
            record.secrets->erase(it);
    }
}

// The JSON values keep every text and container in wiping storage, so replacing or erasing
// one zeroes what it held, through nested arrays and objects.
void set_state(CredentialRecord& record, Json value) {
    if (!record.state)
        record.state.emplace();
    record.state->get() = std::move(value);
}

void set_json_field(CredentialRecord& record, std::string_view key, Json value) {
    // A state of [1,2] is dropped here, so setting a to 3 gives {"a":3}.
    if (!record.state || !record.state->get().is_object())
        set_state(record, Json::object());
    record.state->get()[key_of(key)] = std::move(value);
}

void remove_state_field(CredentialRecord& record, std::string_view key) {
    // Unlike set_json_field, this never creates or replaces a state; an absent key is no error.
    if (record.state && record.state->get().is_object())
        record.state->get().erase(key_of(key));
}

}  // namespace ct::vault
