// Programs the helper starts for the vault owner (the per-user agent, the MCP workers and
// their clean-up): only into a session whose user is the owner, always as the owner's own
// uid, with an environment built from root-held sources. The programs themselves are
// installed execute-only and make themselves non-dumpable, so the owner's other processes
// cannot reach into them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-platform/os/accounts.hpp"
#include "ct-platform/os/login_session.hpp"
#include "ct-platform/os/user_process.hpp"

namespace ct::platform {

// A started program with the session it was started for and that session's logind type
// (empty when logind did not know it). Nothing reads a started program's session from
// /proc: it inherits the helper's unset audit session.
class ProtectedProcess : public os::UserProcess {
  public:
    ProtectedProcess() = default;
    ProtectedProcess(os::UserProcess process, std::uint32_t session_id, std::string session_type)
        : os::UserProcess(std::move(process)), session_id_(session_id), session_type_(std::move(session_type)) {}

    std::uint32_t session_id() const noexcept { return session_id_; }
    const std::string& session_type() const noexcept { return session_type_; }

  private:
    std::uint32_t session_id_ = 0;
    std::string session_type_;
};

// Where a launch learns what it checks; system() reads logind, the password database,
// getrandom and the files below. Tests feed their own.
struct LaunchSources {
    std::function<std::optional<os::SessionFacts>(std::uint32_t)> session_facts;
    std::function<ct::base::Result<std::optional<os::Account>>(uid_t)> account;
    std::function<ct::base::Result<std::string>()> marker;
    std::filesystem::path locale_file = "/etc/default/locale";
    std::filesystem::path locale_conf = "/etc/locale.conf";
    std::filesystem::path run_user = "/run/user";

    static LaunchSources system();
};

// What the checks settle before anything is started.
struct LaunchPlan {
    os::Account owner;
    std::uint32_t session_id = 0;
    std::string session_type;
    std::string marker;
    std::vector<std::string> environment;  // "NAME=value", the whole environment
};

// The checks, in this order: session 0 → "agent needs an interactive session" (whatever the
// program); owner SID not a user SID → "invalid owner SID"; the marker not 32 hexadecimal
// digits → "invalid worker marker"; the user of the session (logind's answer, else the
// requester's login uid) not the owner → "interactive token is not the vault owner"; that
// user root → "interactive workers require an unelevated user token; enable UAC"; the owner
// without an account → "the vault owner (uid N) has no account". The start-up launch has no
// requester (`requester_login_uid` none): its session always comes from logind.
ct::base::Result<LaunchPlan> plan_protected_launch(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                                   std::optional<uid_t> requester_login_uid,
                                                   const LaunchSources& sources);

// The environment of a program started for `owner` in `session_id`: HOME, USER, LOGNAME,
// SHELL, PATH; what logind and the owner's runtime folder prove (os::session_environment);
// XDG_SESSION_ID, XDG_SESSION_TYPE; LANG of owner_locale; CORSANTH_ROOT and
// CORSANTH_LANG from the helper. Nothing from any requesting process.
std::vector<std::string> build_environment(const os::Account& owner, std::uint32_t session_id,
                                           const std::optional<os::SessionFacts>& session,
                                           const LaunchSources& sources);

// The owner's locale for the programs the helper starts: LANG of the first of the system's
// locale files (locale_file, then locale_conf) that sets a UTF-8 locale installed here, else
// C.UTF-8. The owner's dialogs need UTF-8 whatever the machine sets: in the C locale yad
// cannot take a non-ASCII text and the dialog never shows.
std::string owner_locale(const LaunchSources& sources);

// LANG as the root-owned, not group- or world-writable `file` sets it (shell assignment
// lines; the last one counts); nothing otherwise.
std::optional<std::string> system_locale(const std::filesystem::path& file);

// Plans the launch and starts `program` with `arguments` as the owner in the installed
// programs' folder. Must run on the helper's launch thread (the program's death signal
// follows the forking thread). Any other failure: "cannot start <program>: <step>: <text>".
ct::base::Result<ProtectedProcess> protected_worker_launch(std::uint32_t session_id,
                                                           std::span<const std::uint8_t> owner_sid,
                                                           const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments,
                                                           std::optional<uid_t> requester_login_uid = std::nullopt,
                                                           const LaunchSources& sources = LaunchSources::system());

// The installed ct-agent with "--serve".
ct::base::Result<ProtectedProcess> launch_agent(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                                std::optional<uid_t> requester_login_uid = std::nullopt);

// The variables that bound the MCP worker's waits. They are set for the helper (its unit or
// a drop-in) and reach the worker from there only, never from a launcher.
inline constexpr std::string_view kMcpBudgetVariables[] = {
    "CORSANTH_WAIT_IN_CALL_S", "CORSANTH_WAIT_TOOL_MAX_S", "CORSANTH_PROGRESS_INTERVAL_S",
    "CORSANTH_TOOL_TIMEOUT_SEC", "CORSANTH_RUNTIME_BUDGETS"};

// "NAME=value" for each of kMcpBudgetVariables set in this process's environment, unchanged.
std::vector<std::string> mcp_worker_budget_environment();

// The installed ct-mcp with {"--worker", "--channel", channel} and the environment of
// build_environment plus mcp_worker_budget_environment; a channel that
// is_worker_channel_name refuses → "invalid MCP worker channel".
ct::base::Result<ProtectedProcess> launch_mcp_worker(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                                     std::string_view channel,
                                                     std::optional<uid_t> requester_login_uid = std::nullopt,
                                                     const LaunchSources& sources = LaunchSources::system());

// The installed ct-mcp with "--cleanup-stale".
ct::base::Result<ProtectedProcess> launch_mcp_cleanup(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                                      std::optional<uid_t> requester_login_uid = std::nullopt);

// 16 random bytes as 32 lower-case hexadecimal digits.
ct::base::Result<std::string> new_worker_marker();

}  // namespace ct::platform
