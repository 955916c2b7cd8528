// The checked write of a static credential: the `set` operation, and the command line's own
// `set` and scan, which store through the same rules.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::core {

inline constexpr std::size_t kMaxSecretFields = 30;
inline constexpr std::size_t kMaxSecretFieldNameBytes = 64;
inline constexpr std::size_t kMaxSecretFieldsJsonBytes = 131072;
inline constexpr std::size_t kMaxTemplateNameBytes = 100;

// A static credential as a request gives it, before the checks of store_credential.
struct CredentialUpdate {
    std::string type;
    std::string name;
    std::optional<base::SecretString> value;
    std::optional<std::map<std::string, base::SecretString>> secrets;  // an empty map counts as none
    std::optional<vault::HttpConfig> http;                            // already checked
    std::optional<std::string> template_id;                           // "template"
    std::optional<std::string> description;
    std::optional<std::string> type_description;
    std::optional<vault::TextMap> attributes;
    bool overwrite = false;
};

// What `set` answers: the stored names, whether the type was created, whether a credential
// was replaced.
using SetResult = vault::WrittenCredential;

// Checks the names, the value, the size of the secret fields, the descriptions and the
// attributes, in that order, then stores the credential under the vault's write lock.
// The first failure ends it and nothing is written.
base::Result<SetResult> store_credential(const vault::Vault& vault, const CredentialUpdate& update);

// The `set` operation's reading of its parameters (secret fields, value, HTTP configuration,
// template, descriptions, attributes, overwrite), each failure in that order.
base::Result<CredentialUpdate> credential_update_from_params(const vault::Vault& vault, const base::json::Json& params);

// credential_update_from_params, then store_credential.
base::Result<SetResult> set_from_params(const vault::Vault& vault, const base::json::Json& params);

// {type, name, typeCreated, replaced}.
base::json::Json set_result_to_json(const SetResult& result);

}  // namespace ct::core
