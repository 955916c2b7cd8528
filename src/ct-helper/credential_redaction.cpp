/*
 * Looks up the credential that the request names, collects its value and secret fields, and
 * returns the message with them and their variants replaced.
 */
#include "ct-helper/credential_redaction.hpp"

#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/params.hpp"
#include "ct-proxy/redaction.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::helper {

std::string redact_credential_error(const vault::Vault& vault, const base::json::Json& params, std::string message) {
    const std::string type = core::read_str_param(params, "type").value_or("");
    const std::string name = core::read_str_param(params, "name").value_or("");
    auto found = vault::get_credential(vault, type, name);
    if (!found)
        return message;
    // The views borrow from `found`, which must stay alive until the needles are built.
    std::vector<std::string_view> secrets;
    const vault::CredentialRecord& record = found->record;
    secrets.push_back(record.value.view());
    if (record.secrets)
        for (const auto& [field, value] : *record.secrets)
            secrets.push_back(value.view());
    const proxy::RedactionStrings needles = proxy::redaction_needles(secrets);
    if (needles.empty())
        return message;
    const base::SecretBuffer redacted = proxy::replace_secret_variants(message, needles);
    // Wiping has to follow the replacement, which still reads the original text. The returned
    // string comes from the redacted buffer.
    base::secure_wipe(message.data(), message.size());
    return base::utf8_lossy(redacted.view());
}

}  // namespace ct::helper
