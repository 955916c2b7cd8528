// The checks the helper runs before it opens any socket: that it is the installed helper
// running elevated, that its data folder is private, who the vault owner is, that it is
// LocalSystem, and the shared objects the listeners and remote start-up need.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-platform/os/data_directory.hpp"
#include "ct-platform/sid.hpp"
#include "ct-remote/runtime/startup_context.hpp"

namespace ct::helper {

// The system account of the relay client (NT SERVICE\CorsanthRelay on Windows).
inline constexpr std::string_view kRelayServiceAccount = "corsanth-relay";

using ct::platform::os::ensure_data_directory;

// The owner's SID from owner.sid (its text trimmed), or the message to show.
ct::base::Result<ct::platform::SidBytes> load_owner_sid(const std::filesystem::path& path);

// Lets the owner inspect the helper process. Every /proc entry a client reads of the
// helper is already world-readable and /proc/<pid>/exe cannot be opened up, so only the
// conversion of the SID remains.
ct::base::Status expose_helper_to_owner(std::span<const std::uint8_t> owner_sid);

// The helper must be LocalSystem (root without a login uid). The relay account needs no
// grant on Linux, for the reason given at expose_helper_to_owner.
ct::base::Status require_local_system();

// S-1-22-1-<uid> of a system account; "service account unavailable" when it does not exist.
ct::base::Result<ct::platform::SidBytes> lookup_service_account_sid(std::string_view account);

ct::base::Result<ct::platform::SidBytes> well_known_sid(ct::platform::WellKnownSid type);

// What start-up established, shared for the life of the process.
struct HelperStartup {
    ct::platform::SidBytes owner_sid;
    std::shared_ptr<ct::platform::AgentRegistry> agents;
    std::shared_ptr<remote::RemoteStartupContext> remote;
};

struct StartupLocations {
    std::filesystem::path running_image;  // the path of the running executable, may be empty
    std::filesystem::path install_path;
    std::filesystem::path data_dir;
    std::filesystem::path owner_sid_file;

    // The running process and the installed paths (under CORSANTH_ROOT).
    static StartupLocations of_this_process();
};

// The start-up sequence in order. The error's message is the one to end the process with
// (after "corsanth-helper: ").
ct::base::Result<HelperStartup> run_startup_checks(const StartupLocations& at);
ct::base::Result<HelperStartup> run_startup_checks();

}  // namespace ct::helper
