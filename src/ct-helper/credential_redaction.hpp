// The session's last guard on a failure text before it is audited and replied: every secret
// of the credential the request named is taken out of it.
#pragma once

#include <string>

#include "ct-base/json.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

// Reads the credential named by params `type` and `name` (a missing or non-text member
// counts as empty); when it can be read, its value and every secret field are replaced in
// `message` by "[REDACTED]" without regard to (ASCII) case. Unchanged when the read fails.
// The copies of the secrets are wiped before it returns.
std::string redact_credential_error(const vault::Vault& vault, const base::json::Json& params, std::string message);

}  // namespace ct::helper
