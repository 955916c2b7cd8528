// Programs the helper starts for the vault owner (the per-user agent, later the MCP
// workers): always as the owner's own uid, never as whoever uses the console, with an
// environment built from root-held sources. The programs themselves are installed
// execute-only and make themselves non-dumpable, so the owner's other processes cannot
// reach into them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-platform/os/user_process.hpp"

namespace ct::platform {

using ProtectedProcess = os::UserProcess;

// Starts `program` with `arguments` as the owner named by `owner_sid` (S-1-22-1-<uid>), in
// the installed programs' folder. `session_id` (0: none) only decides whether the session's
// display variables are passed: when logind says the session is the owner's graphical one.
// Errors: "invalid owner SID"; "interactive workers require an unelevated user token;
// enable UAC" for an owner of uid 0; "the vault owner (uid N) has no account"; the
// launcher's own texts.
ct::base::Result<ProtectedProcess> protected_worker_launch(std::uint32_t session_id,
                                                           std::span<const std::uint8_t> owner_sid,
                                                           const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments);

// The installed ct-agent with "--serve".
ct::base::Result<ProtectedProcess> launch_agent(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid);

}  // namespace ct::platform
