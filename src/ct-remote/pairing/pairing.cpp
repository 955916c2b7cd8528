/*
 * Carries one pending pairing through a slot: an offer fills it, a join adds the other device and
 * the short code, two flags record the confirmations, and completion writes the store and empties
 * the slot. The steps depend on that order, because no confirmation passes before a join has set
 * the candidate and its code. Whether this device made the offer or joined through the relay
 * decides which flag its own confirmation sets. The step functions return a refusal with the
 * pairing still in the slot; end_pairing_on_error is what turns it into an audited ending. Every
 * way out of the slot goes through drop(), which zeroes the token first.
 */
#include "ct-remote/pairing/pairing.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/random.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/grants/grant_issue.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/store/settings_rows.hpp"

namespace ct::remote {

namespace {

using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceCapabilityName;
using ct::records::DeviceRecord;

constexpr std::string_view kUnknownToken = "unknown_token";
constexpr std::string_view kPairNotAccepted = "pair_not_accepted";
constexpr std::string_view kStrongKeyRequired = "strong_key_required";
constexpr std::string_view kPairSasMismatch = "pair_sas_mismatch";
constexpr std::string_view kPairKeyMismatch = "pair_key_mismatch";
constexpr std::string_view kInvalidRelayUrl = "invalid_relay_url";
constexpr std::string_view kDeviceAlreadyKnown = "device_already_known";

#if CT_TEST_HOOKS
// The setter and drop() reach the same function-local static through this reference; while it
// holds no function, drop() skips the call.
std::function<void(std::span<const std::uint8_t>)>& token_wipe_observer() {
    static std::function<void(std::span<const std::uint8_t>)> observer;
    return observer;
}
#endif

Json json_text(std::string_view text) { return Json(ct::base::json::String(text.data(), text.size())); }

// Looks for one named capability; a device with an empty list has none, so the answer is false.
bool pairing_caps_include(const DeviceRecord& device, DeviceCapabilityName wanted) {
    return std::any_of(device.caps.begin(), device.caps.end(),
                       [&](const ct::records::DeviceCapability& cap) { return cap.named() == wanted; });
}

ct::base::Error pairing_expired() { return ct::base::protocol_error(ct::base::RemoteProtocolError::expired); }
ct::base::Error pairing_replay() { return ct::base::protocol_error(ct::base::RemoteProtocolError::replay); }

// The common head of every confirmation: a pending pairing, not expired, with a candidate.
Result<PendingPairing*> confirmable_pairing(PairingRuntime& runtime, PairingSlot& slot) {
    if (!slot.pending)
        return coded_error(kUnknownToken);
    // The last second still counts: with expires_at 1000 a confirmation at 1000 passes and one at
    // 1001 is expired. expire_pairing draws the line at the same place.
    if (slot.pending->expires_at < runtime.rows.clock.now_unix_secs())
        return pairing_expired();
    if (!slot.pending->candidate)
        return coded_error(kPairNotAccepted);
    // Points into the slot, so it dies with slot.drop(); a caller must not use it after
    // complete_pairing.
    return &*slot.pending;
}

// The confirmation's "device" member must be the candidate record itself.
Status check_confirmed_device(const ct::records::PairConfirm& confirmation, const DeviceRecord& candidate) {
    const auto found = confirmation.extra_fields.find("device");
    if (found == confirmation.extra_fields.end())
        return coded_error(kPairKeyMismatch);
    // A missing member and a different record both answer "pair_key_mismatch"; only a member that
    // cannot be read as a device record answers "invalid_json".
    auto device = ct::records::from_value<DeviceRecord>(*found);
    if (!device)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, "confirmed device unreadable");
    // Compares the records themselves, not just their device_id, so agreeing on the id alone is
    // not enough.
    if (!(*device == candidate))
        return coded_error(kPairKeyMismatch);
    return {};
}

// An absent code matches nothing, not even an empty text, so a code typed before the join is
// refused.
bool typed_sas_matches(const PendingPairing& pending, std::string_view sas) {
    return pending.sas && *pending.sas == sas;
}

}  // namespace

