// An owner at the console of a desktop of their own, for whole-program tests of the real
// dialogs: an Xvfb display with a window manager (openbox), logind's records of the owner's
// active x11 session on it, bound over /run/systemd in the helper's mount namespace, and
// xdotool to find the dialogs' windows and answer them with the keyboard as the owner would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/staged_root.hpp"
#include "support/xvfb_server.hpp"

namespace ct::test {

// One way to find a window: xdotool search options, for example {"--name", "^Corsanth$"}
// or {"--class", "^Yad$"}.
using WindowSearch = std::vector<std::string>;
// xdotool commands with their arguments, run one after the other in the found window.
using KeySteps = std::vector<std::vector<std::string>>;

class OwnerDesktop {
  public:
    // Why the desktop cannot be made here (a program missing, no mount namespace), or nothing.
    static std::optional<std::string> unavailable_reason();

    // The owner `owner` (account `account`) in session `session` on a fresh display.
    OwnerDesktop(uid_t owner, const std::string& account, const std::string& session);
    ~OwnerDesktop();
    OwnerDesktop(const OwnerDesktop&) = delete;
    OwnerDesktop& operator=(const OwnerDesktop&) = delete;

    // Why it could not be set up, or nothing.
    std::optional<std::string> failure() const { return failure_; }

    // The words that start a helper in a mount namespace where these records are logind's and
    // where the system's locale files (where they exist) set only the non-UTF-8 "C", so that
    // what this machine sets cannot hide a dialog that needs a UTF-8 locale.
    std::vector<std::string> namespace_prefix() const;

    const std::string& display() const { return xvfb_.display(); }
    const std::string& session() const { return session_; }

    // Waits, up to `limit`, for a visible window that `search` finds, makes it the active one
    // and runs `steps` there; then waits, up to `limit` again, until that window is gone. The
    // empty text on success, else what went wrong.
    std::string answer(const WindowSearch& search, const KeySteps& steps,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) const;

    // The ids of the visible windows that `search` finds now.
    std::vector<std::string> windows(const WindowSearch& search) const;

  private:
    ProgramResult xdotool(const std::vector<std::string>& args) const;

    std::string session_;
    XvfbServer xvfb_;
    TempDir records_;
    TempDir scratch_;
    std::unique_ptr<ChildProcess> window_manager_;
    std::optional<std::string> failure_;
};

}  // namespace ct::test
