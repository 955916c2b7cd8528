// The relay commands: deployment files for a relay server, its health, the relay this
// computer uses, and recovering the owner's relay account with its recovery code.
#pragma once

#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

RemoteOutcome<RemoteSuccess> run_relay_install(const RemoteEnvironment& env, const remote_command::RelayInstall& command);
RemoteOutcome<RemoteSuccess> run_relay_status(const RemoteEnvironment& env, const remote_command::RelayStatus& command);
RemoteOutcome<RemoteSuccess> run_relay_set_url(const RemoteEnvironment& env, const remote_command::RelaySetUrl& command);
RemoteOutcome<RemoteSuccess> run_relay_recover(const RemoteEnvironment& env, const remote_command::RelayRecover& command);

}  // namespace ct::cli
