/*
 * Checks a store against the configuration, the vault and the keys at hand, then builds a runtime
 * over it. open_remote_runtime runs verify_store_on_open while it still owns the store, and only
 * then moves the store into the SQLite wrapper and the remaining parts into the runtime, so a
 * failed check returns before a runtime exists. A pairing helper over the same store's rows goes
 * into the runtime as its timer step and is pointed back at the runtime last, because each needs
 * the other.
 */
#include "ct-remote/runtime/remote_open.hpp"

#include "ct-records/device_keys.hpp"
#include "ct-remote/state/approval_store.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;

namespace {

Error invalid_local_identity() {
    return Error::with_code("invalid_local_identity", "invalid_local_identity", ct::base::ErrorKind::invalid_data);
}

// An approval key this device holds against the one its record announces for that level.
Status check_approval_key(const ct::platform::DeviceKey* key,
                          const std::optional<ct::records::ApprovalKey>& announced) {
    // The comparison starts from the key that is held. With no quick key here, an announced ak_q
    // passes; with a quick key and no ak_q in the record, the answer is invalid_local_identity.
    if (key == nullptr)
        return {};
    CT_ASSIGN_OR_RETURN(const ct::records::PublicJwk held, device_key_public_jwk(*key));
    if (!announced || !ct::records::public_jwk_equal(held, announced->pub))
        return invalid_local_identity();
    return {};
}

Status check_own_identity(const StoreOpenInputs& in) {
    const ct::records::DeviceRecord& own = in.own_device;
    // Asked first, so that a key that cannot report gives its own code rather than a mismatch.
    CT_ASSIGN_OR_RETURN(const ct::records::PublicJwk identity_public, device_key_public_jwk(in.identity_key));
    if (!ct::records::check_signer_matches_device_key(own, DeviceKeyIdentity(in.identity_key)))
        return invalid_local_identity();
    if (in.account_id.empty() || own.device_id.empty())
        return invalid_local_identity();
    // Key and kind must both agree: the right public key under another kind's text is still
    // refused.
    if (!ct::records::public_jwk_equal(identity_public, own.dk_pub) ||
        in.identity_key.key_kind().text != own.key_kind.text())
        return invalid_local_identity();
    CT_TRY(ct::records::check_device_approval_keys(own));
    CT_TRY(check_approval_key(in.quick_key, own.ak_q));
    return check_approval_key(in.strong_key, own.ak_s);
}

// What the timer pass needs to expire a pending pairing of this runtime: the store's rows,
// the vault's metadata for its transactions, this device's record and the runtime's change
// notice, which is bound once the runtime exists (the runtime owns this binding, so it holds
// the runtime only weakly).
struct TimedPairing {
    // The wake callback captures `this`, so the object must stay at one address for as long as
    // `pairing` can call it; it is made in place by make_shared and not moved afterwards.
    TimedPairing(store::DeviceRowsRuntime rows_in, std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata_in,
                 ct::records::DeviceRecord own_in, bool has_strong_key)
        : rows(std::move(rows_in)),
          metadata(std::move(metadata_in)),
          own(std::move(own_in)),
          pairing{rows, *metadata, own, has_strong_key, [this] { wake(); }, {}} {}

    // Does nothing while no runtime is bound yet or once it has been destroyed, since lock() then
    // gives null.
    void wake() const {
        if (const auto held = runtime.lock())
            held->wake_waiters();
    }

    store::DeviceRowsRuntime rows;
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata;
    ct::records::DeviceRecord own;
    std::weak_ptr<RemoteRuntime> runtime;
    // Must stay declared after rows, metadata and own: members are built in declaration order, and
    // its initialiser reads all three.
    PairingRuntime pairing;
};

}  // namespace