void PairingSlot::drop() noexcept {
    if (!pending)
        return;
#if CT_TEST_HOOKS
    // Read before wipe(), so the observer's span covers the full length that was held.
    const std::size_t held = pending->token.size();
#endif
    pending->token.wipe();
#if CT_TEST_HOOKS
    // wipe() keeps the storage until the buffer goes: the observer reads the bytes it held.
    if (token_wipe_observer() && held > 0)
        token_wipe_observer()(std::span<const std::uint8_t>(pending->token.data(), held));
#endif
    // Takes the candidate, the code and both confirmation flags along with the token; last_outcome
    // belongs to the slot and survives.
    pending.reset();
}

#if CT_TEST_HOOKS
void set_pairing_token_wipe_observer(std::function<void(std::span<const std::uint8_t>)> observer) {
    token_wipe_observer() = std::move(observer);
}
#endif

Result<std::string> pair_offer_relay_host(std::string_view relay_url) {
    constexpr std::string_view kScheme = "https://";
    if (!relay_url.starts_with(kScheme) || relay_url.size() == kScheme.size())
        return coded_error(kInvalidRelayUrl);
    const std::string_view host = relay_url.substr(kScheme.size());
    if (host.find_first_of("/?#@\\ ") != std::string_view::npos)
        return coded_error(kInvalidRelayUrl);
    return std::string(host);
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const std::uint8_t byte : bytes) {
        // Older bits may shift off the top of the buffer without harm: at most 4 are still
        // unwritten here, so only the low 12 matter after a byte is added.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 31U]);
        }
    }
    // Left-over bits are padded with zeros on the right. The single byte 0xFF first gives 31, "7",
    // and leaves three bits; shifted by two they make 28, "4", so the text is "74".
    if (bits > 0)
        out.push_back(kAlphabet[(buffer << (5 - bits)) & 31U]);
    return out;
}

Result<Json> create_pair_offer(PairingRuntime& runtime, PairingSlot& slot, std::string_view relay_url) {
    // The address is checked before the slot is touched, so a bad one leaves an earlier offer
    // pending.
    CT_ASSIGN_OR_RETURN(const std::string host, pair_offer_relay_host(relay_url));
    CT_ASSIGN_OR_RETURN(const std::string token_text, random_token());
    // The raw bytes are needed as well as the text: the hash, the URI and the later comparison in
    // check_offer_token all work on them.
    const auto decoded = ct::base::base64url_decode(token_text);
    if (!decoded || decoded->size() != kPairingTokenBytes)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "fresh token malformed");
    ct::base::SecretBuffer token(std::span<const std::uint8_t>(decoded->data(), decoded->size()));
    const std::int64_t now = runtime.rows.clock.now_unix_secs();
    // Holds the sum at the largest value instead of letting the signed addition overflow, which
    // would be undefined behaviour.
    const std::int64_t expires_at = now > std::numeric_limits<std::int64_t>::max() - kPairingOfferLifetimeSecs
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : now + kPairingOfferLifetimeSecs;
    ct::records::PairOffer offer;
    offer.token_hash = ct::base::to_hex(ct::base::crypto::sha256(token.span()));
    offer.initiator = runtime.own_device;
    // Has to be built before the token is moved into the slot below.
    const std::string uri = "ct-pair://" + host + "/" + base32_encode(token.span());

    // Only relay pairings write an outcome when they end, so without this an older one would show
    // again in pairing_status_json once this offer is gone.
    slot.last_outcome = nullptr;
    // Goes before emplace() so that the replaced offer's token is wiped through drop().
    slot.drop();
    PendingPairing& pending = slot.pending.emplace();
    pending.token = std::move(token);
    pending.expires_at = expires_at;

    Json members = Json::object();
    members["expires_at"] = expires_at;
    CT_TRY(runtime.rows.append_audit("pair_started", std::move(members)));

    ct::records::PairingReply reply;
    reply.extra_fields["offer"] = ct::records::to_value(offer);
    // The same token goes out twice, here as base64url text and inside the URI as base32.
    reply.extra_fields["token"] = json_text(token_text);
    reply.extra_fields["uri"] = json_text(uri);
    reply.extra_fields["qr_data"] = json_text(uri);
    reply.extra_fields["expires_at"] = expires_at;
    return ct::records::to_value(reply);
}

