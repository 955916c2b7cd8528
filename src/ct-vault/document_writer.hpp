// The vault document written straight into one wiping buffer, without building a JSON tree:
// members in the stored order, text escaped exactly as the JSON library writes it.
#pragma once

#include <span>
#include <string>

#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"

namespace ct::vault {

// Appends the compact JSON text of the document to `out`. False (with `out` wiped) when some
// text is not UTF-8: the library's writer replaces such bytes, and the caller leaves that
// rare case to it.
bool write_vault_document(const VaultData& data, base::SecretBuffer& out);

// Appends the compact JSON array of the summaries of every credential of `types` (in that
// order, each type's credentials in name order): the text the sorted JSON type gives for the
// summaries' JSON forms. False (with `out` wiped) as above.
bool write_credential_summaries(const VaultData& data, std::span<const std::string> types, base::SecretBuffer& out);

}  // namespace ct::vault
