/*
 * Runs zenity dialogs as the graphical user and reduces them to a yes or no, or to a secret text.
 * The caller supplies a ZenityRun, whose user can come from graphical_dialog_user. start then
 * prepares all strings before fork, drops privileges in the child and returns its pidfd and output
 * pipe. Each started dialog must go through finish, which reaps it. An entry is read to the end of
 * its output before that, so a full pipe cannot hold the program up.
 */
#include "ct-platform/os/zenity.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/proc.hpp"

namespace ct::platform::os {
using ct::base::SecretString;
using ct::base::UniqueFd;

namespace {

// zenity gets the chance to close by its own --timeout first. A 60 second question is killed after
// 70 seconds if it is still there.
constexpr auto kKillGrace = std::chrono::seconds(10);

// The password-database entry of a name or a uid.
std::optional<DialogUser> account(const char* name, std::optional<uid_t> uid) {
    // With a null name the uid must be set, as it is dereferenced unchecked. The strings in the
    // found entry point into buffer, so they are copied into DialogUser before it goes away.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = name ? ::getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found)
                        : ::getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found);
    // A missing account is no error for these calls: rc is 0 and found is null. An entry with uid
    // 0 is refused, so a name that maps to root gives no dialog user.
    if (rc != 0 || !found || found->pw_uid == 0 || !found->pw_name)
        return std::nullopt;
    DialogUser user;
    user.drop = true;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name;
    user.home = found->pw_dir ? found->pw_dir : "/";
    int count = 32;
    // When the list is too small, getgrouplist fails and stores the needed count in n: with 40
    // groups the first try of 32 fails and the second, with 40, succeeds. After eight failures the
    // user is refused rather than given a partial group list.
    for (int attempt = 0; attempt < 8; ++attempt) {
        user.groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &n) >= 0) {
            user.groups.resize(static_cast<std::size_t>(n));
            return user;
        }
        count = n > count ? n : count * 2;
    }
    return std::nullopt;
}

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The dialog's whole environment: the display and session variables of this process, the
// user's home and names, a fixed PATH. Nothing else passes (no LD_*).
std::vector<std::string> dialog_environment(const DialogUser& user) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "LANG", "LC_ALL", "LC_MESSAGES"}) {
        const std::string value = environment_value(name);
        if (!value.empty())
            env.push_back(std::string(name) + "=" + value);
    }
    // A dropped user gets the home from the password database, since this process's own HOME
    // belongs to the account being left.
    if (user.drop) {
        env.push_back("HOME=" + user.home);
        env.push_back("USER=" + user.name);
        env.push_back("LOGNAME=" + user.name);
    } else if (const std::string home = environment_value("HOME"); !home.empty()) {
        env.push_back("HOME=" + home);
    }
    return env;
}

// The pointers lead into the strings themselves. The vector must outlive them and stay unchanged
// until execve has used them.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A started dialog program: its pidfd and the read end of its standard output.
struct Started {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd output;
};

// fork and execve, dropping to the dialog user in the child (groups, gid, uid, checked).
// Between fork and execve the child makes system calls only.
std::optional<Started> start(const ZenityRun& run, std::vector<std::string> argv) {
    // Built before fork: another thread may hold the allocator's lock at that moment, and a child
    // that allocated memory could then hang.
    std::vector<std::string> env = dialog_environment(run.user);
    std::vector<char*> argv_ptrs = pointers(argv);
    std::vector<char*> env_ptrs = pointers(env);
    const std::string program = run.program.string();
    const DialogUser& user = run.user;

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int out[2];
    // A failed open skips pipe2, so there are no pipe descriptors to close on this return.
    if (!devnull || ::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd read_end(out[0]);
    UniqueFd write_end(out[1]);

    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        // The signal mask survives execve. Signals blocked in the forking thread would otherwise
        // stay blocked in the dialog.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(devnull.get(), 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(devnull.get(), 2) < 0)
            ::_exit(127);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // Groups and gid go first, because the right to change them is lost with the uid. The
        // whole drop comes before PR_SET_PDEATHSIG, since the kernel clears that setting when
        // credentials change.
        if (user.drop) {
            if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
                ::setresuid(user.uid, user.uid, user.uid) != 0)
                ::_exit(127);
            uid_t r, e, s;
            if (::getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid)
                ::_exit(127);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir("/") != 0)
            ::_exit(127);
        ::execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
    // While this process held a write end, reading the output would never reach its end.
    write_end.reset();
    Started started;
    started.pid = pid;
    started.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    started.output = std::move(read_end);
    return started;
}

