// The vault document and the outer record of vault.enc read straight from their text into
// the records, without building a JSON tree for the shapes the field tables fix.
//
// These readers only ever say yes when the tree reader would say yes with the same records:
// they check every byte as strictly as it does (UTF-8, escapes, surrogates, white space,
// trailing text, depth), and on anything they do not read themselves or would refuse
// (a repeated key, the array form of a record, a null where it is not allowed, a number other
// than a small unsigned integer) they answer nothing. The caller then asks the tree reader,
// whose refusal and error text stand as they always were. Values the field tables leave open
// (`config`, `state`, private metadata, members a record does not name, the key metadata)
// are read by the tree reader on their own text, with the depth left to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ct-vault/records.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::vault {

std::optional<VaultData> read_vault_document(std::string_view text);

// What a get of one credential needs from the document: its version, whether `type` is among
// its types, and the record `type`/`name` of its credentials.
struct DocumentCredential {
    std::uint8_t version = 1;
    bool type_known = false;
    std::optional<CredentialRecord> record;
};
// The same checks as read_vault_document, with the same answer (nothing where it answers
// nothing, and also for a member name with escapes), keeping only that one record.
std::optional<DocumentCredential> read_vault_document_credential(std::string_view text, std::string_view type,
                                                                 std::string_view name);
// With `ct_text`, the `ct` member is not copied: `out.ct` stays empty and `ct_text` views its
// text inside `text` (nothing is answered when that text holds escapes, which the writer
// never writes).
std::optional<EncryptedFile> read_encrypted_file(std::string_view text, std::string_view* ct_text = nullptr);

// The offset of the opening quote of the first top-level `ct` member's string in `head`, the
// start of an outer record, when every member before it reads as a JSON value; nothing
// otherwise (the array form, a `ct` that is not a string, a head that ends first). It only
// finds the place: what the record holds is for read_encrypted_file to accept.
std::optional<std::size_t> find_encrypted_file_ct(std::string_view head);

}  // namespace ct::vault
