/*
 * Looks up, lists, creates and deletes the credential types and records of a vault document. Reads
 * load the shared, read-only document and copy out what they answer with; changes run as callbacks
 * inside update_vault, which hands them a mutable VaultData. A type lives in two maps keyed by its
 * name, `types` for its own record and `credentials` for the records under it, and the code here
 * tolerates an entry missing from the second. A handle that carries an approved snapshot has its
 * lookups in get_credential answered from that single record instead of the document.
 */
#include "ct-vault/credentials.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/time.hpp"
#include "ct-vault/document_cache.hpp"
#include "ct-vault/document_writer.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/names.hpp"
#include "ct-vault/record_fields.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/vault_file.hpp"
#include "ct-vault/write_lock.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::json::Json;
using fields::json_text;

namespace {

Error type_not_found(std::string_view type) {
    return Error::other(fill(pick_text("凭证类型 \"{}\" 不存在", "Credential type \"{}\" not found"), {type}));
}

Error credential_not_found(std::string_view type, std::string_view name) {
    return Error::other(fill(pick_text("凭证 \"{}/{}\" 不存在", "Credential \"{}/{}\" not found"), {type, name}));
}

// One message serves both an emptied key slot and a request for any credential other than the
// approved one, so the caller cannot tell the two apart.
Error snapshot_unavailable() {
    return Error::other(pick_text("审批快照不可用", "The approved credential snapshot is unavailable"));
}

// The names as the validators returned them; lookups and answers use these and not the caller's
// text.
struct CheckedNames {
    std::string type;
    std::string name;
};

// The type rule first, then the credential rule.
Result<CheckedNames> check_names(std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(std::string checked_type, validate_type_name(type));
    CT_ASSIGN_OR_RETURN(std::string checked_name, validate_credential_name(name));
    return CheckedNames{std::move(checked_type), std::move(checked_name)};
}

// Null means either that the type has no map or that the map lacks the name; `types` is not
// consulted, so a caller that must tell a missing type apart checks it first. The pointer reaches
// into `data` and is good only while that document lives and the record stays in it.
const CredentialRecord* find_record(const VaultData& data, const std::string& type, const std::string& name) {
    const auto map = data.credentials.find(type);
    if (map == data.credentials.end())
        return nullptr;
    const auto record = map->second.find(name);
    return record == map->second.end() ? nullptr : &record->second;
}

// Answers from the approved record without loading the document. The key checks come before the
// names, so a relocked or re-keyed vault fails even for the approved credential.
Result<FoundCredential> snapshot_answer(const Vault& vault, CheckedNames names) {
    // A relocked origin empties both shared slots; asking the file about its key first would
    // call that a key change, so an empty slot is answered as an unavailable snapshot.
    if (!vault.keys->master_key_slot->holds_key())
        return snapshot_unavailable();
    CT_TRY(check_vault_key_unchanged(vault));
    const ApprovedSnapshot& snapshot = *vault.approved_snapshot;
    if (names.type != snapshot.type || names.name != snapshot.name)
        return snapshot_unavailable();
    // The record is copied, since the snapshot stays in the handle for later lookups.
    return FoundCredential{std::move(names.type), std::move(names.name), snapshot.record};
}

}  // namespace

Json type_summary_to_json(const TypeSummary& summary) {
    Json out = Json::object();
    out["name"] = json_text(summary.name);
    out["description"] = json_text(summary.description);
    out["count"] = summary.count;
    out["createdAt"] = json_text(summary.created_at);
    return out;
}

// `attributes` is always present, as an empty object when there are none, whereas `template` and
// `http` are left out entirely when unset.
Json credential_summary_to_json(const CredentialSummary& summary) {
    Json out = Json::object();
    out["type"] = json_text(summary.type);
    out["name"] = json_text(summary.name);
    out["kind"] = json_text(kind_name(summary.kind));
    out["description"] = json_text(summary.description);
    Json attributes = Json::object();
    for (const auto& [key, value] : summary.attributes)
        attributes[json_text(key)] = json_text(value);
    out["attributes"] = std::move(attributes);
    if (summary.template_id)
        out["template"] = json_text(*summary.template_id);
    if (summary.http)
        out["http"] = Json(http_config_to_json(*summary.http));
    out["updatedAt"] = json_text(summary.updated_at);
    return out;
}