Status check_offer_token(const PendingPairing& pending, std::string_view token_text) {
    auto decoded = ct::base::base64url_decode(token_text);
    if (!decoded)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "pairing token");
    const ct::base::SecretBuffer offered{std::span<const std::uint8_t>(*decoded)};
    ct::base::secure_wipe(decoded->data(), decoded->size());
    // The lengths are settled first, so the byte comparison only sees two buffers of
    // kPairingTokenBytes.
    if (offered.size() != kPairingTokenBytes || offered.size() != pending.token.size() ||
        !ct::base::crypto::constant_time_equal(offered.span(), pending.token.span()))
        return coded_error(kUnknownToken);
    return {};
}

// Runs every check before the first write to the pairing, so a refused accept leaves no candidate,
// code or count behind.
Status record_pair_join(PairingRuntime& runtime, PairingSlot& slot, const ct::records::PairAccept& accept) {
    if (!slot.pending)
        return coded_error(kUnknownToken);
    PendingPairing& pending = *slot.pending;
    if (pending.expires_at < runtime.rows.clock.now_unix_secs())
        return pairing_expired();
    if (pending.candidate)
        return pairing_replay();
    // Comes before any look at the joiner, so a sender without the token cannot learn from the
    // later codes whether a device is already known.
    CT_TRY(check_offer_token(pending, accept.token));
    const DeviceRecord& joiner = accept.joiner;
    CT_TRY(ct::records::check_device_approval_keys(joiner));
    // One side must be able to act at the strong level: either the joiner has approve_strong, or
    // this device has a strong key and the joiner can execute.
    const bool strong_path = pairing_caps_include(joiner, DeviceCapabilityName::approve_strong) ||
                             (runtime.has_strong_key && pairing_caps_include(joiner, DeviceCapabilityName::execute));
    // An empty id and this device's own id are answered with the same code as a missing strong
    // path.
    if (joiner.device_id.empty() || joiner.device_id == runtime.rows.device_id || !strong_path)
        return coded_error(kStrongKeyRequired);
    CT_ASSIGN_OR_RETURN(const bool known, exists_row_device(runtime.rows.store, joiner.device_id));
    if (known)
        return coded_error(kDeviceAlreadyKnown);
    CT_ASSIGN_OR_RETURN(std::string sas, compute_pairing_sas(pending.token.span(), runtime.own_device, joiner));
    std::uint64_t announced = 0;
    if (const auto found = accept.extra_fields.find("global_grants"); found != accept.extra_fields.end())
        announced = std::min<std::uint64_t>(json_count(*found).value_or(0), kMaxAnnouncedGlobalGrants);
    pending.candidate = joiner;
    pending.sas = std::move(sas);
    pending.global_grants = announced;
    return {};
}

Result<Json> pairing_status_json(PairingRuntime& runtime, const PairingSlot& slot) {
    // Null after a fresh offer that ended without a relay, otherwise the "completed" or "failed"
    // object of the last relay pairing.
    if (!slot.pending)
        return slot.last_outcome;
    const PendingPairing& pending = *slot.pending;
    Json status = Json::object();
    status["sas"] = pending.sas ? json_text(*pending.sas) : Json(nullptr);
    status["expires_at"] = pending.expires_at;
    status["candidate"] = pending.candidate ? ct::records::to_value(*pending.candidate) : Json(nullptr);
    status["terminal_confirmed"] = pending.terminal_confirmed;
    std::uint64_t global_grants = pending.global_grants;
    // With 3 announced grants and 2 active here, an executing candidate shows 5; one that cannot
    // execute shows 3. Before a join there is no candidate and nothing is counted.
    if (pending.candidate && pairing_caps_include(*pending.candidate, DeviceCapabilityName::execute)) {
        auto count = count_active_global_grants(runtime.rows.store, runtime.rows.clock.now_unix_secs());
        if (!count)
            return store::state_unavailable();
        global_grants += *count;
    }
    status["global_grants"] = global_grants;
    return status;
}

