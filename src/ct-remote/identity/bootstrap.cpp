/*
 * Brings a state folder to a running engine, by a first set-up or by unlocking what exists; both
 * paths then meet in bootstrap_remote_state. From there the order matters: interrupted moves and
 * directory changes are finished first, then the identity and directory are read and compared, the
 * keys reopened, the database row brought into line and the runtime opened. The vault, the
 * database and the marker of a pending account move are the state the steps share. Each step
 * returns at its first error and leaves behind what was already written, for a later run to pick
 * up.
 */
#include "ct-remote/identity/bootstrap.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/identity_records.hpp"
#include "ct-records/relay_ids.hpp"
#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/runtime/remote_open.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/private_metadata.hpp"
#include "ct-vault/unlock.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::Status;
using ct::platform::DeviceKeyRole;
using ct::records::DeviceCapabilityName;

namespace {

constexpr std::string_view kInvalidBootstrap = "invalid_bootstrap";

bool plain_text(std::string_view text) {
    // An empty text passes, which check_bootstrap_params relies on for an account that is still to
    // be given. Length limits are tested separately there.
    return ct::base::is_valid_utf8(text) && !ct::base::has_control_character(text);
}

// RS256 for an RSA key, ES256 for any other.
ct::records::ApprovalKey approval_key_of(ct::records::PublicJwk pub) {
    ct::records::ApprovalKey key;
    // The algorithm is chosen from `kty` before `pub` is moved into the key; after the move `pub`
    // may no longer be read.
    key.alg = pub.kty == "RSA" ? ct::records::SignatureAlgorithm::RS256 : ct::records::SignatureAlgorithm::ES256;
    key.pub = std::move(pub);
    return key;
}

Result<HeldDeviceKey> make_role_key(const DeviceKeyProvider& provider, DeviceKeyRole role) {
    CT_ASSIGN_OR_RETURN(auto created, provider.key_for_role(role));
    // A provider can succeed and still hand back no key. Turning that into an error here lets the
    // callers dereference the key without a test of their own.
    if (!created.key)
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    return HeldDeviceKey{std::move(created.key), std::move(created.metadata)};
}

ct::base::Error bootstrap_error(std::string_view code) { return ct::base::coded_error(code); }

// A record of the remote vault: "remote_metadata_unavailable" when the namespace cannot be
// read, `absent_code` when it holds nothing, "invalid_json" when it does not read as R.
template <class R>
Result<R> read_bootstrap_record(const ct::vault::Vault& vault, std::string_view ns, std::string_view absent_code) {
    // Unlike the reader in account_rebinding.cpp, this one does not keep the stored value, because
    // bootstrap never rewrites a record it has read this way.
    auto stored = ct::vault::get_private_metadata(vault, ns);
    if (!stored)
        return bootstrap_error(kRemoteMetadataUnavailable);
    if (!*stored)
        return bootstrap_error(absent_code);
    auto record = ct::records::from_value<R>(***stored);
    if (!record)
        return bootstrap_error("invalid_json");
    return std::move(*record);
}

// A first write: the namespace must still be empty.
template <class R>
Status write_new_record(const ct::vault::Vault& vault, std::string_view ns, const R& record) {
    // std::nullopt is the expected old value, so a set-up run over a folder that already holds an
    // identity fails here instead of replacing it.
    if (!ct::vault::put_private_metadata(vault, ns, ct::records::to_value(record), std::nullopt))
        return bootstrap_error(kRemoteMetadataUnavailable);
    return {};
}

// Steps of a first set-up after the parameters passed: the vault, the new identity and its
// directory, and the registration when there is a registrar.
Result<std::optional<ct::records::RegisterDeviceResponse>> initialise_remote_identity(
    ct::vault::Vault& vault, const BootstrapParams& params, const BootstrapServices& services,
    DeviceRegistrar* registrar, std::int64_t now) {
    // The vault is created and then unlocked before any key is made, so a failure in either leaves
    // no device keys behind from this run.
    if (!ct::vault::initialize_vault(vault, *services.identity_keys, params.recovery_password.view(),
                                     "Initialize remote approval identity"))
        return bootstrap_error(kRemoteMetadataUnavailable);
    if (!ct::vault::unlock_vault(vault, *services.identity_keys, "Load remote approval identity"))
        return bootstrap_error(kRemoteMetadataUnavailable);
    crash_point("bootstrap.vault_created");
    CT_ASSIGN_OR_RETURN(NewDeviceIdentity made, make_new_device_identity(*services.keys, params, now));

    ct::records::Identity identity;
    identity.account = initial_account(params, made.record);
    identity.local = made.record;
    // Only the metadata goes into the identity record. The key handles stay in `made`, and a later
    // start reopens the keys from this metadata through key_from_metadata.
    identity.identity = *made.identity.metadata;
    if (made.quick)
        identity.quick = *made.quick->metadata;
    if (made.strong)
        identity.strong = *made.strong->metadata;
    CT_TRY(write_new_record(vault, ct::vault::kRemoteIdentityNamespace, identity));
    ct::records::Directory directory;
    directory.account = identity.account;
    // The directory starts with this one unrevoked entry, the same record the identity holds.
    // rebind_identity_to_account requires exactly that shape further down.
    directory.records.push_back(ct::records::DirectoryEntry{made.record, false});
    CT_TRY(write_new_record(vault, ct::vault::kRemoteDirectoryNamespace, directory));

    // Without a registrar the account in the parameters is final: check_bootstrap_params has
    // refused an empty one in that case.
    if (registrar == nullptr)
        return std::optional<ct::records::RegisterDeviceResponse>();
    CT_ASSIGN_OR_RETURN(auto answer, registrar->register_new_identity(made.record, *made.identity.key, vault));
    // The answer must name the device that was just made and a well-formed account. If it does
    // not, the identity and directory stay as written, under the initial account.
    if (answer.device_id != made.record.device_id || !ct::records::is_account_id(answer.account_id))
        return bootstrap_error("invalid_remote_response");
    // Example: the identity was written under "unregistered:" and the device id, and the relay
    // answers with account B. The vault records move to B here and the marker stays, because the
    // database is opened only later; finish_store_rebinding clears it.
    CT_TRY(rebind_identity_to_account(vault, answer.account_id, made.record));
    return std::optional<ct::records::RegisterDeviceResponse>(std::move(answer));
}

// Identity and directory of one account, the local device in the directory unrevoked and as
// the identity holds it.
Status check_identity_against_directory(const ct::records::Identity& identity,
                                        const ct::records::Directory& directory) {
    // One unrevoked entry equal to the identity's record is enough, and other devices in the
    // directory do not matter. An entry with the right id that is revoked or differs in content
    // sets only `by_id`, and the check fails.
    bool listed = false;
    bool by_id = false;
    for (const auto& entry : directory.records) {
        listed = listed || (!entry.revoked && ct::records::same_value(entry.record, identity.local));
        by_id = by_id || entry.record.device_id == identity.local.device_id;
    }
    if (identity.version != 1 || directory.version != 1 || identity.account != directory.account || !listed ||
        !by_id)
        return bootstrap_error(store::kDeviceDirectoryMismatch);
    return {};
}

Result<std::shared_ptr<ct::platform::DeviceKey>> stored_key(const DeviceKeyProvider& keys, DeviceKeyRole role,
                                                            const std::optional<Json>& metadata) {
    // No metadata, or null, means the device has no key for this role. That is a success with a
    // null pointer, unlike metadata whose key cannot be opened, where the provider's error is
    // passed on.
    if (!metadata || metadata->is_null())
        return std::shared_ptr<ct::platform::DeviceKey>();
    return keys.key_from_metadata(role, *metadata);
}

}  // namespace

