#include "ct-helper/credential_redaction.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-core/params.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::helper {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, std::size_t at, std::string_view needle) {
    if (text.size() - at < needle.size())
        return false;
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (fold(text[at + i]) != fold(needle[i]))
            return false;
    return true;
}

// Longer secrets first, so that one that contains another is removed whole.
std::string replace_secrets(std::string_view message, std::vector<base::SecretString>& secrets) {
    std::sort(secrets.begin(), secrets.end(),
              [](const base::SecretString& a, const base::SecretString& b) { return a.view().size() > b.view().size(); });
    std::string out;
    out.reserve(message.size());
    std::size_t at = 0;
    while (at < message.size()) {
        const auto hit = std::find_if(secrets.begin(), secrets.end(),
                                      [&](const base::SecretString& s) { return matches_at(message, at, s.view()); });
        if (hit != secrets.end()) {
            out.append(kRedacted);
            at += hit->view().size();
        } else {
            out.push_back(message[at++]);
        }
    }
    return out;
}

}  // namespace

std::string redact_credential_error(const vault::Vault& vault, const base::json::Json& params, std::string message) {
    const std::string type = core::read_str_param(params, "type").value_or("");
    const std::string name = core::read_str_param(params, "name").value_or("");
    auto found = vault::get_credential(vault, type, name);
    if (!found)
        return message;
    std::vector<base::SecretString> secrets;
    const vault::CredentialRecord& record = found->record;
    if (!record.value.view().empty())
        secrets.push_back(record.value);
    if (record.secrets)
        for (const auto& [field, value] : *record.secrets)
            if (!value.view().empty())
                secrets.push_back(value);
    if (secrets.empty())
        return message;
    std::string redacted = replace_secrets(message, secrets);
    base::secure_wipe(message.data(), message.size());
    return redacted;
}

}  // namespace ct::helper