Status apply_pair_confirm(PairingRuntime& runtime, PairingSlot& slot, const ct::records::PairConfirm& confirmation) {
    CT_ASSIGN_OR_RETURN(PendingPairing* const pending, confirmable_pairing(runtime, slot));
    const DeviceRecord& candidate = *pending->candidate;
    // Tells the two sides apart: true when this device joined someone else's offer, false when the
    // offer was made here.
    const bool joined = pending->relay && pending->relay->joining;
    if (joined) {
        // The offering device confirms: it stands for the terminal confirmation.
        if (pending->terminal_confirmed)
            return pairing_replay();
        // A candidate without ak_s has no key to verify against, so only an unsigned confirmation
        // with the matching code is taken.
        if (!candidate.ak_s) {
            if (!confirmation.sig.empty() || !typed_sas_matches(*pending, confirmation.sas))
                return coded_error(kPairSasMismatch);
        } else {
            if (!pending->sas)
                return coded_error(kPairNotAccepted);
            CT_TRY(verify_pair_confirmation(confirmation, *pending->sas, *candidate.ak_s));
        }
        CT_TRY(check_confirmed_device(confirmation, candidate));
        pending->terminal_confirmed = true;
    } else {
        // This helper made the offer: the joiner confirms.
        if (pending->peer_confirmed)
            return pairing_replay();
        if (!candidate.ak_s) {
            if (!runtime.has_strong_key || !confirmation.sig.empty() || !typed_sas_matches(*pending, confirmation.sas))
                return coded_error(kStrongKeyRequired);
        } else {
            if (!pending->sas)
                return coded_error(kPairNotAccepted);
            // A digest mismatch means the signed code differs from ours, so it is reported as
            // "pair_sas_mismatch"; other verification errors keep their own code.
            const Status verified = verify_pair_confirmation(confirmation, *pending->sas, *candidate.ak_s);
            if (!verified.ok())
                return verified.error().code == "digest_mismatch" ? coded_error(kPairSasMismatch) : verified;
        }
        // The confirmed device record is demanded only of a relay pairing on this side, whereas
        // the joining branch above always demands it.
        if (pending->relay)
            CT_TRY(check_confirmed_device(confirmation, candidate));
        pending->peer_confirmed = true;
    }
    // The type is tested before get<bool>(), which throws on a non-boolean, so the text "true" is
    // ignored. The flag is only ever raised, so a wish from either confirmation holds.
    if (const auto found = confirmation.extra_fields.find("exclude_global");
        found != confirmation.extra_fields.end() && found->is_boolean() && found->get<bool>())
        pending->exclude_global = true;
    return complete_pairing(runtime, slot);
}

Status pair_confirm_op(PairingRuntime& runtime, PairingSlot& slot, const ct::records::PairConfirm& confirmation) {
    if (!slot.pending)
        return coded_error(kUnknownToken);
    PendingPairing& pending = *slot.pending;
    if (pending.expires_at < runtime.rows.clock.now_unix_secs())
        return pairing_expired();
    if (!confirmation.sig.empty() || !typed_sas_matches(pending, confirmation.sas))
        return coded_error(kPairSasMismatch);
    const bool joined = pending.relay && pending.relay->joining;
    // The flags name roles in the pairing, not machines: typing here sets terminal_confirmed on
    // the offering device, but peer_confirmed on the joining one, where terminal_confirmed is kept
    // for the offering side.
    bool& own_flag = joined ? pending.peer_confirmed : pending.terminal_confirmed;
    if (own_flag)
        return pairing_replay();
    own_flag = true;
    if (const auto found = confirmation.extra_fields.find("exclude_global");
        found != confirmation.extra_fields.end() && found->is_boolean() && found->get<bool>())
        pending.exclude_global = true;
    // Succeeds also when this was the first confirmation; the pairing then stays pending for the
    // other one.
    return complete_pairing(runtime, slot);
}