Status verify_store_on_open(store::RemoteStore& store, const StoreOpenInputs& in) {
    CT_TRY(validate_approval_config(in.approval_config));
    CT_TRY(store::verify_audit_chain(store));
    CT_ASSIGN_OR_RETURN(const ct::vault::AuditHead head, store::read_audit_head(store));
    CT_ASSIGN_OR_RETURN(const auto rows, store::list_audit_rows(store));
    CT_TRY(open_store_checks(in.metadata, head, rows));
    CT_TRY(check_own_identity(in));
    CT_ASSIGN_OR_RETURN(const auto devices, store::list_devices(store));
    CT_TRY(in.directory.verify_directory(in.account_id, devices));
    CT_ASSIGN_OR_RETURN(const auto mode, store::store_get_setting<std::string>(store, "mode"));
    // A value already stored is left alone, so reopening does not reset it. The defaults come
    // after the checks, so a store that fails one of them gets neither.
    if (!mode)
        CT_TRY(store::put_setting_text(store, "mode", "per_credential", "local", in.now_unix_secs));
    CT_ASSIGN_OR_RETURN(const auto epoch, store::store_get_setting<std::uint64_t>(store, "epoch"));
    if (!epoch)
        CT_TRY(store::put_setting_u64(store, "epoch", 0, "local", in.now_unix_secs));
    return {};
}

Result<std::shared_ptr<RemoteRuntime>> open_remote_runtime(store::RemoteStore store, RuntimeOpenParts parts) {
    // These three are dereferenced further down without another test, so a null one ends the call
    // here, while a missing clock is simply replaced.
    if (!parts.identity_key || !parts.directory || !parts.metadata)
        return store::state_unavailable();
    if (!parts.clock)
        parts.clock = std::make_shared<SystemClock>();
    // The inputs refer into `parts` instead of copying the record, configuration and keys, so
    // nothing they use may be moved out of `parts` before this call returns.
    CT_TRY(verify_store_on_open(store, StoreOpenInputs{parts.own_device, parts.account_id, parts.approval_config,
                                                       *parts.identity_key, parts.quick_key.get(),
                                                       parts.strong_key.get(), *parts.directory, *parts.metadata,
                                                       parts.clock->now_unix_secs()}));
    RuntimeParts runtime;
    auto sqlite = std::make_unique<store::SqliteApprovalStore>(store::SqliteStoreParts{
        std::move(store), parts.metadata, parts.directory,
        OutboundContext{parts.own_device.device_id, parts.account_id, parts.clock, parts.identity_key}});
    // Has to run before `sqlite` is moved into the runtime parts below, which leaves the local
    // pointer null.
    auto timed_pairing = std::make_shared<TimedPairing>(sqlite->device_rows(), parts.metadata, parts.own_device,
                                                        parts.strong_key != nullptr);
    // The pointer handed over addresses only the inner `pairing` but shares ownership of the whole
    // TimedPairing, so the rows, metadata and record beside it live as long as the timer step
    // keeps it.
    runtime.pairing_timer_step =
        pairing_timer_step_for(std::shared_ptr<PairingRuntime>(timed_pairing, &timed_pairing->pairing));
    runtime.store = std::move(sqlite);
    runtime.clock = parts.clock;
    runtime.production = std::move(parts.production);
    if (parts.quick_key)
        runtime.quick_signer = std::make_shared<DeviceKeySigner>(parts.quick_key);
    if (parts.strong_key)
        runtime.strong_signer = std::make_shared<DeviceKeySigner>(parts.strong_key);
    runtime.own_device = JsonBox(ct::records::to_value(parts.own_device));
    runtime.account_id = std::move(parts.account_id);
    runtime.approval_config = std::move(parts.approval_config);
    runtime.local_audit = parts.metadata;
    runtime.default_unlock_ttl_s = parts.default_unlock_ttl_s;
    auto opened = std::make_shared<RemoteRuntime>(std::move(runtime));
    // A strong pointer here would close a ring from runtime to timer step to TimedPairing and
    // back, which would never be freed.
    timed_pairing->runtime = opened;
    return opened;
}

}  // namespace ct::remote
