// The type and credential operations over a vault handle, and the approved-credential
// snapshot. Names are checked and trimmed first; every lookup and result uses the trimmed
// form. Readers load without the write lock; writers lock, load, change, save and release.
// None of them writes the audit log: callers record what they did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

struct TypeSummary {
    std::string name;
    std::string description;
    std::uint64_t count = 0;  // credentials of the type
    std::string created_at;   // "createdAt"
};

struct CredentialSummary {
    std::string type;
    std::string name;
    Kind kind = Kind::static_;  // a record without a kind lists as static
    std::string description;
    TextMap attributes;
    std::optional<std::string> template_id;  // "template"
    std::optional<HttpConfig> http;
    std::string updated_at;  // "updatedAt"
};

// The input of set_credential, checked by the caller (value, descriptions, attributes,
// secret fields and both names).
struct CredentialWrite {
    base::SecretString value;
    std::string description;  // empty keeps the old record's
    std::string type;
    std::string type_description;
    std::string name;
    bool overwrite = false;
    std::optional<HttpConfig> http;
    std::optional<std::string> template_id;  // "template"
    TextMap attributes;  // empty keeps the old record's
    std::optional<std::map<std::string, base::SecretString>> secrets;
};

struct FoundCredential {
    std::string type;
    std::string name;
    CredentialRecord record;
};

struct CredentialRef {
    std::string type;
    std::string name;
};

struct CreatedType {
    std::string name;
    bool created = false;
};

struct WrittenCredential {
    std::string type;
    std::string name;
    bool type_created = false;
    bool replaced = false;
};

// The JSON forms of the summaries, members in byte order.
base::json::Json type_summary_to_json(const TypeSummary& summary);
base::json::Json credential_summary_to_json(const CredentialSummary& summary);

// A copy of the record. On a snapshot handle: only the snapshot's own credential, from
// memory, while the shared key slot is full and the vault key unchanged.
base::Result<FoundCredential> get_credential(const Vault& vault, std::string_view type, std::string_view name);

// A credential read by unlock_vault_for_credential, and the file it was read from.
struct UnlockedCredential {
    os::FileIdentity identity;
    FoundCredential found;
};
// get_credential, answered with `unlocked` when it is this credential and vault.enc is still
// the file it was read from (as get_credential answers from the document the unlock kept),
// by get_credential itself otherwise.
base::Result<FoundCredential> get_unlocked_credential(const Vault& vault, std::string_view type,
                                                      std::string_view name,
                                                      std::optional<UnlockedCredential> unlocked);

// A handle sharing this one's key slots that answers get_credential for this credential
// only, as it is now, whatever later saves change.
base::Result<Vault> snapshot_credential(const Vault& vault, std::string_view type, std::string_view name);

// Every type in byte order; an empty list when the vault cannot be loaded.
std::vector<TypeSummary> list_types(const Vault& vault);

base::Result<CreatedType> create_type(const Vault& vault, std::string_view name,
                                      const std::optional<std::string_view>& description);
base::Result<std::string> delete_type(const Vault& vault, std::string_view name);

base::Result<std::vector<CredentialSummary>> list_credentials(const Vault& vault,
                                                              const std::optional<std::string_view>& type);
// The same list as the compact JSON array of the summaries' JSON forms, written straight
// from the kept document: the bytes write_compact gives for that array, without building it.
base::Result<base::SecretBuffer> list_credentials_json(const Vault& vault, const std::optional<std::string_view>& type);
base::Result<bool> credential_exists(const Vault& vault, std::string_view type, std::string_view name);
base::Result<CredentialRef> delete_credential(const Vault& vault, std::string_view type, std::string_view name);
base::Result<WrittenCredential> set_credential(const Vault& vault, const CredentialWrite& write);

// Given the stored `http` member, the one to store (which may be the same).
using HttpDecision = std::function<std::optional<HttpConfig>(const std::optional<HttpConfig>& stored)>;

// Under the write lock: finds the credential (the not-found texts of get_credential), stores
// the `http` member the decision chooses, sets the record's `updatedAt` and saves. The decision
// runs inside the lock, so it sees what is stored at that moment. Any failure leaves the vault
// file as it was.
base::Result<CredentialRef> update_credential_http(const Vault& vault, std::string_view type, std::string_view name,
                                                   const HttpDecision& decision);

// ---- shared with the protocol credential writer ----

// Builds the record to store from the record it replaces (null for a new one), the current
// time and a new generation (24 lowercase hexadecimal digits).
using BuildRecord = std::function<CredentialRecord(const CredentialRecord* old, const std::string& now,
                                                   std::string generation)>;

// Under the write lock: creates the type with `type_description` when it is missing, refuses
// to replace an existing record unless `overwrite`, stores the built record, sets the type's
// `updatedAt` and saves. The names must already be checked and trimmed.
base::Result<WrittenCredential> store_credential(const Vault& vault, const std::string& type, const std::string& name,
                                                 const std::string& type_description, bool overwrite,
                                                 const BuildRecord& build);

}  // namespace ct::vault
