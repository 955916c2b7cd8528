// Grants this device issues: signed with its strong approval key, checked as each recipient
// will check them, recorded in the issuer-side tables and sealed to every peer recipient in
// one store transaction; and the grants for all peers that a newly paired device receives.
#pragma once

#include <cstdint>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-records/device.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

// A grant envelope without a grant `exp` is carried this long.
inline constexpr std::int64_t kGrantEnvelopeLifetime = 86'400;

// The grant's `exp`, else now + 86,400 s held at the largest value.
std::int64_t grant_envelope_exp(const ct::records::Grant& grant, std::int64_t now);

// Signs `grant` (its incoming `sig` dropped) and delivers it to `recipients`, in their order:
// an envelope into the outbox for each peer, an installation for this device itself, with the
// rows of `issued_grants` and `issued_grant_objects` and "grant_issued". Signing and every
// recipient's check come before the lock; under it each recipient must still be stored as
// given and, for "*", not excluded from grants for all peers. All or nothing: a failure
// leaves no row, envelope, installation or entry. Takes the state lock itself: a blocking
// call, for the blocking lane. The signed grant, or "unsupported_authority", "invalid_key",
// "key_unavailable", the signer's and verify_grant's codes, the device loader's,
// "wrong_recipient", "invalid_json", "state_unavailable" (a `jti` issued before among them).
ct::base::Result<ct::records::Grant> issue_grant(RemoteRuntime& runtime, ct::records::Grant grant,
                                                 const std::vector<ct::records::DeviceRecord>& recipients);

// The grants for all peers still in force at `now`: not revoked, not past their `exp`, no
// revocation requested. "state_unavailable".
ct::base::Result<std::uint64_t> count_active_global_grants(store::RemoteStore& store, std::int64_t now);

// What sending the grants for all peers needs of the runtime.
struct GlobalGrantContext {
    const OutboundContext& outbound;
    const ct::records::DeviceRecord& own_device;
    std::int64_t now = 0;
};

// Inside the caller's lock and store transaction: every active grant for all peers sealed
// into an envelope for `device` (none when it cannot execute). Every stored grant is read
// before one is sent, and each is checked as `device` will check it; the first failure is
// the answer and the caller's transaction takes nothing of this call with it. Writes no audit
// entry and no issued-grant row.
ct::base::Status send_global_grants(const GlobalGrantContext& context, store::RemoteStore& store,
                                    const ct::records::DeviceRecord& device);

}  // namespace ct::remote
