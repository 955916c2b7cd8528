// Opening the browser and filling the clipboard with stand-in programs: a fake desktop portal
// on a private session bus, recording scripts in place of systemd-run, the clipboard programs
// and the staged test browser.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ct-mcp/os/desktop_launch.hpp"
#include "session_support.hpp"
#include "support/openssl_cli.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::mcp::os {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A script that writes its arguments, one a line, to `record` and exits with `status`
// ("hang": waits to be stopped).
void write_recorder(const fs::path& script, const fs::path& record, const std::string& status) {
    // The exec lets sleep take over the shell's own pid, so a signal sent to the launcher's pid
    // hits the sleeper itself. Without it the shell could die and leave a sleep child behind for
    // 600 s.
    const std::string end = status == "hang" ? "exec sleep 600" : "exit " + status;
    // The record is overwritten on each run, so it holds the latest call alone, and its existence
    // proves that the program ran. The path stands in single quotes inside the script, so it must
    // not contain one itself.
    ct::test::write_text(script, "#!/bin/sh\necho $$ > '" + record.string() + ".pid'\nprintf '%s\\n' \"$@\" > '" +
                                     record.string() + "'\n" + end + "\n",
                         0755);
}

// Signal 0 delivers nothing and just tests whether the pid exists. A child that has died but was
// not waited for still holds its pid, so ESRCH proves that it was reaped as well as ended.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Opened {
    std::optional<std::string> failure;  // the error text of open_browser or of the launcher's end
    bool portal = false;                 // no process: the portal took the URL
};

// Folds the result of open_browser into three outcomes: an error before there is a process,
// success with an empty handle when the portal took the URL, and a started launcher, whose end is
// awaited here so that a non-zero exit shows up as a failure.
Opened open_and_wait(asio::io_context& io, const std::string& url, const DesktopPrograms& programs) {
    auto opened = ct::test::run_on(io, open_browser(url, programs));
    if (!opened)
        return Opened{opened.error().message, false};
    if (!*opened)
        return Opened{std::nullopt, true};
    const auto ended = ct::test::run_on(io, (*opened)->wait());
    return Opened{ended.ok() ? std::nullopt : std::optional<std::string>(ended.error().message), false};
}

