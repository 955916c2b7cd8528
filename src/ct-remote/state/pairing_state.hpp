// The pending pairing as the remote runtime's state holds it, beside its other maps and under
// the same lock; pairing.hpp holds the steps that change it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ct-base/json.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/state/relay_calls.hpp"

namespace ct::remote {

inline constexpr std::int64_t kPairingOfferLifetimeSecs = 600;
inline constexpr std::uint64_t kMaxAnnouncedGlobalGrants = 100'000;

// The relay's record of a pairing that runs through it; `joining` is true when this helper
// joined another computer's offer. `link` is the relay the pairing was registered at or
// joined through (none only for a record made without one).
struct RelayPairing {
    std::string pairing_id;
    bool joining = false;
    std::optional<RelayLink> link;
};

// The owner's confirmation of a relay pairing once signed and recorded: a later attempt after a
// failed relay step sends it again instead of asking the owner a second time.
struct RecordedPairConfirmation {
    ct::records::DeviceRecord peer;
    ct::records::PairConfirm confirmation;  // `sig` empty when this device has no strong key
    ct::base::json::Json details = ct::base::json::Json::object();  // `exclude_global`, `device`
};

struct PendingPairing {
    ct::base::SecretBuffer token;  // the 16 raw bytes
    std::optional<ct::records::DeviceRecord> candidate;
    std::optional<std::string> sas;
    std::optional<RelayPairing> relay;
    std::optional<RecordedPairConfirmation> recorded_confirmation;
    std::int64_t expires_at = 0;
    std::uint64_t global_grants = 0;
    bool terminal_confirmed = false;  // the offering side's confirmation
    bool peer_confirmed = false;      // the joining side's confirmation
    bool exclude_global = false;
};

// The runtime's pairing slot: at most one pending pairing, and the outcome the status
// reports once none is pending (null at start and after every new offer).
struct PairingSlot {
    std::optional<PendingPairing> pending;
    ct::base::json::Json last_outcome = nullptr;

    // Drops the pending pairing, its token zeroed first.
    void drop() noexcept;
};

}  // namespace ct::remote
