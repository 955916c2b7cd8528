// The bodies of the relay's authentication and device endpoints: the challenge request, the
// device registration, the deletion of a device at the relay, and the proof a revoking device
// signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ct-records/device.hpp"
#include "ct-records/record.hpp"

namespace ct::records {

// Params of the `challenge` command (`v1/auth/challenge`).
struct ChallengeRequest {
    std::string device_id;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "ChallengeRequest";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<ChallengeRequest>> members();
    bool operator==(const ChallengeRequest&) const = default;
};

// Params of the `register` command (`v1/devices`): the device record's keys at the top level
// of one object, then `push_token` (absent, null or any value, each written back as read).
// Unknown keys belong to the device record. Read from a value, written as compact text.
struct DeviceRegistration {
    DeviceRecord device;
    Tristate<Json> push_token;

    static constexpr std::string_view kName = "DeviceRegistration";
    static constexpr bool kValueForm = false;
    bool operator==(const DeviceRegistration&) const = default;

    // Not an object: "invalid device registration"; device keys that do not read as a device
    // record: "invalid device record" (the record's own error is not passed on).
    static Result<DeviceRegistration> read_value(const Json& v, const ReadContext& ctx = {});
    void write(CompactWriter& w) const;
};

template <>
struct Codec<DeviceRegistration> {
    static Result<DeviceRegistration> read(const Json& v, const ReadContext& ctx) {
        return DeviceRegistration::read_value(v, ctx);
    }
    static Json to_value(const DeviceRegistration& r);
    static void write(const DeviceRegistration& r, CompactWriter& w) { r.write(w); }
};

// Params of the `delete_device` command: exactly these three texts, any other key refused.
struct DeleteDevice {
    std::string device_id;
    std::string challenge;
    std::string sig;

    static constexpr std::string_view kName = "DeleteDevice";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kValueForm = false;
    static std::span<const Member<DeleteDevice>> members();
    bool operator==(const DeleteDevice&) const = default;
};

enum class DeviceDeleteAction : std::uint8_t { revoke_device };
CT_RECORDS_ENUM_TEXTS(DeviceDeleteAction, false, "revoke_device");

// What a revoking device signs (its canonical text) to have a device deleted at the relay and
// revoked at its peers. Read from an object only, all five members required.
struct DeviceDeleteProof {
    DeviceDeleteAction action = DeviceDeleteAction::revoke_device;
    std::string account;
    std::string by;  // the revoking (signing) device
    std::string device_id;
    std::string challenge;
    Json extra_fields = Json::object();

    static constexpr std::string_view kName = "DeviceDeleteProof";
    static constexpr Extras kExtras = Extras::keep;
    static std::span<const Member<DeviceDeleteProof>> members();
    bool operator==(const DeviceDeleteProof&) const = default;
};

}  // namespace ct::records
