// Directives to devices (`remote <device> <action>`, `grant revoke-all`) and the choice of
// target devices that the grant commands share.
#pragma once

#include <string_view>
#include <vector>

#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// The devices a target names, in list order, revoked ones never: "*" every executor; else
// the first device with that id, else the one device with that label.
RemoteOutcome<std::vector<records::DeviceRecord>> select_devices(std::string_view target,
                                                                 const std::vector<records::DeviceRecord>& devices);

// One `remote.directive.issue` to one device; the device's result as the helper returns it.
RemoteOutcome<records::DirectiveResult> issue_directive(const RemoteEnvironment& env, std::string_view device_id,
                                                        records::DirectiveOp op, base::json::Json args);

// One directive per chosen device, in order; a failure names the devices already answered.
RemoteOutcome<RemoteSuccess> run_directive(const RemoteEnvironment& env, const remote_command::Remote& c);

}  // namespace ct::cli
