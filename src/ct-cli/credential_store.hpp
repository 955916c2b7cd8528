// The write behind `set`: a static credential checked as the helper's `set` operation checks
// it, then stored under the vault's write lock.
#pragma once

#include <string>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-cli/vault_commands.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

struct StoredCredential {
    bool type_created = false;
    bool replaced = false;
};

base::Result<StoredCredential> store_static_credential(const vault::Vault& vault, const std::string& type,
                                                       const std::string& name, const base::SecretString& value,
                                                       const SetOptions& options);

}  // namespace ct::cli
