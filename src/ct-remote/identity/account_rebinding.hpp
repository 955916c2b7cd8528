// Moving this device to another account, in three steps that each survive a crash before the
// next: the decision as a marker in `remote_account_rebinding` {from, to, device_id}; the
// identity and the directory in the remote vault rewritten to "to"; the device row of the
// approvals database rewritten and the marker cleared. A run that stops between two steps is
// finished by the next start-up (bootstrap_remote_state: apply_account_rebinding before it
// opens the database, finish_store_rebinding once the database agrees with the directory).
//
// Also here: the check that the device is still unpaired before it joins another account, and
// the identity-change flag that keeps the runtime from remote work meanwhile.
//
// Every metadata read and write waits for the vault's write lock: callers run these on the
// blocking lane, never on an I/O thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/identity_records.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/sqlite_db.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {

inline constexpr std::string_view kPairingRequiresUnpairedDevice = "pairing_requires_unpaired_device";
inline constexpr std::string_view kRemoteIdentityMissing = "remote_identity_missing";
inline constexpr std::size_t kMaxAccountIdBytes = 256;

// Whether an account id may be moved to: 1 to 256 bytes of UTF-8 without a control character
// (U+0000 to U+001F, U+007F to U+009F).
bool rebinding_account_allowed(std::string_view account_id);

// Decides and applies a move of this device, whose record is `record`, to `account_id`. The
// device must be alone and unrevoked in its directory, with the identity's own record
// ("pairing_requires_unpaired_device" otherwise, and for an account id that is not allowed;
// no marker is written then). A pending marker of this device for the same account is kept as
// it is, with its first "from"; one for another account is refused
// ("device_directory_mismatch", nothing written): the start-up that finishes it clears the way.
// "remote_metadata_unavailable" or "invalid_json" when a record cannot be read or written.
ct::base::Status rebind_identity_to_account(const ct::vault::Vault& vault, std::string_view account_id,
                                            const ct::records::DeviceRecord& record);

// Applies a recorded marker to the identity and the directory (nothing without one, or when
// its value is not an object). Each record may already carry either account, so a run that
// stopped between the two writes is finished. A marker that is malformed or does not fit the
// identity and directory fails with "device_directory_mismatch" and stays for the owner to see.
// The marker itself stays: finish_store_rebinding clears it once the database row moved.
ct::base::Status apply_account_rebinding(const ct::vault::Vault& vault);

// The cached statement "UPDATE devices SET account_id=?1 WHERE id=?2 AND account_id IN (?1,?3)":
// ?1 the new account, ?2 this device's id, ?3 the account being left.
ct::base::Result<store::Statement> rebind_device_account(store::RemoteStore& store);

// The database step of a rebinding, once the vault records carry the identity's account: the
// marker's "from" must be a text, the database must hold exactly one device row, and that row
// must move ("device_directory_mismatch" otherwise; "state_unavailable" for a failed statement);
// then the marker is cleared against the value read ("remote_metadata_unavailable").
ct::base::Status finish_store_rebinding(const ct::vault::Vault& vault, store::RemoteStore& store,
                                        const ct::records::Identity& identity);

// Under the state lock: the device counts as unpaired when the database holds exactly one
// device row, unrevoked and equal to the runtime's own record, no pairing is open, the
// runtime holds no staged execution, execution in progress or result, and no approval, grant,
// directive, nonce or outbox row exists. Then the identity-change flag is set (every
// lock_remote_state answers "remote_identity_changed" until clear_identity_changed_flag) and
// the call succeeds. Otherwise "pairing_requires_unpaired_device" with nothing changed, the
// lock's or the device listing's code, or "state_unavailable" when the activity query fails.
ct::base::Status require_unpaired_device(RemoteRuntime& runtime);

// Whether require_unpaired_device marked the runtime and nothing cleared the mark since:
// "state_unavailable" when its state is poisoned, "pairing_requires_unpaired_device" without
// the mark. The mutex is taken directly (lock_remote_state refuses a marked runtime).
ct::base::Status require_unpaired_mark(RemoteRuntime& runtime);

// Clears the flag under the runtime's mutex, taken directly (lock_remote_state would refuse
// while the flag is set). On a marked runtime the flag stays and nothing is reported.
void clear_identity_changed_flag(RemoteRuntime& runtime);

}  // namespace ct::remote