Result<BootstrapOutcome> bootstrap_remote_state(const BootstrapConfig& config, const BootstrapServices& services,
                                                DeviceRegistrar* registrar) {
    if (!services.keys || !services.identity_keys)
        return bootstrap_error(kRemoteMetadataUnavailable);
    const std::shared_ptr<const RemoteClock> clock =
        services.clock ? services.clock : std::make_shared<const SystemClock>();
    auto vault = std::make_shared<ct::vault::Vault>(ct::vault::build_data_dir_paths(config.state_dir));
    if (!ct::vault::ensure_secure_data_dir(*vault))
        return bootstrap_error(kRemoteMetadataUnavailable);

    std::optional<ct::records::RegisterDeviceResponse> registration;
    // The parameters are checked before the vault is initialised, so a bad label or account
    // creates neither a vault nor keys. On this path the vault is left unlocked by the set-up
    // itself, and so the unlock in the other branch is not needed.
    if (config.params) {
        CT_TRY(check_bootstrap_params(*config.params, registrar != nullptr));
        CT_ASSIGN_OR_RETURN(registration, initialise_remote_identity(*vault, *config.params, services, registrar,
                                                                     clock->now_unix_secs()));
    } else if (!ct::vault::unlock_vault(*vault, *services.identity_keys, "Load remote approval identity")) {
        return bootstrap_error(kRemoteMetadataUnavailable);
    }

    // After a set-up that registered, the marker is still there and this call writes the same
    // account once more, which changes nothing. Its real work is the start after a stop between
    // the identity and the directory, which would otherwise fail the account comparison below.
    CT_TRY(apply_account_rebinding(*vault));
    const std::filesystem::path database = config.state_dir / store::kStateFileName;
    std::error_code query_error;
    // This has to be asked before the database is opened, since opening can create the file. A
    // failed query counts as a new database, so the rows are then reconciled with the directory.
    const bool database_existed = std::filesystem::exists(database, query_error) && !query_error;
    CT_ASSIGN_OR_RETURN(store::RemoteStore store, store::open_state_store(database));
    CT_TRY(recover_directory_update(*vault, store));

    // Both records are read only now, after the two recovery steps, so that the rest of the start
    // works with what those steps left. A copy read earlier could still carry the old account.
    CT_ASSIGN_OR_RETURN(const auto identity, read_bootstrap_record<ct::records::Identity>(
                                                 *vault, ct::vault::kRemoteIdentityNamespace, kRemoteIdentityMissing));
    // A missing directory has another code than a missing identity: with an identity present, its
    // absence is a disagreement between the two, not a folder that was never set up.
    CT_ASSIGN_OR_RETURN(const auto directory,
                        read_bootstrap_record<ct::records::Directory>(*vault, ct::vault::kRemoteDirectoryNamespace,
                                                                      store::kDeviceDirectoryMismatch));
    CT_TRY(check_identity_against_directory(identity, directory));

    // The identity key is required, so a null key is an error here, whereas the quick and strong
    // keys below may be null when the identity has no metadata for them.
    CT_ASSIGN_OR_RETURN(auto identity_key, services.keys->key_from_metadata(DeviceKeyRole::identity, identity.identity));
    if (!identity_key)
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    CT_ASSIGN_OR_RETURN(auto quick_key, stored_key(*services.keys, DeviceKeyRole::quick, identity.quick));
    CT_ASSIGN_OR_RETURN(auto strong_key, stored_key(*services.keys, DeviceKeyRole::strong, identity.strong));

    auto directory_store = std::make_shared<DirectoryStore>(vault, directory);
    if (!database_existed) {
        CT_TRY(store::reconcile_devices_with_directory(
            store, identity.account, directory.records, *directory_store, clock->now_unix_secs(),
            [](const ct::records::DeviceRecord& record) { return ct::records::check_device_approval_keys(record); }));
    }
    // This follows the filling of a new database, because it needs exactly one device row. On a
    // first registration that row is already under the new account, so the update matches it
    // through ?1, counts one change and clears the marker.
    CT_TRY(finish_store_rebinding(*vault, store, identity));

    auto local_audit = ct::vault::make_vault_metadata_store(vault);
    RuntimeOpenParts parts{.own_device = identity.local,
                           .account_id = identity.account,
                           .approval_config = config.approval,
                           .identity_key = identity_key,
                           .quick_key = quick_key,
                           .strong_key = strong_key,
                           .directory = directory_store,
                           .metadata = local_audit,
                           .clock = clock,
                           .production = services.production,
                           .default_unlock_ttl_s = services.default_unlock_ttl_s};
    // The store is moved into the runtime, so every step that uses `store` directly has to come
    // before this line.
    CT_ASSIGN_OR_RETURN(auto runtime, open_remote_runtime(std::move(store), std::move(parts)));
    // The entry is written after everything else has succeeded, so a start that failed earlier
    // leaves no "ok" for itself. If the entry cannot be written, the call fails too and the
    // runtime is not handed out.
    Json audit = Json::object();
    audit["op"] = "remote_bootstrap";
    audit["ok"] = true;
    audit["ts_unix"] = clock->now_unix_secs();
    CT_TRY(local_audit->append_audit(audit));
    return BootstrapOutcome{std::move(runtime), std::move(vault), std::move(registration)};
}

