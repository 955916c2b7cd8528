// The owner's revocation of one of the account's paired devices. This device revokes it in
// its own store at once; with a relay configured it also tells every other paired device by a
// sealed, signed revocation and has the relay delete the device. The relay part is finished by
// calling again after a failure: the local part is never repeated.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The most envelopes one relay request carries.
inline constexpr std::size_t kRevocationBatchLimit = 64;

// Revokes `device_id` after the owner confirmed at the strong level ("insufficient_level"
// below it). Without a `relay_url` setting the revocation stays local. Through the relay:
// success at once when the relay already deleted the device; "unknown_device" for a device
// not in the list; "invalid_identity_challenge" / "invalid_encoding" for the relay's
// challenge; "key_unavailable" without a strong signer; "invalid_remote_response" when the
// relay takes fewer envelopes than sent; "state_unavailable"; and the codes of the relay
// link, the relay calls, the proof check and the relay job, unchanged. The state lock is
// taken only for short sections on the blocking lane, never across the owner, the relay or
// the signing. The relay jobs go to `queue`, which must outlive the call.
boost::asio::awaitable<ct::base::Status> revoke_device(std::shared_ptr<RemoteRuntime> runtime, std::string device_id,
                                                       RelayControlQueue& queue);
// The same on the process's queue.
boost::asio::awaitable<ct::base::Status> revoke_device(std::shared_ptr<RemoteRuntime> runtime, std::string device_id);

// The local revocation alone, in one store transaction under the state lock it takes itself:
// the device revoked as `source`, the directory revision staged and made current, what the
// memory held for the device forgotten and the waiters woken. Any failure is written to the
// remote audit as "device_revoke_rejected" with the device id as its `approval_id`, and its
// code returned (or that append's own). A blocking call, for the blocking lane.
ct::base::Status revoke_device_without_relay(RemoteRuntime& runtime, std::string_view device_id,
                                             std::string_view source);

}  // namespace ct::remote
