// Device and key records: the public description of a device of the account, its keys, the
// requesting installation inside an approval request, the presence and revocation bodies and
// the pairing confirmation.
// Every record keeps the keys it does not name in `extra_fields`. No reader here checks key
// material or agreement of keys and capabilities; the code that uses a record does.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "ct-records/enums.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// A public key in JSON Web Key form; the members stay text and are decoded where used.
struct PublicJwk {
    std::string kty;
    Tristate<std::string> crv;
    Tristate<std::string> x;
    Tristate<std::string> y;
    Tristate<std::string> n;
    Tristate<std::string> e;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PublicJwk";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PublicJwk>> members();
    bool operator==(const PublicJwk&) const = default;
};

// A key with the algorithm that signs with it (also a device's separate signature key).
struct ApprovalKey {
    PublicJwk pub;
    SignatureAlgorithm alg = SignatureAlgorithm::ES256;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ApprovalKey";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ApprovalKey>> members();
    bool operator==(const ApprovalKey&) const = default;
};

struct Attestation {
    AttestationKind kind;
    Json doc;  // any value, null included, kept as given
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Attestation";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Attestation>> members();
    bool operator==(const Attestation&) const = default;
};

struct DeviceRecord {
    std::string device_id;
    std::string label;
    DeviceOs os;
    KeyKind key_kind;
    PublicJwk dk_pub;
    Tristate<ApprovalKey> dk_sig;         // absent: dk_pub signs; null: no identity key
    std::optional<ApprovalKey> ak_q;      // always written, null when none
    std::optional<ApprovalKey> ak_s;      // always written, null when none
    Caps caps;                            // order and repetitions kept
    std::optional<Attestation> attestation;  // always written, null when none
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DeviceRecord";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DeviceRecord>> members();
    bool operator==(const DeviceRecord&) const = default;
};

// How the requesting installation protects its keys.
struct Protection {
    ProtectionKind kind;
    Tristate<Attestation> attestation;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Protection";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Protection>> members();
    bool operator==(const Protection&) const = default;
};

// The requesting installation's device inside an approval request.
struct Requester {
    std::string device_id;
    std::string label;
    DeviceOs os;
    Protection protection;  // null is refused
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "Requester";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<Requester>> members();
    bool operator==(const Requester&) const = default;
};

// The body of a presence_hint message; sealed as its canonical text, no value form.
struct PresenceHint {
    std::string device_id;
    Presence state = Presence::present;
    std::int64_t since = 0;
    std::int64_t sent_at = 0;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PresenceHint";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kValueForm = false;
    static std::span<const Member<PresenceHint>> members();
    bool operator==(const PresenceHint&) const = default;
};

// The body of a device_revoke message and the revocation body the store keeps.
struct DeviceRevoke {
    std::string device_id;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DeviceRevoke";
    static constexpr Extras kExtras = Extras::keep;
    static constexpr bool kValueForm = false;
    static std::span<const Member<DeviceRevoke>> members();
    bool operator==(const DeviceRevoke&) const = default;
};

// The signed confirmation of the six-digit pairing code, sent to the paired device with its
// `sig`. The kit gives its forms: to_json (`sas`, `sig`, then the extras), to_value,
// from_value, and the signing input (`sas` and the extras) by record_signing_input.
struct PairConfirm {
    std::string sas;
    std::string sig;  // empty while unsigned
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "PairConfirm";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<PairConfirm>> members();
    bool operator==(const PairConfirm&) const = default;
};

// The device's keys written into an object that an enclosing record has opened (the relay's
// registration body); the object is left open for the enclosing record's own keys.
void device_record_fields_to_value(const DeviceRecord& device, Json& object);
void device_record_fields_write_json(const DeviceRecord& device, CompactWriter& w);

// One entry of the device listing: the record's value form with `revoked` and
// `attestation_status` ("unverified": no attestation is interpreted) set over any extra of
// the same name.
Json device_list_entry_to_value(const DeviceRecord& device, bool revoked);

}  // namespace ct::records
