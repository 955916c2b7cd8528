/*
 * Turns a session number and an owner SID into a running process of that owner. The launch
 * functions all end in launch_planned: it has plan_protected_launch settle the owner and the
 * environment, looks up the groups, starts the program and, when a log name is given, hands the
 * read end of a pipe to a forwarder. No program is started until every check has passed, and the
 * first error ends the launch. What the checks learn of the session, the account and the marker
 * comes through LaunchSources, so no state is kept between launches.
 */
#include "ct-platform/protected_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "ct-base/paths.hpp"
#include "ct-base/random.hpp"
#include "ct-platform/os/utf8_locale.hpp"
#include "ct-platform/sid.hpp"
#include "ct-platform/os/program_log.hpp"
#include "ct-platform/worker_channel.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;

namespace {

// Fixed here, so a started program searches these three folders whatever PATH the helper itself
// runs with.
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";
// Counts raw bytes; the text form has two digits for each, so the maker and the check of a marker
// both follow this number.
constexpr std::size_t kMarkerBytes = 16;

bool is_hex_marker(std::string_view marker) {
    return marker.size() == 2 * kMarkerBytes && ct::base::from_hex(marker).has_value();
}

}  // namespace

// The lambdas ask only when a plan is made, so the object holds no answers that could grow old
// between launches.
LaunchSources LaunchSources::system() {
    LaunchSources sources;
    sources.session_facts = [](std::uint32_t session_id) { return os::read_session_facts(session_id); };
    sources.account = [](uid_t uid) { return os::lookup_account_by_uid(uid); };
    sources.marker = [] { return new_worker_marker(); };
    return sources;
}

std::optional<std::string> system_locale(const fs::path& file) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused even when its target would
    // pass. The mask 022 holds the write bits of group and others: mode 0644 passes, 0664 does
    // not.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return std::nullopt;
    // A file that cannot be opened yields no lines and ends like one that sets no LANG.
    std::ifstream in(file);
    std::optional<std::string> lang;
    // For example, a line of two blanks, export LANG="en_US.UTF-8" and a CR loses the blanks, the
    // 7 characters of "export ", the 5 of "LANG=", the CR and then the quotes, leaving
    // en_US.UTF-8.
    for (std::string line; std::getline(in, line);) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (rest.starts_with("export "))
            rest.remove_prefix(7);
        // The equals sign is part of the test, so LANGUAGE= and a commented-out #LANG= are passed
        // over.
        if (!rest.starts_with("LANG="))
            continue;
        rest.remove_prefix(5);
        // Has to come before the quotes are taken off: with a CR still behind it, the closing
        // quote would not be the last character.
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
            rest.remove_suffix(1);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front())
            rest = rest.substr(1, rest.size() - 2);
        // A refused value also clears an earlier good one, so the last LANG line decides even when
        // it is unusable.
        lang = os::is_plain_locale_name(rest) ? std::optional<std::string>(rest) : std::nullopt;
    }
    return lang;
}

std::string owner_locale(const LaunchSources& sources) {
    // Read anew for each plan, so a changed locale reaches the next program started. A file with
    // LANG=C does not end the search; the other file is still tried.
    for (const fs::path& file : {sources.locale_file, sources.locale_conf})
        if (auto lang = system_locale(file); lang && os::is_utf8_locale(*lang))
            return *lang;
    return std::string(os::kFallbackUtf8Locale);
}

