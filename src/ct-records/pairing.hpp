// The pairing bodies of the relay's `v1/pair/start`, `v1/pair/complete` and `v1/pair/finish`,
// the joining device's acceptance as the initiating device reads it, and the offer and reply
// records of the pairing operations. Every record keeps the keys it does not name; no named
// member is ever written as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ct-records/device.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// Body of `v1/pair/start`.
struct PairStartRequest {
    std::string token_hash;  // lowercase hex SHA-256 of the raw token bytes
    DeviceRecord initiator;
    std::int64_t exp = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairStartRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PairStartRequest>> members();
    bool operator==(const PairStartRequest&) const = default;
};

// Body of `v1/pair/complete`; its canonical text is the plaintext of a `pair_accept` message.
struct PairCompleteRequest {
    std::string token;  // the raw token bytes in base64url without padding
    DeviceRecord joiner;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairCompleteRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PairCompleteRequest>> members();
    bool operator==(const PairCompleteRequest&) const = default;
};

// A `pair_accept` payload as the initiating device reads it (from a value, or from text with
// from_json); it is never written.
struct PairAccept {
    std::string token;
    DeviceRecord joiner;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairAccept";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const Member<PairAccept>> members();
    bool operator==(const PairAccept&) const = default;
};

// Body of `v1/pair/finish`.
struct PairFinishRequest {
    std::string pairing_id;
    PairConfirm confirm;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairFinishRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PairFinishRequest>> members();
    bool operator==(const PairFinishRequest&) const = default;
};

// The `offer` member of a new pairing's reply; written only.
struct PairOffer {
    std::string token_hash;
    DeviceRecord initiator;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairOffer";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kReadable = false;
    static std::span<const Member<PairOffer>> members();
    bool operator==(const PairOffer&) const = default;
};

// The reply of the pairing operations: `sas` (empty until the code is known, and written even
// then), the operation's own members as extras. Written only.
struct PairingReply {
    std::string sas;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairingReply";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kReadable = false;
    static std::span<const Member<PairingReply>> members();
    bool operator==(const PairingReply&) const = default;
};

}  // namespace ct::records
