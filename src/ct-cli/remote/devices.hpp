// The device commands (list, revoke, rename) and the status report with its remote part.
#pragma once

#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// The devices whose extra `revoked` is absent or exactly the JSON false.
std::uint64_t paired_device_count(const DevicesListResult& devices);

RemoteOutcome<RemoteSuccess> run_devices_list(const RemoteEnvironment& env);
RemoteOutcome<RemoteSuccess> run_devices_revoke(const RemoteEnvironment& env, const remote_command::DevicesRevoke& c);
RemoteOutcome<RemoteSuccess> run_devices_rename(const RemoteEnvironment& env, const remote_command::DevicesRename& c);

// The protection probe (its failure ends the command), then remote.status and the device
// list. A remote part that cannot be had for a reason of exit class 5 (or "forbidden" with
// --summary) is shown as its error and the command still succeeds.
RemoteOutcome<RemoteSuccess> run_status(const RemoteEnvironment& env, const remote_command::Status& c);

}  // namespace ct::cli
