/*
 * Opens an https URL and fills the clipboard by running desktop programs as children watched
 * through a pidfd. Opening a URL first asks the portal over D-Bus, on a separate thread because
 * that call blocks, and starts a launcher only when no method reply came. spawn_program starts
 * launchers and clipboard programs alike, and a LauncherProcess then owns the pid until it is
 * reaped. Once its status_ is set the pid must not be signalled again, since the system may have
 * given it to another process. Waiting for an exit goes through the pidfd, which leaves the
 * executor free meanwhile.
 */
#include "ct-mcp/os/desktop_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ct-async/detached_call.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-net/url.hpp"

#ifdef CT_TEST_HOOKS
#include "ct-base/os/files.hpp"
#include "ct-base/paths.hpp"
#include "ct-platform/trust.hpp"
#endif

extern char** environ;

namespace ct::mcp::os {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::UniqueFd;
using namespace asio::experimental::awaitable_operators;

namespace {

using ct::async::use_tuple;
// A portal that does not answer within this is taken as absent.
constexpr std::uint64_t kPortalCallMicros = 10'000'000;

// SIGKILL to a child not yet reaped (so the pid still names it), then its wait status.
int kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // A signal handler can interrupt waitpid before the child is gone; stopping there would leave
    // a zombie, so the call is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The program started with `argv` (argv[0] is its path), this process's environment, standard
// input from `input` (or /dev/null) and the other standard streams on /dev/null; with the
// signal mask cleared and SIGPIPE back to its default. The pid and a pidfd of it.
ct::base::Result<std::pair<pid_t, UniqueFd>> spawn_program(const std::vector<std::string>& argv, int input) {
    // These point into the strings of `argv`, which must stay unchanged until posix_spawn returns.
    // `argv` must not be empty, as its first element is the program path.
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // The child carries out the actions in the order they are added: `input` has to be copied to 0
    // before everything from 3 up is closed, or the copy would find it gone. Standard error copies
    // 1 and so comes after it.
    if (input >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A signal mask and ignored signals survive an exec: without these attributes the program
    // would start with whatever this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself instead of setting errno.
    if (failed != 0)
        return os_error(failed);
    // The child has not been reaped here yet, so the pid still names it even when it has already
    // ended.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        // Saved first, because kill and waitpid may overwrite errno.
        const int err = errno;
        kill_and_reap(pid);
        return os_error(err);
    }
    return std::make_pair(pid, std::move(pidfd));
}

ct::base::Result<std::unique_ptr<LauncherProcess>> start_launcher(const std::vector<std::string>& argv) {
    auto started = spawn_program(argv, -1);
    if (!started)
        return started.error();
    return std::make_unique<LauncherProcess>(started->first, std::move(started->second));
}

// Until the pidfd reports the end of its process (cancellable); false when cancelled or broken.
asio::awaitable<bool> process_ended(int pidfd) {
    // The stream_descriptor closes what it is given, so it gets a duplicate; the caller's pidfd
    // stays open for further waits.
    const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0)
        co_return false;
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, watched);
    auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    co_return !ec;
}

// True when the whole time has passed, false when the wait was cancelled, as happens when the
// other side of a `||` finishes first.
asio::awaitable<bool> timer_ended(std::chrono::milliseconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    auto [ec] = co_await timer.async_wait(use_tuple);
    co_return !ec;
}

// OpenURI("", url, {}) of the desktop portal on the bus at `address`; true for a method reply.
bool portal_open_uri(const std::string& address, const std::string& url) {
    sd_bus* bus = nullptr;
    if (::sd_bus_new(&bus) < 0)
        return false;
    bool opened = false;
    // Each step runs only if the one before it succeeded. Marking the connection as a bus client
    // makes the start send the Hello that a message bus expects before other calls.
    if (::sd_bus_set_address(bus, address.c_str()) >= 0 && ::sd_bus_set_bus_client(bus, 1) >= 0 &&
        ::sd_bus_start(bus) >= 0) {
        sd_bus_message* call = nullptr;
        // The signature stands for two strings and a dictionary of options; the 0 is the
        // dictionary's entry count, so no entries follow it.
        if (::sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop",
                                             "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
                                             "OpenURI") >= 0 &&
            ::sd_bus_message_append(call, "ssa{sv}", "", url.c_str(), 0) >= 0) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            // Blocks the calling thread for up to 10 seconds (10'000'000 microseconds). An error
            // reply and a timeout both leave `opened` false.
            opened = ::sd_bus_call(bus, call, kPortalCallMicros, &error, &reply) >= 0;
            ::sd_bus_message_unref(reply);
            ::sd_bus_error_free(&error);
        }
        ::sd_bus_message_unref(call);
    }
    ::sd_bus_flush_close_unref(bus);
    return opened;
}

// An unset variable and an empty one give the same result, and the callers treat both as absent.
std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

DesktopPrograms default_desktop_programs() {
    DesktopPrograms programs;
#ifdef CT_TEST_HOOKS
    const auto staged = ct::base::paths::install_dir() / "test-browser";
    if (ct::base::os::path_exists(staged) && ct::platform::check_path_chain_trusted(staged))
        programs.test_browser = staged;
#endif
    return programs;
}

LauncherProcess::~LauncherProcess() {
    // A reaped pid may already belong to another process. A pid of 0 or below would make kill
    // address a whole group of processes.
    if (status_ || pid_ <= 0)
        return;
    kill_and_reap(pid_);
}

