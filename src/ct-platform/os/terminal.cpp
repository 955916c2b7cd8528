/*
 * Asks questions on a terminal whose mode is changed for one prompt at a time. Each reader builds
 * a TerminalMode, which takes the process-wide lock, saves the attributes, installs the signal
 * handlers and switches the mode; its destructor restores the mode, then the handlers, then frees
 * the lock. The handler shares the g_ variables with the prompt: it restores the terminal itself
 * and sets g_interrupted. The read, write and poll loops test that flag after EINTR, to give up on
 * a caught signal and retry after others.
 */
#include "ct-platform/os/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "ct-platform/hidden_line_editor.hpp"

namespace ct::platform::os {
using ct::base::SecretString;
using ct::base::UniqueFd;

namespace {

// The state the signal handler restores. Written only while no handler is installed.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
constexpr std::size_t kSignalCount = std::size(kSignals);
int g_tty = -1;
struct termios g_saved {};
// This array and g_installed run parallel to kSignals: the same index means the same signal.
struct sigaction g_previous[kSignalCount] {};
volatile sig_atomic_t g_installed[kSignalCount] = {};
// Cleared at the start of a prompt, not at its end, since the loops still look at it after the
// handler has run.
volatile sig_atomic_t g_interrupted = 0;

// Puts the terminal back, then lets the signal take the course it had before the prompt.
extern "C" void restore_terminal_on_signal(int signo) {
    // The calls below may change errno under the code that was interrupted.
    const int saved_errno = errno;
    ::tcsetattr(g_tty, TCSANOW, &g_saved);
    g_interrupted = 1;
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signo) {
            ::sigaction(signo, &g_previous[i], nullptr);
            // Tells remove_handlers that this signal already has its earlier action back.
            g_installed[i] = 0;
        }
    ::raise(signo);  // delivered once this handler returns
    errno = saved_errno;
}

// One prompt at a time per process: the saved state above is process-wide.
std::mutex& prompt_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Changes the terminal's mode for one prompt and puts it back on every path.
class TerminalMode {
  public:
    // The lock is taken before the terminal is read, so a second prompt cannot save the changed
    // mode of the first as the one to restore. When a step fails, active() stays false and the
    // caller must not prompt.
    TerminalMode(int tty, const std::function<void(struct termios&)>& change) : lock_(prompt_mutex()) {
        struct termios saved {};
        if (::tcgetattr(tty, &saved) != 0)
            return;
        g_tty = tty;
        g_saved = saved;
        g_interrupted = 0;
        // Comes after g_tty and g_saved are set, because a signal may run the handler at once, and
        // before the mode changes, so that no changed mode is left without a handler.
        install_handlers();
        struct termios mode = saved;
        change(mode);
        if (::tcsetattr(tty, TCSANOW, &mode) != 0) {
            remove_handlers();
            return;
        }
        // Type-ahead never answers a prompt; neither do bytes pushed in before it was shown.
        ::tcflush(tty, TCIFLUSH);
        active_ = true;
    }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;
    ~TerminalMode() {
        // A constructor that failed has left no handlers behind and no mode to restore.
        if (!active_)
            return;
        ::tcsetattr(g_tty, TCSANOW, &g_saved);
        remove_handlers();
    }

    bool active() const noexcept { return active_; }
    static bool interrupted() noexcept { return g_interrupted != 0; }

  private:
    static void install_handlers() {
        struct sigaction action {};
        action.sa_handler = restore_terminal_on_signal;
        sigemptyset(&action.sa_mask);
        // The four signals block each other while the handler runs, so it is not entered a second
        // time halfway through.
        for (const int signo : kSignals)
            sigaddset(&action.sa_mask, signo);
        action.sa_flags = 0;  // no SA_RESTART: a pending read must return
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            struct sigaction previous {};
            // A signal the program ignores stays ignored.
            if (::sigaction(kSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
                continue;
            // Stored before the handler goes in, since the handler reads it.
            g_previous[i] = previous;
            g_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0 ? 1 : 0;
        }
    }
    static void remove_handlers() {
        for (std::size_t i = 0; i < kSignalCount; ++i)
            if (g_installed[i]) {
                ::sigaction(kSignals[i], &g_previous[i], nullptr);
                g_installed[i] = 0;
            }
    }

    // A member, so it is released after the destructor's body: the next prompt starts with the
    // terminal already restored.
    std::lock_guard<std::mutex> lock_;
    bool active_ = false;
};

bool write_all_to_terminal(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR && !TerminalMode::interrupted())
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The answer arrives with its line feed, which the trimming removes as a blank: " Yes\n" becomes
// "yes".
bool is_yes(std::string_view answer) {
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front())))
        answer.remove_prefix(1);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.remove_suffix(1);
    std::string lower(answer);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "y" || lower == "yes";
}

}  // namespace

UniqueFd open_controlling_terminal() { return UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)); }

std::optional<SecretString> read_hidden_entry(int tty, std::string_view prompt) {
    TerminalMode mode(tty, [](struct termios& t) {
        // Without ICANON, bytes arrive as they are typed; without ISIG, Ctrl-C arrives as a byte
        // for the editor instead of raising SIGINT.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        // A read waits, with no time limit, until at least one byte is there.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    });
    if (!mode.active() || !write_all_to_terminal(tty, prompt))
        return std::nullopt;
    HiddenLineEditor editor;
    std::array<unsigned char, 256> chunk{};
    for (;;) {
        const ssize_t n = ::read(tty, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR && !TerminalMode::interrupted())
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const auto step = editor.feed(chunk[static_cast<std::size_t>(i)]);
            if (step == HiddenLineEditor::Step::more)
                continue;
            // Wiped before the return; bytes that followed the finishing key in the same chunk go
            // with it.
            ct::base::secure_wipe(chunk.data(), chunk.size());
            write_all_to_terminal(tty, "\n");  // the Enter that was not echoed
            if (step == HiddenLineEditor::Step::failed)
                return std::nullopt;
            return editor.take();
        }
        ct::base::secure_wipe(chunk.data(), chunk.size());
    }
    ct::base::secure_wipe(chunk.data(), chunk.size());
    return std::nullopt;
}

bool read_confirmation(int tty, std::string_view prompt, std::chrono::milliseconds limit) {
    TerminalMode mode(tty, [](struct termios& t) { t.c_lflag |= ICANON | ECHO; });
    if (!mode.active() || !write_all_to_terminal(tty, prompt))
        return false;
    constexpr std::size_t kLongestAnswer = 64;
    std::string answer;
    // The steady clock keeps the limit right when the wall clock is set during the prompt.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Nobody answered: a half-typed line must not reach the next reader.
            ::tcflush(tty, TCIFLUSH);
            write_all_to_terminal(tty, "\n");
            return false;
        }
        struct pollfd p {tty, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR && !TerminalMode::interrupted())
            continue;
        if (ready < 0)
            return false;
        // The time ran out in poll; the top of the loop sees the passed deadline and cleans up.
        if (ready == 0)
            continue;
        char buf[128];
        const ssize_t n = ::read(tty, buf, sizeof buf);
        if (n < 0 && errno == EINTR && !TerminalMode::interrupted())
            continue;
        if (n <= 0)
            return false;  // end of input (Ctrl-D) or an error
        answer.append(buf, static_cast<std::size_t>(n));
        if (answer.size() > kLongestAnswer)
            return false;
        // Ctrl-D after some text hands over a piece without a line feed, so the loop goes on until
        // the line is finished.
        if (answer.back() == '\n')
            return is_yes(answer);
    }
}

}  // namespace ct::platform::os
