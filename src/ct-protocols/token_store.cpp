/*
 * Judges whether a stored token can still be used and writes new token state into a credential
 * record. The three storing functions differ only in the change they pass to write_back, which
 * finds the record in freshly loaded vault data, compares kind and generation, applies the change
 * and stamps the time. A change therefore works on the record as it is now, not on the copy read
 * before the remote request.
 */
#include "ct-protocols/token_store.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/time.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/record_fields.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/write_lock.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Status;
using ct::vault::CredentialRecord;
using ct::vault::Kind;
using ct::vault::fill;
using ct::vault::pick_text;
using ct::vault::fields::json_text;

std::int64_t now_millis(const ct::base::Clock& clock) { return clock.now_unix_millis(); }

bool is_token_fresh(const ct::base::Clock& clock, std::int64_t expires_at, std::int64_t margin) {
    // With the expiry held to this range, the subtraction below can overflow only for a hugely
    // negative margin, such as 0 minus INT64_MIN.
    if (expires_at < 0 || expires_at > ct::base::kMaxRfc3339Millis)
        return false;
    std::int64_t limit = 0;
    if (__builtin_sub_overflow(expires_at, margin, &limit))
        return false;
    // The comparison is strict: with expires_at 100000 and margin 60000 the limit is 40000, so a
    // token is fresh at 39999 and stale at 40000.
    return now_millis(clock) < limit;
}

std::optional<std::string> datetime_from_millis(std::int64_t ms) { return ct::base::format_unix_millis_rfc3339(ms); }

ct::base::json::Json expiry_json(std::int64_t ms) {
    const auto text = datetime_from_millis(ms);
    return text ? ct::base::json::Json(json_text(*text)) : ct::base::json::Json();
}

// The pointer refers into the record's own map, so it must not outlive the record or the removal
// of that field.
const ct::base::SecretString* find_secret_field(const CredentialRecord& record, std::string_view field) {
    if (!record.secrets)
        return nullptr;
    const auto it = record.secrets->find(std::string(field));
    return it == record.secrets->end() ? nullptr : &it->second;
}

std::string quoted_credential(std::string_view type, std::string_view name) {
    std::string out = "\"";
    out.append(type);
    out.push_back('/');
    out.append(name);
    out.push_back('"');
    return out;
}

namespace {

Error not_found(const TokenWriteTarget& target) {
    return Error::other(
        fill(pick_text("凭证 \"{}/{}\" 不存在", "Credential \"{}/{}\" not found"), {target.type, target.name}));
}

Error modified(const TokenWriteTarget& target) {
    return Error::other(fill(pick_text("凭证 \"{}/{}\" 在操作期间被修改，已放弃写入，请重试",
                                       "Credential \"{}/{}\" was modified during the operation; write aborted, "
                                       "please retry"),
                             {target.type, target.name}));
}

// The time a stored "updatedAt" carries; a clock before 1970 or past 9999 writes its nearest end.
std::string updated_at(const ct::base::Clock& clock) {
    // The clamp keeps the time inside the range that datetime_from_millis can format, which is
    // what allows its result to be dereferenced unchecked. A clock at -5 gives 0, the start of
    // 1970.
    const std::int64_t now = std::clamp<std::int64_t>(now_millis(clock), 0, ct::base::kMaxRfc3339Millis);
    return *datetime_from_millis(now);
}

// Cuts the map back to the limit: expired entries first, then those expiring soonest (ties in
// key order), never `kept`, whose token the caller is about to hand out.
void trim_scope_sets(std::map<std::string, SaCachedToken>& tokens, const std::string& kept, std::int64_t now) {
    // Expired entries are not swept here: a map within the limit keeps them.
    if (tokens.size() <= kMaxCachedScopeSets)
        return;
    // Keys are copied because erasing an entry destroys the map's own key. INT64_MIN puts every
    // expired token ahead of the live ones, whatever its age: at now 1000, expiries a=900, b=500
    // and c=2000 sort as a, b, c, and a map one over the limit loses only a.
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& [key, token] : tokens)
        if (key != kept)
            order.emplace_back(token.expires_at <= now ? INT64_MIN : token.expires_at, key);
    std::sort(order.begin(), order.end());
    for (const auto& entry : order) {
        if (tokens.size() <= kMaxCachedScopeSets)
            break;
        tokens.erase(entry.second);
    }
}

}  // namespace

Status write_back(const ct::vault::Vault& vault, const ct::base::Clock& clock, const TokenWriteTarget& target,
                  Kind expected_kind, const std::function<void(CredentialRecord&)>& change) {
    // A name that fails its check returns here, before update_vault is called. The look-ups use
    // the validated names, while the messages show the names as the target gave them.
    CT_ASSIGN_OR_RETURN(const std::string type, ct::vault::validate_type_name(target.type));
    CT_ASSIGN_OR_RETURN(const std::string name, ct::vault::validate_credential_name(target.name));
    return ct::vault::update_vault(vault, [&](ct::vault::VaultData& data) -> Status {
        const auto of_type = data.credentials.find(type);
        if (of_type == data.credentials.end())
            return not_found(target);
        const auto found = of_type->second.find(name);
        if (found == of_type->second.end())
            return not_found(target);
        CredentialRecord& record = found->second;
        // A record without a kind counts as static. Two absent generations compare equal, but an
        // absent one never equals a present one. This test must stay ahead of the change, which
        // edits the loaded record in place.
        if (record.kind.value_or(Kind::static_) != expected_kind || record.generation != target.generation)
            return modified(target);
        change(record);
        // Set after the change, so the stamp holds whatever the change did to the record.
        record.updated_at = updated_at(clock);
        return {};
    });
}

Status store_service_account_token(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                   const TokenWriteTarget& target, const std::string& scope_key,
                                   const SaCachedToken& token) {
    return write_back(vault, clock, target, Kind::google_service_account, [&](CredentialRecord& record) {
        const ct::base::json::Json* state = record.state ? &record.state->get() : nullptr;
        // Starting from the record's present map keeps tokens that were stored under other scope
        // keys during the remote request.
        auto tokens = read_sa_tokens_leniently(state);
        tokens.insert_or_assign(scope_key, token);
        // Trimming follows the insert, so a new key added to 20 entries makes 21 and one other
        // goes, while replacing an existing key removes nothing.
        trim_scope_sets(tokens, scope_key, now_millis(clock));
        ct::vault::set_json_field(record, "tokens", std::move(*sa_token_map_to_json(tokens)));
    });
}

Status store_github_token(const ct::vault::Vault& vault, const ct::base::Clock& clock, const TokenWriteTarget& target,
                          const GitHubCachedToken& token, const std::optional<std::string>& installation_id) {
    // Token and installation id are set in one change, so they are saved together or not at all.
    return write_back(vault, clock, target, Kind::github_app, [&](CredentialRecord& record) {
        ct::vault::set_json_field(record, "token", std::move(*to_json(token)));
        if (installation_id)
            ct::vault::set_json_field(record, "installation_id", json_text(*installation_id));
    });
}

Status mark_oauth2_needs_reauth(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                const TokenWriteTarget& target) {
    // Edits the two state fields singly instead of rewriting the state through OAuth2State, so the
    // other fields stay as stored.
    return write_back(vault, clock, target, Kind::oauth2, [](CredentialRecord& record) {
        ct::vault::set_json_field(record, "needs_reauth", true);
        ct::vault::remove_state_field(record, "access_token");
    });
}

}  // namespace ct::protocols