// Names are checked before either source is asked, so a malformed name gets the validator's error
// with or without a snapshot.
Result<FoundCredential> get_credential(const Vault& vault, std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(CheckedNames names, check_names(type, name));
    if (vault.approved_snapshot)
        return snapshot_answer(vault, std::move(names));
    // This pointer keeps the document alive for as long as `data` and the record pointer below
    // refer into it.
    CT_ASSIGN_OR_RETURN(const std::shared_ptr<const VaultData> document, load_vault_document(vault));
    const VaultData& data = *document;
    // Asked first so that a missing type and a missing credential get different errors; records
    // filed under a name absent from `types` count as a missing type.
    if (!data.types.contains(names.type))
        return type_not_found(names.type);
    const CredentialRecord* record = find_record(data, names.type, names.name);
    if (!record)
        return credential_not_found(names.type, names.name);
    return FoundCredential{std::move(names.type), std::move(names.name), *record};
}

// A shortcut that hands back an already opened record when it still matches the vault. Any doubt
// falls back to get_credential, so this function makes no errors of its own: a bad name, a failed
// open or a stale record all end in the ordinary lookup and its answer.
Result<FoundCredential> get_unlocked_credential(const Vault& vault, std::string_view type, std::string_view name,
                                                std::optional<UnlockedCredential> unlocked) {
    if (!unlocked || vault.approved_snapshot || !vault.keys->master_key_slot->holds_key())
        return get_credential(vault, type, name);
    // A failed check is not returned here; get_credential repeats it and reports the error.
    auto names = check_names(type, name);
    if (!names.ok() || names->type != unlocked->found.type || names->name != unlocked->found.name)
        return get_credential(vault, type, name);
    // The record counts as current only if the file now at the vault path has the identity it was
    // read from and the document cache holds that same identity. A file replaced since then
    // differs in identity and leads to a fresh lookup.
    auto opened = open_vault_file(vault.vault_path);
    if (!opened.ok() || !*opened || (*opened)->identity != unlocked->identity ||
        !vault.keys->document_cache->holds(unlocked->identity))
        return get_credential(vault, type, name);
    return std::move(unlocked->found);
}

// Makes a handle to the same vault that answers get_credential for one credential only, with the
// record as it is now; later edits to the document do not reach it. Taken from a handle that is
// itself a snapshot, it succeeds only for the credential already approved there.
Result<Vault> snapshot_credential(const Vault& vault, std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(FoundCredential found, get_credential(vault, type, name));
    Vault snapshot;
    snapshot.dir = vault.dir;
    snapshot.master_key_path = vault.master_key_path;
    snapshot.device_binding_key_path = vault.device_binding_key_path;
    snapshot.vault_path = vault.vault_path;
    snapshot.audit_path = vault.audit_path;
    snapshot.lock_path = vault.lock_path;
    // The key slots are shared with the origin, so relocking the origin empties them here too and
    // snapshot_answer then refuses.
    snapshot.keys = vault.keys->share();
    snapshot.approved_snapshot =
        ApprovedSnapshot{std::move(found.type), std::move(found.name), std::move(found.record)};
    return snapshot;
}

// A document that fails to load gives an empty list, the same answer as a vault without types.
std::vector<TypeSummary> list_types(const Vault& vault) {
    std::vector<TypeSummary> out;
    auto data = load_vault_document(vault);
    if (!data.ok())
        return out;
    for (const auto& [name, type] : (*data)->types) {
        const auto map = (*data)->credentials.find(name);
        // A type with no map of records counts as 0.
        const std::uint64_t count = map == (*data)->credentials.end() ? 0 : map->second.size();
        out.push_back(TypeSummary{name, type.description, count, type.created_at});
    }
    return out;
}

// Creating a type that exists succeeds with a false flag and leaves its description and times as
// they were.
Result<CreatedType> create_type(const Vault& vault, std::string_view name,
                                const std::optional<std::string_view>& description) {
    CT_ASSIGN_OR_RETURN(std::string type, validate_type_name(name));
    CT_ASSIGN_OR_RETURN(std::string checked_description, validate_description(description));
    return update_vault(vault, [&](VaultData& data) -> Result<CreatedType> {
        if (data.types.contains(type))
            return CreatedType{type, false};  // saved all the same
        const std::string now = base::now_rfc3339_millis();
        data.types[type] = TypeRecord{checked_description, now, now};
        // Indexing makes the map when it is absent, and clearing drops records left under this
        // name without a type, so a new type starts empty.
        data.credentials[type].clear();
        return CreatedType{type, true};
    });
}