TEST(DesktopLaunch, FallbackRunsXdgOpenInAUserScope) {
    ct::test::TempDir dir("ct-launch");
    asio::io_context io;
    DesktopPrograms programs;
    programs.systemd_run = dir.path() / "systemd-run";
    programs.xdg_open = "/opt/x/xdg-open";
    const fs::path record = dir.path() / "args";

    // The two refused URLs get a script that would exit 0, so their failure text cannot come from
    // it, and runs = false checks that it was not started at all. The exit 3 case gives the same
    // text although the program did run.
    struct Case {
        const char* name;
        std::optional<std::string> bus;  // the bus address given
        std::string url;
        std::string status;
        std::optional<std::string> failure;
        bool runs;
    } cases[] = {
        {"no bus, exit 0", "", "https://idp.test/auth?x=1&y=%20", "0", std::nullopt, true},
        {"a bus nobody listens on", "unix:path=" + (dir.path() / "no-bus").string(), "https://idp.test/a", "0",
         std::nullopt, true},
        {"exit 3", "", "https://idp.test/a", "3", "browser launcher failed", true},
        {"an http URL", "", "http://idp.test/a", "0", "browser launcher failed", false},
        {"not a URL", "", "idp.test/a", "0", "browser launcher failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        write_recorder(programs.systemd_run, record, c.status);
        programs.bus_address = c.bus;
        const Opened opened = open_and_wait(io, c.url, programs);
        EXPECT_EQ(opened.failure, c.failure);
        EXPECT_FALSE(opened.portal);
        EXPECT_EQ(fs::exists(record), c.runs);
        if (c.runs) {
            // The URL must arrive as one unchanged argument after the scope options and the
            // program: in the first case the & is not split by a shell and the %20 is not decoded.
            EXPECT_EQ(ct::test::read_text(record), "--user\n--scope\n--collect\n--quiet\n/opt/x/xdg-open\n" + c.url + "\n");
        }
    }

    // A program that cannot be started fails with the system's text.
    programs.systemd_run = dir.path() / "missing";
    programs.bus_address = "";
    EXPECT_EQ(open_and_wait(io, "https://idp.test/a", programs).failure, "No such file or directory (os error 2)");
}

TEST(DesktopLaunch, LauncherStillRunningIsStoppedAndReaped) {
    ct::test::TempDir dir("ct-launch");
    asio::io_context io;
    DesktopPrograms programs;
    programs.bus_address = "";
    programs.systemd_run = dir.path() / "systemd-run";
    const fs::path record = dir.path() / "args";
    write_recorder(programs.systemd_run, record, "hang");

    // Stopped: SIGTERM ends it within the grace and it is reaped.
    auto opened = ct::test::run_on(io, open_browser("https://idp.test/a", programs));
    // Both tests are needed: an ok result may still hold an empty handle, which means the portal
    // took the URL and leaves no process to ask for a pid.
    ASSERT_TRUE(opened.ok() && *opened);
    const pid_t pid = (*opened)->pid();
    ct::test::run_on(io, (*opened)->stop(10s));
    EXPECT_TRUE(process_gone(pid));

    // Dropped while running (the call abandoned): killed and reaped at once.
    auto dropped = ct::test::run_on(io, open_browser("https://idp.test/a", programs));
    ASSERT_TRUE(dropped.ok() && *dropped);
    const pid_t second = (*dropped)->pid();
    // The pid was copied first because the handle is gone after this. No wait follows, so both the
    // kill and the reaping must be finished when the destruction returns.
    dropped->reset();
    EXPECT_TRUE(process_gone(second));
}

// The desktop portal's OpenURI on a private session bus: it records the URLs and answers with a
// request handle.
class FakePortal {
  public:
    explicit FakePortal(const std::string& address) {
        // The chain stops at the first call that fails, and its order matters. The address must be
        // set before the start, and set_bus_client makes the connection register with the bus
        // daemon, which it needs to own a name. The object is added before the name is requested,
        // so a caller that finds the name also finds the object.
        if (::sd_bus_new(&bus_) < 0 || ::sd_bus_set_address(bus_, address.c_str()) < 0 ||
            ::sd_bus_set_bus_client(bus_, 1) < 0 || ::sd_bus_start(bus_) < 0 ||
            ::sd_bus_add_object(bus_, nullptr, "/org/freedesktop/portal/desktop", &FakePortal::handle, this) < 0 ||
            ::sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) {
            ADD_FAILURE() << "the fake portal could not start";
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // A positive result means that something was processed and more may be queued, so
                // the thread waits only when nothing is left to do. The wait is capped at 50,000
                // microseconds, which lets the loop notice stop_ within about 50 ms.
                if (::sd_bus_process(bus_, nullptr) > 0)
                    continue;
                ::sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakePortal() {
        // The thread has to be joined before the connection is closed, or it could still be
        // processing a bus that is being freed. After a failed start there is no thread, hence the
        // joinable test.
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        ::sd_bus_flush_close_unref(bus_);
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    static int handle(sd_bus_message* message, void* self_pointer, sd_bus_error*) {
        auto* self = static_cast<FakePortal*>(self_pointer);
        // Returning 0 leaves the message to sd-bus's other handlers, while the negative value
        // further down makes it answer with an error.
        if (!::sd_bus_message_is_method_call(message, "org.freedesktop.portal.OpenURI", "OpenURI"))
            return 0;
        const char* parent = nullptr;
        const char* uri = nullptr;
        // Just the two leading strings are read. The pointers belong to the message, so the texts
        // are copied before this handler returns.
        if (::sd_bus_message_read(message, "ss", &parent, &uri) < 0)
            return -EINVAL;
        {
            std::lock_guard lock(self->mutex_);
            self->opened_.push_back(std::string(parent) + "|" + uri);
        }
        return ::sd_bus_reply_method_return(message, "o", "/org/freedesktop/portal/desktop/request/1_1/t");
    }

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

TEST(DesktopLaunch, PortalOpenUriCountsAsStarted) {
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0)
        GTEST_SKIP() << "dbus-run-session is not installed";
    ct::test::TempDir dir("ct-portal");
    const fs::path fifo = dir.path() / "end";
    // Opening a FIFO for reading blocks until a writer opens it, so the session's shell hangs at
    // its redirect and keeps the bus alive meanwhile.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto env = ct::test::base_environment();
    env["PATH"] = "/usr/bin:/bin";
    // The session lives until the test writes to the FIFO; then dbus-run-session ends its bus.
    ct::test::ChildProcess session({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                                    "echo \"$DBUS_SESSION_BUS_ADDRESS\"; read line < '" + fifo.string() + "'"},
                                   env);
    const std::string address = session.read_line();
    ASSERT_FALSE(address.empty());
    {
        // The inner block ends the portal's thread and connection before the session's bus is told
        // to stop.
        FakePortal portal(address);
        asio::io_context io;
        DesktopPrograms programs;
        programs.bus_address = address;
        programs.systemd_run = dir.path() / "systemd-run";
        // This recorder would succeed if it ran, so the missing args file below shows that the
        // portal replaced the fallback and was not merely tried first.
        write_recorder(programs.systemd_run, dir.path() / "args", "0");
        const Opened opened = open_and_wait(io, "https://idp.test/auth?x=1", programs);
        EXPECT_EQ(opened.failure, std::nullopt);
        EXPECT_TRUE(opened.portal);
        EXPECT_EQ(portal.opened(), std::vector<std::string>{"|https://idp.test/auth?x=1"});
        EXPECT_FALSE(fs::exists(dir.path() / "args"));

        // Only https reaches the portal.
        EXPECT_EQ(open_and_wait(io, "http://idp.test/", programs).failure, "browser launcher failed");
        EXPECT_EQ(portal.opened().size(), 1u);
    }
    // This open blocks until the shell has the FIFO open for reading. The newline then completes
    // its read and the shell exits.
    const int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(end, 0);
    ASSERT_EQ(::write(end, "\n", 1), 1);
    ::close(end);
    EXPECT_TRUE(session.wait_for(20s));
}

// Sets or removes an environment variable for the test's length.
class ScopedVariable {
  public:
    // The name is kept as a pointer, so the string must outlive this object, as literals do. The
    // old value is copied because setenv may invalidate what getenv returned, and the optional
    // keeps an unset variable apart from an empty one.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DesktopLaunch, ClipboardProgramByDisplayReadsTheTextOnItsInput) {
    ct::test::TempDir dir("ct-clip");
    DesktopPrograms programs;
    programs.wl_copy = dir.path() / "wl-copy";
    programs.xclip = dir.path() / "xclip";
    // $0 is the path the script was started by, so one script text serves both programs and each
    // writes its .args and .text files beside itself.
    for (const char* name : {"wl-copy", "xclip"})
        ct::test::write_text(dir.path() / name,
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.text\"\n", 0755);

    struct Case {
        const char* wayland;
        const char* display;
        std::optional<std::string> program;  // the one that gets the text
        std::string arguments;
    } cases[] = {
        {"wayland-0", ":1", "wl-copy", ""},
        {"", ":1", "xclip", "-selection\nclipboard\n"},
        {nullptr, ":1", "xclip", "-selection\nclipboard\n"},
        {nullptr, "", std::nullopt, ""},
        {nullptr, nullptr, std::nullopt, ""},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wayland ? c.wayland : "-") + " " + (c.display ? c.display : "-"));
        const ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
        const ScopedVariable display("DISPLAY", c.display);
        for (const char* name : {"wl-copy", "xclip"}) {
            fs::remove(dir.path() / (std::string(name) + ".args"));
            fs::remove(dir.path() / (std::string(name) + ".text"));
        }
        const auto command = clipboard_command(programs);
        ASSERT_EQ(command.has_value(), c.program.has_value());
        if (!command)
            continue;
        ct::test::run_on(io, feed_program(*command, "ABCD-EFGH"));
        const fs::path program = dir.path() / *c.program;
        EXPECT_EQ(ct::test::read_text(program.string() + ".text"), "ABCD-EFGH");
        // printf applies its format once even without arguments, so a program started with none
        // still leaves a single newline in its record.
        EXPECT_EQ(ct::test::read_text(program.string() + ".args"), c.arguments.empty() ? "\n" : c.arguments);
    }

    // The background copy: not awaited, done once the context has run it.
    const ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
    const ScopedVariable display("DISPLAY", ":1");
    fs::remove(dir.path() / "xclip.text");
    copy_to_clipboard(io.get_executor(), "WXYZ-1234", programs);
    // run returns at once on a context that has stopped for lack of work, which the earlier run_on
    // calls may have caused. After the restart it returns once the copy has finished, so the file
    // can be read straight away.
    io.restart();
    io.run();
    EXPECT_EQ(ct::test::read_text(dir.path() / "xclip.text"), "WXYZ-1234");
}

#ifdef CT_TEST_HOOKS
TEST(DesktopLaunch, StagedTestBrowserReplacesPortalAndSystemdRun) {
    if (auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::TempDir dir("ct-launch", 0755);
    const fs::path record = dir.path() / "args";
    ct::test::StagedRoot root;
    const fs::path staged = root.path() / "opt/corsanth/test-browser";
    root.write_file(staged, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n", 0755);
    // The root must be redirected before default_desktop_programs is called, since that call is
    // what looks the staged browser up.
    root.use_as_corsanth_root();

    DesktopPrograms programs = default_desktop_programs();
    ASSERT_EQ(programs.test_browser, staged);
    programs.systemd_run = dir.path() / "systemd-run";
    write_recorder(programs.systemd_run, dir.path() / "fallback", "0");
    asio::io_context io;
    const Opened opened = open_and_wait(io, "https://idp.test/auth?x=1", programs);
    EXPECT_EQ(opened.failure, std::nullopt);
    EXPECT_EQ(ct::test::read_text(record), "https://idp.test/auth?x=1\n");
    EXPECT_FALSE(fs::exists(dir.path() / "fallback"));
    EXPECT_EQ(open_and_wait(io, "http://idp.test/", programs).failure, "browser launcher failed");

    // A test browser that others could have written is not used.
    ::chmod(staged.c_str(), 0777);
    EXPECT_EQ(default_desktop_programs().test_browser, std::nullopt);
}
#endif

}  // namespace
}  // namespace ct::mcp::os
