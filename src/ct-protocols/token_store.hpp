// Token freshness and the write-back of tokens obtained from a service into a credential's
// state. A write-back runs after a remote request that may have taken seconds, so it reads the
// vault again under its write lock and refuses a credential that was deleted, replaced or set
// up again meanwhile (its kind or generation changed): a refusal instead of a lost update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/clock.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

// The "tokens" state of a service account keeps at most this many scope sets.
inline constexpr std::size_t kMaxCachedScopeSets = 20;

// The clock's current time in Unix milliseconds.
std::int64_t now_millis(const ct::base::Clock& clock);

// True while now < expires_at - margin; false for an expiry below 0 or past the year 9999, and
// when the subtraction overflows.
bool is_token_fresh(const ct::base::Clock& clock, std::int64_t expires_at, std::int64_t margin);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of `ms`; nothing below 0 or past the year 9999.
std::optional<std::string> datetime_from_millis(std::int64_t ms);

// The "expires_at" of an answer: datetime_from_millis of `ms`, JSON null where it gives nothing.
ct::base::json::Json expiry_json(std::int64_t ms);

// "\"type/name\"", as the messages about one credential name it.
std::string quoted_credential(std::string_view type, std::string_view name);

// The secret field of a record; null when it has none of that name.
const ct::base::SecretString* find_secret_field(const ct::vault::CredentialRecord& record, std::string_view field);

// The credential as the engine read it before its remote request: the names it was read under
// and its generation then (absent when the record had none).
struct TokenWriteTarget {
    std::string type;
    std::string name;
    std::optional<std::string> generation;
};

// The one write protocol of every write-back: both names checked, the write lock taken, the
// vault loaded, the credential found ("Credential \"t/n\" not found"), its kind and generation
// compared with what was read ("... was modified during the operation; write aborted, please
// retry"), `change` applied, updatedAt set from `clock`, the vault saved; the lock is released
// on every path and a failure leaves the file as it was.
ct::base::Status write_back(const ct::vault::Vault& vault, const ct::base::Clock& clock, const TokenWriteTarget& target,
                            ct::vault::Kind expected_kind,
                            const std::function<void(ct::vault::CredentialRecord&)>& change);

// Puts the token under `scope_key` in the "tokens" map (a value that does not read as one is
// replaced); beyond 20 entries, expired ones go first, then those expiring soonest, never the
// one just stored.
ct::base::Status store_service_account_token(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                             const TokenWriteTarget& target, const std::string& scope_key,
                                             const SaCachedToken& token);

// Sets "token"; and "installation_id" (as JSON text) when one is given, else leaves it.
ct::base::Status store_github_token(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                    const TokenWriteTarget& target, const GitHubCachedToken& token,
                                    const std::optional<std::string>& installation_id);

// Sets "needs_reauth" true and removes "access_token"; the refresh token stays.
ct::base::Status mark_oauth2_needs_reauth(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                          const TokenWriteTarget& target);

}  // namespace ct::protocols
