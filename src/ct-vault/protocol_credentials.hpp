// Protocol credentials (every kind but static): their creation, and the record helpers with
// which the protocol code changes secret fields and state inside its own locked
// load-modify-save. Whatever a helper replaces or removes lives in wiping storage and is
// zeroed at every depth when it is released.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

// The compact text of [config, secrets] may be at most this long.
inline constexpr std::size_t kMaxProtocolDataSize = 131072;

struct ProtocolCredentialInput {
    std::string type;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> type_description;
    base::json::JsonBox config;  // already validated by the protocol code
    std::map<std::string, base::SecretString> secrets;
    bool overwrite = false;
    Kind kind = Kind::oauth2;
};

// Checks both names, both descriptions, the kind (never static) and the size, then stores a
// record of the kind with the configuration, the secret fields, an empty state and no value,
// attributes, http or template; a replaced record keeps only its createdAt and, when none is
// given, its description.
base::Result<WrittenCredential> add_protocol_credential(const Vault& vault, const ProtocolCredentialInput& input);

// Creates the secret fields when the record has none, then sets the field.
void set_secret(CredentialRecord& record, std::string_view field, const base::SecretString& value);
// Removes the field when it is there.
void remove_secret(CredentialRecord& record, std::string_view field);
// Replaces the whole state.
void set_state(CredentialRecord& record, base::json::Json value);
// Makes the state an object when it is absent or not one (the old state is discarded), then
// sets the key.
void set_json_field(CredentialRecord& record, std::string_view key, base::json::Json value);
// Removes the key when the state is an object.
void remove_state_field(CredentialRecord& record, std::string_view key);

}  // namespace ct::vault