std::vector<std::string> build_environment(const os::Account& owner, std::uint32_t session_id,
                                           const std::optional<os::SessionFacts>& session,
                                           const LaunchSources& sources) {
    // Starts from an empty list, not a copy of the helper's environment: a variable gets in only
    // by being added here or in launch_planned.
    std::vector<std::string> env{
        "HOME=" + owner.home,
        "USER=" + owner.name,
        "LOGNAME=" + owner.name,
        "SHELL=" + (owner.shell.empty() ? std::string("/bin/sh") : owner.shell),
        std::string("PATH=") + kUserPath,
    };
    for (std::string& var : os::session_environment(session, owner, sources.run_user))
        env.push_back(std::move(var));
    // The id is set even when logind does not know the session, while the type is added below only
    // when logind gave one.
    env.push_back("XDG_SESSION_ID=" + std::to_string(session_id));
    if (session && !session->type.empty())
        env.push_back("XDG_SESSION_TYPE=" + session->type);
    env.push_back("LANG=" + owner_locale(sources));
    // An unset name is left out; one set to an empty text is passed on as "NAME=".
    for (const char* name : {"CORSANTH_ROOT", "CORSANTH_LANG"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

Result<LaunchPlan> plan_protected_launch(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                         std::optional<uid_t> requester_login_uid, const LaunchSources& sources) {
    if (session_id == 0)
        return Error::denied("agent needs an interactive session");
    const auto owner_uid = uid_of_user_sid(owner_sid);
    if (!owner_uid)
        return Error::invalid("invalid owner SID");
    CT_ASSIGN_OR_RETURN(std::string marker, sources.marker());
    // Checked although new_worker_marker gives this form, because LaunchSources lets a caller
    // supply another maker.
    if (!is_hex_marker(marker))
        return Error::invalid("invalid worker marker");

    // The user logged on in the session: logind's answer when it knows the session, else
    // the requester's login uid, which every process of an audit session shares.
    const std::optional<os::SessionFacts> session = sources.session_facts(session_id);
    // Logind's answer wins when both are there: with 1000 from logind and 1001 from the requester,
    // 1000 is compared with the owner.
    const std::optional<uid_t> user = session ? std::optional<uid_t>(session->uid) : requester_login_uid;
    if (!user)
        return Error::other("no user is logged on in session " + std::to_string(session_id));
    if (*user != *owner_uid)
        return Error::denied("interactive token is not the vault owner");
    // The user equals the owner by now, so this is reached with uid 0 only when the owner SID
    // itself names root.
    if (*user == 0)
        return Error::denied("interactive workers require an unelevated user token; enable UAC");
    // A lookup that failed returns its own error here; one that worked but found no entry gives an
    // empty optional, handled next.
    CT_ASSIGN_OR_RETURN(const auto account, sources.account(*owner_uid));
    if (!account)
        return Error::other("the vault owner (uid " + std::to_string(*owner_uid) + ") has no account");

    LaunchPlan plan;
    plan.owner = *account;
    plan.session_id = session_id;
    plan.session_type = session ? session->type : std::string();
    plan.marker = std::move(marker);
    plan.environment = build_environment(*account, session_id, session, sources);
    return plan;
}

namespace {

// The launch with `added` ("NAME=value") behind the planned environment. With `log_name`,
// what the program writes to standard error goes into this process's log behind that name.
Result<ProtectedProcess> launch_planned(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                        const fs::path& program, const std::vector<std::string>& arguments,
                                        std::optional<uid_t> requester_login_uid, const LaunchSources& sources,
                                        std::vector<std::string> added, std::string_view log_name = {}) {
    CT_ASSIGN_OR_RETURN(LaunchPlan plan, plan_protected_launch(session_id, owner_sid, requester_login_uid, sources));
    // Appended without looking for the same name in the plan, so callers should add only names
    // that build_environment does not set.
    for (std::string& variable : added)
        plan.environment.push_back(std::move(variable));
    CT_ASSIGN_OR_RETURN(auto groups, os::user_groups(plan.owner.name, plan.owner.gid));

    os::UserLaunch launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.uid = plan.owner.uid;
    launch.gid = plan.owner.gid;
    launch.groups = std::move(groups);
    launch.environment = std::move(plan.environment);
    launch.directory = ct::base::paths::bin_dir();
    ct::base::UniqueFd log_read;
    ct::base::UniqueFd log_write;
    if (!log_name.empty()) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of other programs this process executes; a stray copy of
        // the write end would hold the log open after the program has ended.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return Error::from_errno("cannot make the log pipe of " + std::string(log_name));
        log_read = ct::base::UniqueFd(fds[0]);
        log_write = ct::base::UniqueFd(fds[1]);
        // Only lent: log_write still owns the descriptor and must stay open until
        // start_user_process has returned. If the start fails, both ends are closed on return.
        launch.error_output = log_write.get();
    }
    CT_ASSIGN_OR_RETURN(os::UserProcess process, os::start_user_process(launch));
    if (log_read) {
        // The program has its own copy by now. While this one stayed open, the forwarder would
        // never see the end of the log.
        log_write.reset();
        // Detached because the program outlives this call; the forwarder owns the read end. With
        // pid 4242 the agent's lines begin "ct-agent[4242]: ".
        os::forward_child_log(std::move(log_read), std::string(log_name) + "[" + std::to_string(process.pid()) + "]: ")
            .detach();
    }
    return ProtectedProcess(std::move(process), plan.session_id, std::move(plan.session_type));
}

}  // namespace

std::vector<std::string> mcp_worker_budget_environment() {
    std::vector<std::string> copied;
    for (std::string_view name : kMcpBudgetVariables) {
        // getenv needs a terminating NUL, which a string_view does not promise.
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str()))
            copied.push_back(key + "=" + value);
    }
    return copied;
}

Result<ProtectedProcess> protected_worker_launch(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                                 const fs::path& program, const std::vector<std::string>& arguments,
                                                 std::optional<uid_t> requester_login_uid,
                                                 const LaunchSources& sources) {
    return launch_planned(session_id, owner_sid, program, arguments, requester_login_uid, sources, {});
}

Result<ProtectedProcess> launch_agent(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                      std::optional<uid_t> requester_login_uid) {
    // The agent's own log (why a dialog could not be shown, above all) belongs in the helper's.
    return launch_planned(session_id, owner_sid, ct::base::paths::agent_program(), {"--serve"}, requester_login_uid,
                          LaunchSources::system(), {}, "ct-agent");
}

Result<ProtectedProcess> launch_mcp_worker(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                           std::string_view channel, std::optional<uid_t> requester_login_uid,
                                           const LaunchSources& sources) {
    // Tested before the plan, so a refused name costs no session or account lookup.
    if (!is_worker_channel_name(channel))
        return Error::invalid("invalid MCP worker channel");
    return launch_planned(session_id, owner_sid, ct::base::paths::mcp_program(),
                          {"--worker", "--channel", std::string(channel)}, requester_login_uid, sources,
                          mcp_worker_budget_environment());
}

Result<ProtectedProcess> launch_mcp_cleanup(std::uint32_t session_id, std::span<const std::uint8_t> owner_sid,
                                            std::optional<uid_t> requester_login_uid) {
    return protected_worker_launch(session_id, owner_sid, ct::base::paths::mcp_program(), {"--cleanup-stale"},
                                   requester_login_uid);
}

Result<std::string> new_worker_marker() {
    CT_ASSIGN_OR_RETURN(const auto bytes, ct::base::random_bytes(kMarkerBytes));
    return ct::base::to_hex(bytes);
}

}  // namespace ct::platform
