/*
 * Checks each part of a credential in turn and stores it with one call. The first failed check
 * returns its error before anything is written, so a refused value or description leaves the vault
 * as it was.
 */
#include "ct-cli/credential_store.hpp"

#include "ct-vault/credentials.hpp"
#include "ct-vault/names.hpp"

namespace ct::cli {

base::Result<StoredCredential> store_static_credential(const vault::Vault& vault, const std::string& type,
                                                       const std::string& name, const base::SecretString& value,
                                                       const SetOptions& options) {
    vault::CredentialWrite write;
    CT_ASSIGN_OR_RETURN(write.type, vault::validate_type_name(type));
    CT_ASSIGN_OR_RETURN(write.name, vault::validate_credential_name(name));
    // The write holds what the validators return, not the caller's raw text, so a new field should
    // take the same route.
    CT_ASSIGN_OR_RETURN(write.value, vault::validate_value(value.view()));
    CT_ASSIGN_OR_RETURN(write.description, vault::validate_description(options.description));
    CT_ASSIGN_OR_RETURN(write.attributes, vault::validate_attributes(options.attributes));
    CT_ASSIGN_OR_RETURN(write.type_description, vault::validate_description(options.type_description));
    write.overwrite = options.overwrite;
    CT_ASSIGN_OR_RETURN(const vault::WrittenCredential written, vault::set_credential(vault, write));
    // Lets the caller tell a new type or a replaced credential from a plain addition.
    return StoredCredential{written.type_created, written.replaced};
}

}  // namespace ct::cli
