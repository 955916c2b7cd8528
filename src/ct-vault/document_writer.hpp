// The vault document written straight into one wiping buffer, without building a JSON tree:
// members in the stored order, text escaped exactly as the JSON library writes it.
#pragma once

#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"

namespace ct::vault {

// Appends the compact JSON text of the document to `out`. False (with `out` wiped) when some
// text is not UTF-8: the library's writer replaces such bytes, and the caller leaves that
// rare case to it.
bool write_vault_document(const VaultData& data, base::SecretBuffer& out);

}  // namespace ct::vault
