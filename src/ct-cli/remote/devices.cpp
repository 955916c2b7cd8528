/*
 * Runs the device commands and builds the status report. List, revoke and rename are one helper
 * call each, with the error passed on as it is. Status joins up to three sources in order: the
 * local protection probe, the remote status, and the device list for the count of paired devices.
 */
#include "ct-cli/remote/devices.hpp"

#include <nlohmann/json.hpp>

#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-platform/protection_probe.hpp"

namespace ct::cli {

using base::json::Json;

namespace {

// A revoked device is one whose `revoked` is true; anything else but false (null, a text) is
// not a paired one either.
bool counts_as_paired(const records::DeviceRecord& device) {
    const auto revoked = device.extra_fields.find("revoked");
    // The type test has to come first, since reading a non-boolean as bool throws. Absent or false
    // counts; true, null or "no" does not.
    return revoked == device.extra_fields.end() || (revoked->is_boolean() && !revoked->get<bool>());
}

}  // namespace

std::uint64_t paired_device_count(const DevicesListResult& devices) {
    std::uint64_t count = 0;
    for (const records::DeviceRecord& device : devices.devices)
        if (counts_as_paired(device))
            ++count;
    return count;
}

RemoteOutcome<RemoteSuccess> run_devices_list(const RemoteEnvironment& env) {
    auto listed = call_devices_list(env.ipc());
    if (auto* error = std::get_if<CliError>(&listed))
        return std::move(*error);
    return RemoteSuccess(std::move(std::get<DevicesListResult>(listed)));
}

RemoteOutcome<RemoteSuccess> run_devices_revoke(const RemoteEnvironment& env, const remote_command::DevicesRevoke& c) {
    auto answer = call_remote_object(RemoteOp::devices_revoke, devices_revoke_params(c.device), env.ipc());
    if (auto* error = std::get_if<CliError>(&answer))
        return std::move(*error);
    // The answer's members are not used: the success repeats the device as the user named it.
    return RemoteSuccess(DeviceRevoked{c.device});
}

RemoteOutcome<RemoteSuccess> run_devices_rename(const RemoteEnvironment& env, const remote_command::DevicesRename& c) {
    auto answer = call_remote_object(RemoteOp::devices_rename, devices_rename_params(c.device, c.label), env.ipc());
    if (auto* error = std::get_if<CliError>(&answer))
        return std::move(*error);
    return RemoteSuccess(DeviceRenamed{c.device, c.label});
}

RemoteOutcome<RemoteSuccess> run_status(const RemoteEnvironment& env, const remote_command::Status& c) {
    // The probe comes first and is mandatory, so its failure returns before any remote operation
    // is sent.
    auto report = platform::run_protection_probe(platform::kProbeDeadline, env.connect);
    if (!report.ok())
        return io_error_to_cli_error(report.error());
    Json protection = std::move(**report);

    auto status = call_remote_status(no_params(), env.ipc());
    // The initial CliError is a placeholder; both branches below replace it.
    RemoteOutcome<RemoteStatus> remote = CliError{};
    if (auto* error = std::get_if<CliError>(&status))
        remote = std::move(*error);
    else
        remote = read_remote_status(std::get<Json>(status));

    if (auto* readable = std::get_if<RemoteStatus>(&remote)) {
        auto devices = call_devices_list(env.ipc());
        if (auto* error = std::get_if<CliError>(&devices))
            return std::move(*error);
        const std::uint64_t paired = paired_device_count(std::get<DevicesListResult>(devices));
        // A report holds either the remote status with a paired count or the remote error, with
        // the other fields empty.
        return RemoteSuccess(StatusResult{std::move(protection), std::move(*readable), std::nullopt, paired});
    }
    CliError candidate = std::move(std::get<CliError>(remote));
    // "relay_offline" is class 5, so the protection part is still reported and the command
    // succeeds. "timeout" is class 4 and fails the command. "forbidden" is class 3 and is
    // tolerated only with the summary option.
    if (remote_exit_status(candidate.code) == 5 || (c.summary && candidate.code == "forbidden"))
        return RemoteSuccess(StatusResult{std::move(protection), std::nullopt, std::move(candidate), std::nullopt});
    return candidate;
}

}  // namespace ct::cli
