// Grants from the command line: issued to a device, to every executor or globally (an
// unattended grant confirmed twice at the terminal by the executor's label), listed page by
// page, and revoked.
#pragma once

#include <cstdint>

#include "ct-cli/remote/environment.hpp"
#include "ct-cli/remote/grammar.hpp"
#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// The grant wanted for one target as of `now` (UNIX seconds): "invalid_argument" when the
// spec's `until` does not convert.
RemoteOutcome<records::GrantIntent> grant_intent(const remote_command::GrantIssue& c, std::string_view aud,
                                                 std::int64_t now);

RemoteOutcome<RemoteSuccess> run_grant_issue(const RemoteEnvironment& env, const remote_command::GrantIssue& c);
RemoteOutcome<RemoteSuccess> run_grant_list(const RemoteEnvironment& env);
RemoteOutcome<RemoteSuccess> run_grant_revoke(const RemoteEnvironment& env, const remote_command::GrantRevoke& c);

}  // namespace ct::cli
