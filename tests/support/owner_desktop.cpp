/*
 * Builds a private X display with a window manager and writes login records that name the owner's
 * session on it, then drives dialogs there by keyboard. The constructor stores a failure text
 * instead of throwing, so it has to be looked at before the desktop is used. A helper started
 * behind the namespace prefix sees the records as its own /run/systemd, while the rest of the
 * machine keeps its own. Answering a dialog and listing windows both go through the one private
 * xdotool runner, which points at this display.
 */
#include "support/owner_desktop.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace ct::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kXdotool = "/usr/bin/xdotool";

}  // namespace

std::optional<std::string> OwnerDesktop::unavailable_reason() {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox", kXdotool, "/usr/bin/yad", "/usr/bin/unshare"})
        if (::access(program, X_OK) != 0)
            return std::string(program) + " is not installed (scripts/install-deps.sh installs it)";
    // The namespace's bind needs its mount point; a machine without logind (a container) may
    // not have it, and an empty one changes nothing there.
    std::error_code ec;
    fs::create_directories("/run/systemd", ec);
    if (!fs::is_directory("/run/systemd"))
        return std::string("/run/systemd does not exist here and cannot be made");
    // Having the program is not enough, since making a mount namespace also needs the right to do
    // so; running /bin/true in one tries it out.
    if (run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exit_code() != 0)
        return std::string("cannot make a mount namespace here");
    return std::nullopt;
}

OwnerDesktop::OwnerDesktop(uid_t owner, const std::string& account, const std::string& session)
    : session_(session), records_("ct-logind", 0755), scratch_("ct-desktop", 0755) {
    // Returning here leaves the window manager pointer null, which the destructor checks for.
    if (xvfb_.display().empty()) {
        failure_ = "Xvfb did not start";
        return;
    }
    for (const char* folder : {"sessions", "seats", "users"})
        fs::create_directory(records_.path() / folder);
    const std::string uid = std::to_string(owner);
    write_text(records_.path() / "sessions" / session,
               "UID=" + uid + "\nUSER=" + account + "\nACTIVE=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\n"
               "DISPLAY=" + xvfb_.display() + "\nSEAT=seat0\n",
               0644);
    // The seat has to agree with the session record above: same session name, same uid, both
    // active.
    write_text(records_.path() / "seats/seat0",
               "IS_SEAT0=1\nACTIVE=" + session + "\nACTIVE_UID=" + uid + "\nSESSIONS=" + session + "\nUIDS=" + uid +
                   "\n",
               0644);
    // This file is later bound over the system's locale files; the same folder also serves as
    // openbox's HOME.
    write_text(scratch_.path() / "locale", "LANG=C\n", 0644);

    Environment env = base_environment();
    env["DISPLAY"] = xvfb_.display();
    env["HOME"] = scratch_.path().string();
    window_manager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, env);
    // The window manager is up once it answers for the desktops it manages.
    const auto managing = [&] {
        const ProgramResult desktops = xdotool({"get_num_desktops"});
        return desktops.exit_code() == 0 && std::atoi(desktops.out.c_str()) > 0;
    };
    // The wait also ends when openbox exits, so an early death is reported with its error output
    // instead of using up the 30 seconds. Running is checked again because either condition may
    // have ended the wait.
    if (!eventually([&] { return managing() || !window_manager_->running(); }, 30s) || !window_manager_->running())
        failure_ = "openbox did not start: " + (window_manager_->running() ? std::string() : window_manager_->standard_error());
}

OwnerDesktop::~OwnerDesktop() {
    // This body runs before the members are destroyed, so openbox is asked to stop while its
    // display is still up.
    if (window_manager_ && window_manager_->running()) {
        window_manager_->send(SIGTERM);
        (void)window_manager_->wait_for(10s);
    }
}

// The caller appends the helper's own words to this list. In the shell text $0 is the records
// folder and $1 the locale file; shift drops $1, so "$@" is exactly the helper's command. A bind
// that fails exits with 1 before the helper starts, and private propagation keeps the binds out of
// the rest of the system.
std::vector<std::string> OwnerDesktop::namespace_prefix() const {
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" /run/systemd || exit 1; for f in /etc/default/locale /etc/locale.conf; do "
            "if [ -e \"$f\" ]; then mount --bind \"$1\" \"$f\" || exit 1; fi; done; shift; exec \"$@\"",
            records_.path().string(),
            (scratch_.path() / "locale").string()};
}

ProgramResult OwnerDesktop::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    Environment env = base_environment();
    env["DISPLAY"] = xvfb_.display();
    return run_program(argv, env, 30s);
}

std::vector<std::string> OwnerDesktop::windows(const WindowSearch& search) const {
    std::vector<std::string> args{"search", "--onlyvisible"};
    args.insert(args.end(), search.begin(), search.end());
    // The exit status is not looked at: a search that finds nothing simply gives an empty list.
    return output_lines(xdotool(args).out);
}

std::string OwnerDesktop::answer(const WindowSearch& search, const KeySteps& steps, std::chrono::milliseconds limit) const {
    std::ostringstream named;
    for (const std::string& word : search)
        named << word << ' ';
    std::string id;
    if (!eventually(
            [&] {
                const std::vector<std::string> found = windows(search);
                // With several matches the first is taken, and its id is kept for all that
                // follows.
                id = found.empty() ? std::string() : found.front();
                return !id.empty();
            },
            limit))
        return "no window " + named.str() + "appeared";
    // Keys sent without a window id go to the window that has the focus, so the active window is
    // confirmed before a step runs.
    if (xdotool({"windowactivate", "--sync", id}).exit_code() != 0 ||
        !eventually([&] { return output_lines(xdotool({"getactivewindow"}).out) == std::vector<std::string>{id}; }, 10s))
        return "the window " + named.str() + "did not become the active one";
    // GTK may drop keys that come before it has taken the focus the window manager gave it.
    (void)xdotool({"sleep", "0.3"});
    // The first step that fails ends the run. Each step needs at least its command word, because
    // the message reads it.
    for (const auto& step : steps)
        if (const ProgramResult run = xdotool(step); run.exit_code() != 0)
            return "xdotool " + step.front() + " failed in the window " + named.str() + ": " + run.err;
    if (!eventually(
            [&] {
                // The id is looked for, not an empty result, so a following dialog that matches
                // the same search does not count as this one staying.
                const std::vector<std::string> found = windows(search);
                return std::find(found.begin(), found.end(), id) == found.end();
            },
            limit))
        return "the window " + named.str() + "stayed after its keys";
    return "";
}

}  // namespace ct::test
