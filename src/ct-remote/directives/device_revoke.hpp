// This device's own end of a paired device's revocation: from now on nothing that device
// signed is trusted here. Its row is marked revoked, every grant it issued to this device is
// revoked and tombstoned, and approvals it allowed that were not used yet are cancelled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// Inside the caller's store transaction, the caller holding the state lock; takes no lock and
// never commits. A revoked device may be revoked again: its first `revoked_at` stays and a
// further "device_revoked" entry is written. The ids of every approval now cancelled (those
// cancelled earlier included), by creation time then id; "unpaired_device" for a device
// outside this account, "state_unavailable", the audit's codes.
ct::base::Result<std::vector<std::string>> revoke_device_locally(RemoteRuntime& runtime, StateGuard& state,
                                                                 std::string_view device_id, std::string_view by);

// The whole local revocation under the caller's state lock, in one transaction of its own: the
// revocation above, the directory revision staged, the commit. The ids of the approvals it
// cancelled. Once committed it stands even when the revision cannot be made current here:
// start-up completes that revision from its directory_commits row.
ct::base::Result<std::vector<std::string>> commit_device_revocation(RemoteRuntime& runtime, StateGuard& state,
                                                                    std::string_view device_id, std::string_view by);

}  // namespace ct::remote