std::optional<int> LauncherProcess::reap_if_exited() {
    if (status_)
        return status_;
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    // With WNOHANG, 0 means that the child still runs; status_ stays empty so that a later call
    // asks again.
    if (reaped == 0)
        return std::nullopt;
    // Reaped now, or (ECHILD) by nobody else but us before: either way it is gone.
    status_ = reaped == pid_ ? status : -1;
    return status_;
}

asio::awaitable<ct::base::Status> LauncherProcess::wait() {
    bool watching = true;
    // Tries to reap before each watch, so a program that has already ended needs none, and again
    // after a successful one, since the pidfd tells that the process ended but not how. A
    // cancelled or broken watch leaves the loop with status_ still empty.
    while (watching && !reap_if_exited()) {
        auto ended = process_ended(pidfd_.get());
        watching = co_await std::move(ended);
    }
    ct::base::Status outcome = ct::base::ok_status();
    // Death by a signal fails like a nonzero exit. So does the -1 stored when the status could not
    // be had, because WIFEXITED is false for it.
    if (!status_)
        outcome = Error::other("cancelled");
    else if (!WIFEXITED(*status_) || WEXITSTATUS(*status_) != 0)
        outcome = Error::invalid(std::string(kLauncherFailed));
    co_return outcome;
}

asio::awaitable<void> LauncherProcess::stop(std::chrono::milliseconds grace) {
    if (reap_if_exited())
        co_return;
    ::kill(pid_, SIGTERM);
    // The side that finishes first cancels the other, so a program that obeys SIGTERM at once does
    // not cost the whole grace time. Which side it was does not matter: the reap below decides.
    auto ended_or_late = process_ended(pidfd_.get()) || timer_ended(grace);
    co_await std::move(ended_or_late);
    if (reap_if_exited())
        co_return;
    status_ = kill_and_reap(pid_);
}

asio::awaitable<ct::base::Result<std::unique_ptr<LauncherProcess>>> open_browser(std::string url,
                                                                                 DesktopPrograms programs) {
    const auto parsed = ct::net::parse_url(url);
    if (!parsed || parsed->scheme != "https")
        co_return Error::invalid(std::string(kLauncherFailed));
    if (programs.test_browser)
        co_return start_launcher({programs.test_browser->string(), url});
    // A bus_address set to an empty text stays empty and skips the portal; the environment is read
    // only when none was set.
    const std::string bus = programs.bus_address ? *programs.bus_address : environment_value("DBUS_SESSION_BUS_ADDRESS");
    if (!bus.empty()) {
        // The closure owns its copies and shares the flag, so the thread can finish and write its
        // answer even if this coroutine's frame is gone by then.
        auto opened = std::make_shared<bool>(false);
        const std::function<void()> call = [opened, bus, url] { *opened = portal_open_uri(bus, url); };
        auto answered = ct::async::run_on_own_thread(call);
        co_await std::move(answered);
        if (*opened)
            co_return std::unique_ptr<LauncherProcess>();
    }
    co_return start_launcher({programs.systemd_run.string(), "--user", "--scope", "--collect", "--quiet",
                              programs.xdg_open.string(), url});
}

std::optional<std::vector<std::string>> clipboard_command(const DesktopPrograms& programs) {
    // Wayland wins when both variables are set, as is usual in a Wayland session that also runs
    // XWayland.
    if (!environment_value("WAYLAND_DISPLAY").empty())
        return std::vector<std::string>{programs.wl_copy.string()};
    if (!environment_value("DISPLAY").empty())
        return std::vector<std::string>{programs.xclip.string(), "-selection", "clipboard"};
    return std::nullopt;
}

asio::awaitable<void> feed_program(std::vector<std::string> command, std::string text) {
    // A socket rather than a pipe: a program gone before reading all cannot raise SIGPIPE here.
    const auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket input(executor);
    asio::local::stream_protocol::socket child_input(executor);
    boost::system::error_code ec;
    asio::local::connect_pair(input, child_input, ec);
    if (ec)
        co_return;
    auto started = spawn_program(command, child_input.native_handle());
    // The child has its own copy now. If this one stayed open, a child that exits early would not
    // close the connection, and a long write could wait forever.
    child_input.close(ec);
    if (!started)
        co_return;
    // From here on the child is killed and reaped if this coroutine is abandoned.
    LauncherProcess child(started->first, std::move(started->second));
    auto writing = asio::async_write(input, asio::buffer(text), use_tuple);
    auto [write_error, written] = co_await std::move(writing);
    (void)write_error;
    (void)written;
    // Gives the program the end of its input; a clipboard program reads up to there, so waiting
    // for its exit without this could hang.
    input.shutdown(asio::socket_base::shutdown_send, ec);
    input.close(ec);
    auto reaped = child.wait();
    (void)co_await std::move(reaped);
}

void copy_to_clipboard(const asio::any_io_executor& executor, std::string text, const DesktopPrograms& programs) {
    auto command = clipboard_command(programs);
    if (!command)
        return;
    // The task takes the command and text by value, so nothing of the caller's has to outlive this
    // call.
    asio::co_spawn(executor, feed_program(std::move(*command), std::move(text)), asio::detached);
}

}  // namespace ct::mcp::os