Status check_bootstrap_params(const BootstrapParams& params, bool has_registrar) {
    const std::size_t label = params.label.size();
    const bool label_fits = label >= 1 && label <= kMaxDeviceLabelBytes;
    // An account of 300 bytes is accepted and one of 301 is not. This is wider than the 256 bytes
    // of rebinding_account_allowed, which applies only to the account a device moves to; the one
    // it leaves is not held to it.
    const bool account_fits = params.account_id.empty() ? has_registrar
                                                         : params.account_id.size() <= kMaxBootstrapAccountBytes;
    if (!label_fits || !account_fits || !plain_text(params.account_id) || !plain_text(params.label))
        return ct::base::coded_error(kInvalidBootstrap);
    return {};
}

Result<NewDeviceIdentity> make_new_device_identity(const DeviceKeyProvider& provider, const BootstrapParams& params,
                                                   std::int64_t now) {
    CT_ASSIGN_OR_RETURN(HeldDeviceKey identity, make_role_key(provider, DeviceKeyRole::identity));
    CT_ASSIGN_OR_RETURN(std::string device_id, new_ulid(now));

    NewDeviceIdentity made{.record = {}, .identity = std::move(identity), .quick = {}, .strong = {}};
    ct::records::DeviceRecord& record = made.record;
    record.device_id = std::move(device_id);
    record.label = params.label;
    record.os = params.os;
    record.key_kind = ct::records::KeyKind::parse(made.identity.key->key_kind().text);
    CT_ASSIGN_OR_RETURN(record.dk_pub, device_key_public_jwk(*made.identity.key));
    // The separate signing key is optional: when the identity key offers none, `dk_sig` stays
    // unset and that is not an error.
    if (const auto signing = made.identity.key->identity_sign_jwk()) {
        CT_ASSIGN_OR_RETURN(ct::records::PublicJwk pub, records_jwk(*signing));
        record.dk_sig = approval_key_of(std::move(pub));
    }
    record.caps = {ct::records::DeviceCapability(DeviceCapabilityName::execute)};

    // The capabilities follow the provider's order. Roles quick then strong give execute,
    // approve_quick, approve_strong; a provider with no approval roles leaves execute alone.
    for (const DeviceKeyRole role : provider.approval_roles()) {
        // The role is tested before its key is made, so the branch below can take whatever is not
        // quick to be strong.
        if (role != DeviceKeyRole::quick && role != DeviceKeyRole::strong)
            return ct::base::coded_error(kInvalidBootstrap);
        CT_ASSIGN_OR_RETURN(HeldDeviceKey key, make_role_key(provider, role));
        // The public part is taken while `key` still holds the handle; `key` is moved into `made`
        // a few lines later.
        CT_ASSIGN_OR_RETURN(ct::records::PublicJwk pub, device_key_public_jwk(*key.key));
        ct::records::ApprovalKey approval = approval_key_of(std::move(pub));
        if (role == DeviceKeyRole::quick) {
            record.ak_q = std::move(approval);
            made.quick = std::move(key);
            record.caps.emplace_back(DeviceCapabilityName::approve_quick);
        } else {
            record.ak_s = std::move(approval);
            made.strong = std::move(key);
            record.caps.emplace_back(DeviceCapabilityName::approve_strong);
        }
    }
    // The check runs on the finished record, after all roles are in, so a record whose approval
    // keys do not pass never reaches the vault.
    CT_TRY(ct::records::check_device_approval_keys(record));
    return made;
}

std::string initial_account(const BootstrapParams& params, const ct::records::DeviceRecord& record) {
    if (!params.account_id.empty())
        return params.account_id;
    // The device id keeps this placeholder distinct for each device. It becomes the marker's
    // "from" when the registrar's answer moves the device to its real account.
    return std::string(kUnregisteredAccountPrefix) + record.device_id;
}

}  // namespace ct::remote