// The exit status, killing the program when it has not ended by the deadline.
std::optional<int> finish(Started& started, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Without a deadline this part is skipped and waitpid blocks for as long as the dialog is
    // open. The pidfd becomes readable when the program ends, and the time left is computed anew
    // after each interrupted poll.
    if (deadline && started.pidfd) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            struct pollfd p {started.pidfd.get(), POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready > 0)
                break;
            if (ready < 0 && errno == EINTR)
                continue;
            ::kill(started.pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::nullopt;
    // A program ended by a signal, including the SIGKILL above, has no exit status and so cannot
    // be mistaken for exit 0.
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

std::string option(std::string_view name, std::string_view value) { return std::string(name) + "=" + std::string(value); }

}  // namespace

std::optional<DialogUser> graphical_dialog_user() {
    if (::geteuid() != 0) {
        DialogUser self;
        self.uid = ::geteuid();
        self.gid = ::getegid();
        return self;
    }
    // A SUDO_USER that is set is final: if its account is unknown or root, the result is nothing
    // and the login uid is not tried.
    if (const std::string sudo_user = environment_value("SUDO_USER"); !sudo_user.empty())
        return account(sudo_user.c_str(), std::nullopt);
    const auto login_uid = read_login_uid("/proc", static_cast<std::uint32_t>(::getpid()));
    // A process outside any login has no login uid, and root's is refused, so as root there may be
    // no dialog user at all.
    if (!login_uid || *login_uid == kUnsetId || *login_uid == 0)
        return std::nullopt;
    return account(nullptr, static_cast<uid_t>(*login_uid));
}

bool zenity_question(const ZenityRun& run, std::string_view title, std::string_view text, std::string_view ok_label,
                     std::string_view cancel_label, std::chrono::seconds timeout) {
    auto started = start(run, {run.program.string(), "--question", "--default-cancel",
                               option("--timeout", std::to_string(timeout.count())), option("--ok-label", ok_label),
                               option("--cancel-label", cancel_label), "--no-markup", option("--title", title),
                               option("--text", text)});
    if (!started)
        return false;
    started->output.reset();  // nothing is read from a question
    const auto status = finish(*started, std::chrono::steady_clock::now() + timeout + kKillGrace);
    // Exit 0 is the OK button; Cancel, a timeout, a crash and a kill all read as no.
    return status && *status == 0;
}

std::optional<SecretString> zenity_entry(const ZenityRun& run, std::string_view title, std::string_view text,
                                         std::size_t limit) {
    auto started = start(run, {run.program.string(), "--entry", "--hide-text", "--no-markup", option("--title", title),
                               option("--text", text)});
    if (!started)
        return std::nullopt;
    SecretString entry;
    // Room for the whole entry is reserved up front, so that growing does not leave copies of the
    // secret in freed memory. The extra byte is for the line feed zenity prints after the text.
    entry.reserve(limit + 1);
    bool too_long = false;
    std::array<char, 512> chunk{};
    for (;;) {
        const ssize_t n = ::read(started->output.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // An oversized chunk is dropped but reading goes on, so zenity can finish writing and
        // exit. The flag then discards the whole entry below.
        if (entry.size() + static_cast<std::size_t>(n) > limit + 1)
            too_long = true;
        else
            entry.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    // The chunk held the secret in plain stack memory, and is wiped before the exit status is even
    // known.
    ct::base::secure_wipe(chunk.data(), chunk.size());
    started->output.reset();
    const auto status = finish(*started, std::nullopt);
    if (!status || *status != 0 || too_long)
        return std::nullopt;
    if (!entry.empty() && entry.view().back() == '\n')
        entry.truncate(entry.size() - 1);
    return entry;
}

}  // namespace ct::platform::os
