// Opening the owner's browser and filling the owner's clipboard from the worker. Only https
// URLs are opened: first through the desktop portal on the session bus, else through
// `systemd-run --user --scope` of xdg-open, so that the browser never becomes a child in the
// helper's cgroup. Program paths are fixed, never looked up through PATH; tests pass their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::mcp::os {

// What a launcher that ended unsuccessfully (or a URL that is not https) fails with.
inline constexpr std::string_view kLauncherFailed = "browser launcher failed";
// How long a launcher still running when its login ends has after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kLauncherGrace{1000};

struct DesktopPrograms {
    std::filesystem::path systemd_run = "/usr/bin/systemd-run";
    std::filesystem::path xdg_open = "/usr/bin/xdg-open";
    std::filesystem::path wl_copy = "/usr/bin/wl-copy";
    std::filesystem::path xclip = "/usr/bin/xclip";
    // The session bus; nothing: DBUS_SESSION_BUS_ADDRESS of this process, an empty text: none.
    std::optional<std::string> bus_address;
    // When set, run with the URL as its one argument instead of the portal and systemd-run.
    std::optional<std::filesystem::path> test_browser;
};

// The fixed programs; in builds with test hooks also the staged root's test-browser when it
// passes the installed-file rule.
DesktopPrograms default_desktop_programs();

// A launcher program started for one URL. Destroyed while it still runs, it is killed and
// reaped at once.
class LauncherProcess {
  public:
    LauncherProcess(pid_t pid, ct::base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Until it exits (cancellable): success for status 0, else kLauncherFailed. Reaps it.
    boost::asio::awaitable<ct::base::Status> wait();
    // Reaps it when it has exited; else SIGTERM, up to `grace` for it to go, SIGKILL, reap.
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = kLauncherGrace);

  private:
    // The exit status once reaped now or before; nothing while it runs.
    std::optional<int> reap_if_exited();

    pid_t pid_;
    ct::base::UniqueFd pidfd_;
    std::optional<int> status_;
};

// Starts opening `url`: no process when the portal answered the call (it counts as started),
// else the running launcher. Fails with kLauncherFailed for a URL that is not https, or with
// the system's text when the launcher cannot be started.
boost::asio::awaitable<ct::base::Result<std::unique_ptr<LauncherProcess>>> open_browser(std::string url,
                                                                                        DesktopPrograms programs);

// The clipboard program and its arguments for this process's display: wl-copy when
// WAYLAND_DISPLAY is set, else `xclip -selection clipboard` when DISPLAY is set, else none.
std::optional<std::vector<std::string>> clipboard_command(const DesktopPrograms& programs);

// Runs `command` with `text` on its standard input and completes once it has been reaped;
// every failure is dropped.
boost::asio::awaitable<void> feed_program(std::vector<std::string> command, std::string text);

// Puts `text` on the clipboard from a background task on `executor`, not awaited.
void copy_to_clipboard(const boost::asio::any_io_executor& executor, std::string text,
                       const DesktopPrograms& programs = default_desktop_programs());

}  // namespace ct::mcp::os