// Only an empty type can be deleted; a missing map counts as empty.
Result<std::string> delete_type(const Vault& vault, std::string_view name) {
    CT_ASSIGN_OR_RETURN(std::string type, validate_type_name(name));
    return update_vault(vault, [&](VaultData& data) -> Result<std::string> {
        if (!data.types.contains(type))
            return type_not_found(type);
        const auto map = data.credentials.find(type);
        if (map != data.credentials.end() && !map->second.empty())
            return Error::other(fill(pick_text("凭证类型 \"{}\" 下还有 {} 个凭证，请先删除它们",
                                               "Credential type \"{}\" still has {} credential(s); delete them first"),
                                     {type, std::to_string(map->second.size())}));
        // Both maps drop the name in the same update, so no map of records outlives its type.
        data.types.erase(type);
        data.credentials.erase(type);
        return type;
    });
}

namespace {

// The types a list covers, in byte order: the one asked for (which must exist), or all.
Result<std::vector<std::string>> listed_types(const VaultData& data, const std::optional<std::string>& only) {
    std::vector<std::string> types;
    // Asking for an unknown type is an error, while listing everything in a vault without types
    // gives an empty list.
    if (only) {
        if (!data.types.contains(*only))
            return type_not_found(*only);
        types.push_back(*only);
    } else {
        for (const auto& entry : data.types)
            types.push_back(entry.first);
    }
    return types;
}

std::vector<CredentialSummary> summaries_of(const VaultData& data, const std::vector<std::string>& types) {
    std::vector<CredentialSummary> out;
    for (const std::string& t : types) {
        const auto map = data.credentials.find(t);
        if (map == data.credentials.end())
            continue;
        // Summaries are copies, so they outlive the document. A record without a kind is listed as
        // static_.
        for (const auto& [name, record] : map->second)
            out.push_back(CredentialSummary{t, name, record.kind.value_or(Kind::static_), record.description,
                                            record.attributes, record.template_id, record.http, record.updated_at});
    }
    return out;
}

// A guess at the list's text from the number of credentials alone (a walk over them to
// measure would wait on memory as long as the writing does): the writer grows the room when
// a list of long texts needs more.
std::size_t list_text_size(const VaultData& data, const std::vector<std::string>& types) {
    constexpr std::size_t kSummaryGuess = 224;
    std::size_t size = 2;
    // Each summary repeats its type's name, hence the added length: ten credentials under "api"
    // give 2 + 10 * (224 + 3) = 2272, and no credentials give 2.
    for (const std::string& t : types) {
        if (const auto map = data.credentials.find(t); map != data.credentials.end())
            size += map->second.size() * (kSummaryGuess + t.size());
    }
    return size;
}

}  // namespace

Result<std::vector<CredentialSummary>> list_credentials(const Vault& vault,
                                                        const std::optional<std::string_view>& type) {
    std::optional<std::string> only;
    if (type) {
        CT_ASSIGN_OR_RETURN(only, validate_type_name(*type));
    }
    CT_ASSIGN_OR_RETURN(const std::shared_ptr<const VaultData> document, load_vault_document(vault));
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> types, listed_types(*document, only));
    return summaries_of(*document, types);
}

// Writes the list straight into the secret buffer when it can, and builds a JSON tree only as the
// fallback.
Result<base::SecretBuffer> list_credentials_json(const Vault& vault, const std::optional<std::string_view>& type) {
    std::optional<std::string> only;
    if (type) {
        CT_ASSIGN_OR_RETURN(only, validate_type_name(*type));
    }
    CT_ASSIGN_OR_RETURN(const std::shared_ptr<const VaultData> document, load_vault_document(vault));
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> types, listed_types(*document, only));
    base::SecretBuffer out;
    out.reserve(list_text_size(*document, types));
    // When the direct writer gives up, whatever it left in `out` is dropped and the list is built
    // again from the start.
    if (write_credential_summaries(*document, types, out))
        return out;
    // Text that is not UTF-8 is left to the JSON type's writer, which replaces it.
    Json list = Json::array();
    for (const CredentialSummary& summary : summaries_of(*document, types))
        list.push_back(credential_summary_to_json(summary));
    const base::json::String text = base::json::write_compact(list);
    return base::SecretBuffer(std::string_view(text.data(), text.size()));
}

// A missing type answers false here, where get_credential reports an error.
Result<bool> credential_exists(const Vault& vault, std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(const CheckedNames names, check_names(type, name));
    CT_ASSIGN_OR_RETURN(const std::shared_ptr<const VaultData> document, load_vault_document(vault));
    return find_record(*document, names.type, names.name) != nullptr;
}