Status complete_pairing(PairingRuntime& runtime, PairingSlot& slot) {
    if (!slot.pending)
        return coded_error(kUnknownToken);
    PendingPairing& pending = *slot.pending;
    if (!pending.terminal_confirmed || !pending.peer_confirmed)
        return {};
    if (!pending.candidate)
        return coded_error(kPairNotAccepted);
    // Refers into the slot, as `pending` does, so all uses of either must come before slot.drop()
    // below.
    const DeviceRecord& device = *pending.candidate;
    store::RemoteStore& db = runtime.rows.store;
    const std::int64_t now = runtime.rows.clock.now_unix_secs();

    // A failure from here to the commit returns with the pairing still in the slot; nothing is
    // dropped and no waiter is woken.
    CT_ASSIGN_OR_RETURN(auto transaction, store::begin_state_transaction(db, runtime.metadata));
    // The row goes in before the directory commit is staged, since staging is handed only the rows
    // runtime and not the new device.
    CT_TRY(store::insert_device(db, device, runtime.rows.account_id, now));
    CT_ASSIGN_OR_RETURN(store::DirectoryCommit directory_commit, store::stage_directory_commit(runtime.rows));
    // The exclusion takes the place of the grants: an excluded device gets the setting
    // "global_excluded:" plus its id, and the sender is not called.
    if (pending.exclude_global) {
        CT_TRY(store::put_setting_bool(db, "global_excluded:" + device.device_id, true, "local", now));
    } else if (runtime.send_global_grants) {
        CT_TRY(runtime.send_global_grants(db, device));
    }
    Json members = Json::object();
    members["device_id"] = json_text(device.device_id);
    CT_TRY(runtime.rows.append_audit("pair_completed", std::move(members)));
    CT_TRY(store::commit_state_transaction(std::move(transaction)));
    // Committed: the revision is made current now, and a failure here is completed by start-up
    // from the directory_commits row, so the pairing counts as done.
    (void)directory_commit.finish();

    if (pending.relay) {
        Json outcome = Json::object();
        outcome["state"] = "completed";
        outcome["sas"] = pending.sas ? json_text(*pending.sas) : Json(nullptr);
        outcome["device_id"] = json_text(device.device_id);
        slot.last_outcome = std::move(outcome);
    }
    slot.drop();
    // Woken after the drop, so that waiters find the finished state. The test is needed because
    // calling an empty std::function throws.
    if (runtime.wake_waiters)
        runtime.wake_waiters();
    return {};
}

// The code is read again after the drop, so it must not point into the pending pairing. With
// nothing pending the audit entry is still written.
Status fail_pairing(PairingRuntime& runtime, PairingSlot& slot, std::string_view code) {
    if (slot.pending && slot.pending->relay) {
        Json outcome = Json::object();
        outcome["state"] = "failed";
        outcome["error"] = json_text(code);
        slot.last_outcome = std::move(outcome);
    }
    slot.drop();
    Json members = Json::object();
    members["ok"] = false;
    members["reason"] = json_text(code);
    return runtime.rows.append_audit(code == kPairSasMismatch ? "pair_sas_mismatch" : "pair_rejected",
                                     std::move(members));
}

// An error without a code is audited as kStateUnavailable, while the caller gets the outcome back
// as it was.
Status end_pairing_on_error(PairingRuntime& runtime, PairingSlot& slot, Status outcome) {
    if (outcome.ok())
        return outcome;
    // The refusal's own code is the answer; a failing audit of the ending does not hide it.
    (void)fail_pairing(runtime, slot, outcome.error().code.value_or(std::string(store::kStateUnavailable)));
    return outcome;
}

Status expire_pairing(PairingRuntime& runtime, PairingSlot& slot, std::int64_t now, bool& changed) {
    if (!slot.pending || slot.pending->expires_at >= now)
        return {};
    // Set before the audits, so the caller learns that the slot changed even when an append fails.
    changed = true;
    // An expired pairing leaves two entries, "pair_rejected" with the reason "expired" and then
    // "pair_expired"; if the first append fails, the second is not tried.
    CT_TRY(fail_pairing(runtime, slot, "expired"));
    Json members = Json::object();
    members["reason"] = "expired";
    return runtime.rows.append_audit("pair_expired", std::move(members));
}

PairingTimerStep pairing_timer_step_for(std::shared_ptr<PairingRuntime> pairing) {
    // The closure keeps the PairingRuntime alive, but that struct holds references, so the rows,
    // the metadata and the own record must outlive the step. The slot is looked up anew on each
    // run.
    return [pairing = std::move(pairing)](StateGuard& state, std::int64_t now, bool& changed) {
        return expire_pairing(*pairing, state.maps().pairing, now, changed);
    };
}

Result<bool> exists_row_device(store::RemoteStore& store, std::string_view device_id) {
    return store::device_row_exists(store, device_id);
}

Result<bool> directory_commit_exists(store::RemoteStore& store, std::string_view commit_id) {
    auto row = store::query_first_row(store, "SELECT EXISTS(SELECT 1 FROM directory_commits WHERE id=?1)",
                                      {store::SqlValue(std::string(commit_id))});
    // SELECT EXISTS yields one row, 0 or 1, even for an unknown id, so a missing row is a storage
    // failure and not a "no".
    if (!row || !*row)
        return store::state_unavailable();
    auto value = (*row)->column_int64(0);
    if (!value)
        return store::state_unavailable();
    return *value != 0;
}

}  // namespace ct::remote
