// A device revocation as peers exchange it: the proof a revoking device signs with its strong
// approval key (bound to the account and a one-time relay challenge), the check every receiver
// applies to it, and what a committed revocation makes the in-memory state forget.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The bytes the revoking device signs: the proof's canonical text (integers within
// ±(2^53 − 1)); "invalid_json".
ct::base::Result<std::string> device_delete_proof_bytes(const ct::records::DeviceDeleteProof& proof);

// Whether `signer` revoked `body.device_id` of `account`, first failure deciding: a readable
// `proof` ("invalid_directive") naming the same device, the signer and the account
// ("invalid_directive"); its challenge unpadded base64url ("invalid_encoding") of 32 bytes
// ("invalid_directive"); `sig` a text ("invalid_directive"); the signer's strong capability
// ("unsupported_authority") and key ("invalid_key"), both before any signature work; the
// signature ("invalid_encoding", "invalid_signature"). The challenge's age is the relay's to
// judge.
ct::base::Status verify_revocation_proof(const ct::records::DeviceRevoke& body, const ct::records::DeviceRecord& signer,
                                         std::string_view account);

// After a revocation committed, under the same lock: the device's presence hint and the
// approval requests it asked this owner to decide are forgotten, and for each cancelled
// approval its staged execution (zeroed) and its kept result.
void purge_revoked_device_state(StateGuard& state, std::string_view device_id,
                                const std::vector<std::string>& approval_ids);

}  // namespace ct::remote
