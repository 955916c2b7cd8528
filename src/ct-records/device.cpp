/*
 * Holds, for each record type, the table that ties JSON names to struct fields and says how a
 * missing or null member is treated, plus helpers that write a device record into other objects.
 * The generic record code works from these tables, so a new field needs a row here as well as in
 * its struct. Without one, its key counts as unnamed and goes to `extra_fields`. The tables are
 * static, which keeps the returned spans valid after the call.
 */
#include "ct-records/device.hpp"

#include "ct-records/relay_ids.hpp"

namespace ct::records {

// Only `kty` is demanded, so that an EC key without `n` and `e` and an RSA key without `crv`, `x`
// and `y` both fit; the key loaders decide later what is missing. A member such as `d` must not
// get a row, because check_jwk_has_no_private_members looks for it among the extras.
std::span<const Member<PublicJwk>> PublicJwk::members() {
    static constexpr Member<PublicJwk> table[] = {
        member<&PublicJwk::kty>("kty"),
        member<&PublicJwk::crv, Rule::tristate>("crv"),
        member<&PublicJwk::x, Rule::tristate>("x"),
        member<&PublicJwk::y, Rule::tristate>("y"),
        member<&PublicJwk::n, Rule::tristate>("n"),
        member<&PublicJwk::e, Rule::tristate>("e"),
    };
    return table;
}

std::span<const Member<ApprovalKey>> ApprovalKey::members() {
    static constexpr Member<ApprovalKey> table[] = {
        member<&ApprovalKey::pub>("pub"),
        member<&ApprovalKey::alg>("alg"),
    };
    return table;
}

std::span<const Member<Attestation>> Attestation::members() {
    static constexpr Member<Attestation> table[] = {
        member<&Attestation::kind>("kind"),
        member<&Attestation::doc>("doc"),
    };
    return table;
}

// `dk_sig` needs the tristate rule because device_signing_jwk treats absent and null differently:
// absent falls back to `dk_pub`, null is refused. For the nullable members, null and a value are
// the two states the struct can hold.
std::span<const Member<DeviceRecord>> DeviceRecord::members() {
    // The rule is spelled out on `device_id` because the form argument comes after it.
    static constexpr Member<DeviceRecord> table[] = {
        member<&DeviceRecord::device_id, Rule::required, DeviceIdForm>("device_id"),
        member<&DeviceRecord::label>("label"),
        member<&DeviceRecord::os>("os"),
        member<&DeviceRecord::key_kind>("key_kind"),
        member<&DeviceRecord::dk_pub>("dk_pub"),
        member<&DeviceRecord::dk_sig, Rule::tristate>("dk_sig"),
        member<&DeviceRecord::ak_q, Rule::nullable>("ak_q"),
        member<&DeviceRecord::ak_s, Rule::nullable>("ak_s"),
        member<&DeviceRecord::caps>("caps"),
        member<&DeviceRecord::attestation, Rule::nullable>("attestation"),
    };
    return table;
}

// Unlike in DeviceRecord, a missing `attestation` stays distinct from a null one here.
std::span<const Member<Protection>> Protection::members() {
    static constexpr Member<Protection> table[] = {
        member<&Protection::kind>("kind"),
        member<&Protection::attestation, Rule::tristate>("attestation"),
    };
    return table;
}

std::span<const Member<Requester>> Requester::members() {
    static constexpr Member<Requester> table[] = {
        member<&Requester::device_id, Rule::required, DeviceIdForm>("device_id"),
        member<&Requester::label>("label"),
        member<&Requester::os>("os"),
        member<&Requester::protection>("protection"),
    };
    return table;
}

std::span<const Member<PresenceHint>> PresenceHint::members() {
    static constexpr Member<PresenceHint> table[] = {
        member<&PresenceHint::device_id, Rule::required, DeviceIdForm>("device_id"),
        member<&PresenceHint::state>("state"),
        member<&PresenceHint::since>("since"),
        member<&PresenceHint::sent_at>("sent_at"),
    };
    return table;
}

std::span<const Member<DeviceRevoke>> DeviceRevoke::members() {
    static constexpr Member<DeviceRevoke> table[] = {
        member<&DeviceRevoke::device_id, Rule::required, DeviceIdForm>("device_id"),
    };
    return table;
}

std::span<const Member<PairConfirm>> PairConfirm::members() {
    static constexpr Member<PairConfirm> table[] = {
        member<&PairConfirm::sas>("sas"),
        member<&PairConfirm::sig>("sig"),
    };
    return table;
}

void device_record_fields_to_value(const DeviceRecord& device, Json& object) {
    record_members_to_value(device, object);
}

// The caller must have begun the object and must also end it.
void device_record_fields_write_json(const DeviceRecord& device, CompactWriter& w) { write_record_members(device, w); }

Json device_list_entry_to_value(const DeviceRecord& device, bool revoked) {
    Json entry = to_value(device);
    // Assignment replaces what to_value wrote, so a record whose extras hold "revoked": false is
    // still listed as true when the argument is true.
    entry["revoked"] = revoked;
    entry["attestation_status"] = "unverified";
    return entry;
}

}  // namespace ct::records
