/*
 * Decides whether an opened store may be used, stopping at the first check that fails.
 * verify_store_on_open goes from the approval configuration to the audit chain, then to this
 * device's own identity and the device directory. Default settings are written last, so a store
 * refused by a check gets no write from here.
 */
#include "ct-remote/remote_open.hpp"

#include "ct-records/device_keys.hpp"
#include "ct-remote/approval_store.hpp"
#include "ct-remote/device_key_signer.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;

namespace {

// The identity comparisons in this file share this one code, so a caller cannot tell which of them
// failed.
Error invalid_local_identity() {
    return Error::with_code("invalid_local_identity", "invalid_local_identity", ct::base::ErrorKind::invalid_data);
}

// An approval key this device holds against the one its record announces for that level.
Status check_approval_key(const ct::platform::DeviceKey* key,
                          const std::optional<ct::records::ApprovalKey>& announced) {
    // Only a key that is held gets compared: a record may announce an approval key while none is
    // passed in, but a held key that the record does not announce is refused.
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
    // The public key and the key kind must both agree with the record; the kind is compared by its
    // text form.
    if (!ct::records::public_jwk_equal(identity_public, own.dk_pub) ||
        in.identity_key.key_kind().text != own.key_kind.text())
        return invalid_local_identity();
    CT_TRY(ct::records::check_device_approval_keys(own));
    CT_TRY(check_approval_key(in.quick_key, own.ak_q));
    return check_approval_key(in.strong_key, own.ak_s);
}

}  // namespace

Status verify_store_on_open(store::RemoteStore& store, const StoreOpenInputs& in) {
    CT_TRY(validate_approval_config(in.approval_config));
    CT_TRY(store::verify_audit_chain(store));
    // Head and rows are read after the chain has been verified, and then compared with the
    // metadata that the caller passed in.
    CT_ASSIGN_OR_RETURN(const ct::vault::AuditHead head, store::read_audit_head(store));
    CT_ASSIGN_OR_RETURN(const auto rows, store::list_audit_rows(store));
    CT_TRY(open_store_checks(in.metadata, head, rows));
    CT_TRY(check_own_identity(in));
    CT_ASSIGN_OR_RETURN(const auto devices, store::list_devices(store));
    CT_TRY(in.directory.verify_directory(in.account_id, devices));
    CT_ASSIGN_OR_RETURN(const auto mode, store::store_get_setting<std::string>(store, "mode"));
    // Written only when absent, so a mode chosen earlier survives every later open.
    if (!mode)
        CT_TRY(store::put_setting_text(store, "mode", "per_credential", "local", in.now_unix_secs));
    CT_ASSIGN_OR_RETURN(const auto epoch, store::store_get_setting<std::uint64_t>(store, "epoch"));
    // Tests for a missing setting, not for zero: a stored epoch of 0 is left alone. Each default
    // has its own test, so an open that stopped between the two writes is completed by the next
    // one.
    if (!epoch)
        CT_TRY(store::put_setting_u64(store, "epoch", 0, "local", in.now_unix_secs));
    return {};
}

}  // namespace ct::remote