// Erasing by name returns how many records went, so 0 means there was none. A missing type is
// reported as a missing credential.
Result<CredentialRef> delete_credential(const Vault& vault, std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(CheckedNames names, check_names(type, name));
    return update_vault(vault, [&](VaultData& data) -> Result<CredentialRef> {
        const auto map = data.credentials.find(names.type);
        // The type's map stays, even when empty, and its updatedAt is not changed.
        if (map == data.credentials.end() || map->second.erase(names.name) == 0)
            return credential_not_found(names.type, names.name);
        return CredentialRef{names.type, names.name};
    });
}

// The decision is given the record's present http setting, and what it returns replaces that
// setting whole.
Result<CredentialRef> update_credential_http(const Vault& vault, std::string_view type, std::string_view name,
                                             const HttpDecision& decision) {
    CT_ASSIGN_OR_RETURN(CheckedNames names, check_names(type, name));
    return update_vault(vault, [&](VaultData& data) -> Result<CredentialRef> {
        if (!data.types.contains(names.type))
            return type_not_found(names.type);
        // The record found by the read-only lookup, reached for writing.
        auto* record = const_cast<CredentialRecord*>(find_record(data, names.type, names.name));
        if (!record)
            return credential_not_found(names.type, names.name);
        // Only the http setting and the record's update time change; its generation and the type's
        // update time stay. Writing through the cast pointer is defined because `data` itself is
        // not const here.
        record->http = decision(record->http);
        record->updated_at = base::now_rfc3339_millis();
        return CredentialRef{names.type, names.name};
    });
}

// Takes names as they are, so callers validate them first, as set_credential does. The type is
// created on demand in the same update as the record, and `type_description` is used only then; an
// existing type keeps its own.
Result<WrittenCredential> store_credential(const Vault& vault, const std::string& type, const std::string& name,
                                           const std::string& type_description, bool overwrite,
                                           const BuildRecord& build) {
    return update_vault(vault, [&](VaultData& data) -> Result<WrittenCredential> {
        const std::string now = base::now_rfc3339_millis();
        WrittenCredential out{type, name, false, false};
        if (!data.types.contains(type)) {
            data.types[type] = TypeRecord{type_description, now, now};
            out.type_created = true;
        }
        auto& records = data.credentials[type];
        const auto old = records.find(name);
        out.replaced = old != records.end();
        if (out.replaced && !overwrite)
            return Error::exists(fill(pick_text("凭证 \"{}/{}\" 已存在；如需替换请设置 overwrite=true",
                                                "Credential \"{}/{}\" already exists; set overwrite=true to replace it"),
                                      {type, name}));
        // Every write draws a new generation, replacements included.
        auto generation = random_hex(12);
        if (!generation.ok())
            return wrap_internal_error(generation.error());
        // The new record is built as a separate value before it goes into the map, because `old`
        // points at the record about to be overwritten and the builder may still read from it.
        CredentialRecord record = build(out.replaced ? &old->second : nullptr, now, std::move(*generation));
        records.insert_or_assign(name, std::move(record));
        // The type exists by this point on either path, so indexing only updates it.
        data.types[type].updated_at = now;
        return out;
    });
}

// A replacement treats its fields in two ways: value, secrets, http and template are taken as
// given, so leaving one unset clears it, while an empty description or attribute map keeps the old
// one.
Result<WrittenCredential> set_credential(const Vault& vault, const CredentialWrite& write) {
    CT_ASSIGN_OR_RETURN(const CheckedNames names, check_names(write.type, write.name));
    return store_credential(
        vault, names.type, names.name, write.type_description, write.overwrite,
        [&](const CredentialRecord* old, const std::string& now, std::string generation) {
            CredentialRecord record;
            record.value = write.value;
            record.secrets = write.secrets;
            record.generation = std::move(generation);
            record.http = write.http;
            record.template_id = write.template_id;
            record.description = !write.description.empty() ? write.description : old ? old->description : "";
            // Attributes are not merged: over an old {a, b}, writing {c} leaves only {c}, and
            // writing an empty map leaves {a, b}.
            record.attributes = !write.attributes.empty() ? write.attributes : old ? old->attributes : TextMap();
            // The creation time survives replacement; only the update time moves.
            record.created_at = old ? old->created_at : now;
            record.updated_at = now;
            return record;
        });
}

}  // namespace ct::vault
