#include "ct-platform/protected_launch.hpp"

#include <cstdlib>

#include "ct-base/paths.hpp"
#include "ct-platform/os/accounts.hpp"
#include "ct-platform/os/login_session.hpp"
#include "ct-platform/sid.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;

namespace {

constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

// The rebuilt environment: the account's own variables, what the session proves, and the
// two settings the installed programs share with the helper.
std::vector<std::string> build_environment(const os::Account& owner, std::uint32_t session_id) {
    std::vector<std::string> env{
        "HOME=" + owner.home,
        "USER=" + owner.name,
        "LOGNAME=" + owner.name,
        "SHELL=" + (owner.shell.empty() ? std::string("/bin/sh") : owner.shell),
        std::string("PATH=") + kUserPath,
    };
    for (std::string& var : os::session_environment(os::read_session_facts(session_id), owner))
        env.push_back(std::move(var));
    for (const char* name : {"CORSANTH_ROOT", "CORSANTH_LANG"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

}  // namespace

Result<ProtectedProcess> protected_worker_launch(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                                 const fs::path& program, const std::vector<std::string>& arguments) {
    const auto uid = uid_of_user_sid(owner_sid);
    if (!uid)
        return Error::invalid("invalid owner SID");
    if (*uid == 0)
        return Error::denied("interactive workers require an unelevated user token; enable UAC");
    CT_ASSIGN_OR_RETURN(const auto account, os::lookup_account_by_uid(*uid));
    if (!account)
        return Error::other("the vault owner (uid " + std::to_string(*uid) + ") has no account");
    CT_ASSIGN_OR_RETURN(auto groups, os::user_groups(account->name, account->gid));

    os::UserLaunch launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.uid = account->uid;
    launch.gid = account->gid;
    launch.groups = std::move(groups);
    launch.environment = build_environment(*account, session_id);
    launch.directory = ct::base::paths::bin_dir();
    return os::start_user_process(launch);
}

Result<ProtectedProcess> launch_agent(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid) {
    return protected_worker_launch(session_id, owner_sid, ct::base::paths::agent_program(), {"--serve"});
}

}  // namespace ct::platform
