// The pairing/ folder owns the pairing of two devices: the pending pairing, its SAS, the steps its
// messages take, and the offer, join, pull and finish that run through the relay. It calls
// startup/, relay/, identity/, runtime/, grants/, store/, envelopes/, state/ and the root, and
// ops/relay_ops.hpp for the inbound failures the relay client counts as handled, the one arrow out
// of here that goes up.
//
// The pending pairing of the remote runtime: the offer this helper makes (or the one it joined
// through the relay), the accept that names the other device, the two confirmations and the
// completion that writes the device to the store and the signed device directory. Every call
// runs under the runtime's state lock, which the caller holds; a refusal changes nothing, and
// the caller ends the pairing through end_pairing_on_error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/device.hpp"
#include "ct-records/pairing.hpp"
#include "ct-remote/state/pairing_state.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote {

// Sends every active global grant to a newly paired device inside the completion's store
// transaction (send_global_grants of grants/grant_issue.hpp, bound to the runtime).
using GlobalGrantSender =
    std::function<ct::base::Status(store::RemoteStore& store, const ct::records::DeviceRecord& device)>;

// What pairing uses of the runtime. `rows` carries the store, the device directory, this
// device's account and id, the clock and the remote audit append.
struct PairingRuntime {
    store::DeviceRowsRuntime& rows;
    ct::vault::AuthenticatedMetadataStore& metadata;
    const ct::records::DeviceRecord& own_device;
    bool has_strong_key = false;  // this device can sign at the strong level
    std::function<void()> wake_waiters;
    GlobalGrantSender send_global_grants;  // empty: nothing is queued
};

// "https://" and a host without "/", "?", "#", "@", "\" or a space: the host, else
// "invalid_relay_url".
ct::base::Result<std::string> pair_offer_relay_host(std::string_view relay_url);

// RFC 4648 base32 (A–Z, 2–7) without padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// A new offer replacing any pending one: the PairingReply value with `sas` "" and `offer`,
// `token`, `uri`, `qr_data`, `expires_at`. The offer is installed before "pair_started" is
// appended; when that append fails its code is returned and the offer stays.
ct::base::Result<ct::base::json::Json> create_pair_offer(PairingRuntime& runtime, PairingSlot& slot,
                                                         std::string_view relay_url);

// An accept's token against the offer's: base64url first ("invalid_encoding"), then the
// length and the bytes without stopping at the first difference ("unknown_token"). The
// decoded copy is zeroed before it goes.
ct::base::Status check_offer_token(const PendingPairing& pending, std::string_view token_text);

// The joining device's accept: "unknown_token", "expired", "replay", "invalid_encoding" for a
// token that is not base64url, "unknown_token" for another token, the key-set codes,
// "strong_key_required", "device_already_known", "state_unavailable"; then the candidate,
// the code and the announced global grant count (a non-negative integer held at 100,000,
// anything else 0). The decoded token is zeroed before it is released.
ct::base::Status record_pair_join(PairingRuntime& runtime, PairingSlot& slot, const ct::records::PairAccept& accept);

// The status the owner's screen shows, or the last outcome when nothing is pending. Its
// `global_grants` is the announced count, plus the active global grants when the candidate
// can execute.
ct::base::Result<ct::base::json::Json> pairing_status_json(PairingRuntime& runtime, const PairingSlot& slot);

// A peer's signed confirmation, then complete_pairing.
ct::base::Status apply_pair_confirm(PairingRuntime& runtime, PairingSlot& slot,
                                    const ct::records::PairConfirm& confirmation);

// The owner's confirmation at this computer, the caller holding the lock: "unknown_token",
// "expired", "pair_sas_mismatch" for a signed one, one before the join or another code,
// "replay" when this side confirmed already; then complete_pairing. An `exclude_global` member
// that is true keeps the new device from the grants for all peers.
ct::base::Status pair_confirm_op(PairingRuntime& runtime, PairingSlot& slot,
                                 const ct::records::PairConfirm& confirmation);

// With both confirmations: the device row, the directory revision, the global grants or the
// exclusion setting and "pair_completed", in one store transaction; then the pairing is
// dropped and the waiters woken. With one confirmation: success, nothing changed.
ct::base::Status complete_pairing(PairingRuntime& runtime, PairingSlot& slot);

// Ends the pending pairing with `code` and audits it; the audit's result.
ct::base::Status fail_pairing(PairingRuntime& runtime, PairingSlot& slot, std::string_view code);

// `outcome` unchanged when it succeeded; otherwise the pairing is ended with its code first.
// Every accept and confirmation goes through here, so no caller can leave a failed pairing.
ct::base::Status end_pairing_on_error(PairingRuntime& runtime, PairingSlot& slot, ct::base::Status outcome);

// The timer pass's pairing step: a pairing whose expires_at is below `now` ends through
// fail_pairing with "expired", then "pair_expired" is audited; `changed` is set.
ct::base::Status expire_pairing(PairingRuntime& runtime, PairingSlot& slot, std::int64_t now, bool& changed);

// The runtime's timer step bound to `pairing` (built by the runtime's owner over the same
// store): expire_pairing on the runtime state's slot.
PairingTimerStep pairing_timer_step_for(std::shared_ptr<PairingRuntime> pairing);

// The single-row queries of pairing; "state_unavailable" on a storage failure.
ct::base::Result<bool> exists_row_device(store::RemoteStore& store, std::string_view device_id);
ct::base::Result<bool> directory_commit_exists(store::RemoteStore& store, std::string_view commit_id);

#if CT_TEST_HOOKS
// Called with the token's whole storage right after it was zeroed, before it is released.
void set_pairing_token_wipe_observer(std::function<void(std::span<const std::uint8_t>)> observer);
#endif

}  // namespace ct::remote
