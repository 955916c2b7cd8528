/*
 * Maps the bodies of the device and authentication endpoints to and from JSON. Plain bodies only
 * supply a table pairing each field with its key. DeviceRegistration is converted by hand, because
 * one flat JSON object holds the keys of its nested device record together with one key of its
 * own. Reading splits that object into the two fields, and both writers join them again, record
 * first.
 */
#include "ct-records/auth.hpp"

#include <utility>

namespace ct::records {

namespace {

constexpr std::string_view kPushToken = "push_token";

}  // namespace

std::span<const Member<ChallengeRequest>> ChallengeRequest::members() {
    static constexpr Member<ChallengeRequest> table[] = {member<&ChallengeRequest::device_id>("device_id")};
    return table;
}

Result<DeviceRegistration> DeviceRegistration::read_value(const Json& v, const ReadContext& ctx) {
    if (!v.is_object())
        return ct::base::Error::invalid("invalid device registration");
    // The device record is read in place, so that a document's facts about repeated keys
    // reach every level of it; `push_token` lands among its extras and is taken out again.
    if (detail::key_repeated(ctx, v, kPushToken))
        return ct::base::Error::invalid("invalid device record");
    // Every failure from here on carries one fixed message; the reader's own error is dropped.
    auto record = from_value<DeviceRecord>(v, ctx);
    if (!record)
        return ct::base::Error::invalid("invalid device record");
    DeviceRegistration out;
    out.device = std::move(*record);
    Json& extras = out.device.extra_fields;
    const ct::base::json::String key(kPushToken.data(), kPushToken.size());
    if (const auto it = extras.find(key); it != extras.end()) {
        // A key that is missing never gets here and leaves the field absent, so `null` and a
        // missing key stay distinct. The value is copied before the erase below ends the
        // iterator's validity.
        out.push_token = it->is_null() ? Tristate<Json>::null() : Tristate<Json>(Json(*it));
        // From here the token is held in `push_token` alone and no longer counts as an unknown key
        // of the device.
        extras.erase(it);
    }
    return out;
}

void DeviceRegistration::write(CompactWriter& w) const {
    w.begin_object();
    device_record_fields_write_json(device, w);
    // Absent writes no key at all, while null writes the key with `null`.
    if (!push_token.absent()) {
        w.key(kPushToken);
        if (push_token.is_null())
            w.null();
        else
            w.value(*push_token);
    }
    w.end_object();
}

Json Codec<DeviceRegistration>::to_value(const DeviceRegistration& r) {
    Json object = Json::object();
    device_record_fields_to_value(r.device, object);
    // Keeps the same three states as `write`, so the tree and the compact text agree on whether
    // the key is there.
    if (!r.push_token.absent())
        object[ct::base::json::String(kPushToken.data(), kPushToken.size())] =
            r.push_token.is_null() ? Json(nullptr) : *r.push_token;
    return object;
}

std::span<const Member<DeleteDevice>> DeleteDevice::members() {
    static constexpr Member<DeleteDevice> table[] = {
        member<&DeleteDevice::device_id>("device_id"),
        member<&DeleteDevice::challenge>("challenge"),
        member<&DeleteDevice::sig>("sig"),
    };
    return table;
}

std::span<const Member<DeviceDeleteProof>> DeviceDeleteProof::members() {
    static constexpr Member<DeviceDeleteProof> table[] = {
        member<&DeviceDeleteProof::action>("action"),
        member<&DeviceDeleteProof::account>("account"),
        member<&DeviceDeleteProof::by>("by"),
        member<&DeviceDeleteProof::device_id>("device_id"),
        member<&DeviceDeleteProof::challenge>("challenge"),
    };
    return table;
}

}  // namespace ct::records
