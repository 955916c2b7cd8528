#include "ct-relay-client/events.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace ct::relay_client {

namespace {

// A standard error whose reader has gone must not end the process with SIGPIPE: the
// signal is held back for this thread while the line is written, and one it raised is
// taken before the mask is restored.
void write_without_sigpipe(const std::string& line) noexcept {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0)
        return;
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void StderrEventReporter::report(std::uint32_t id, std::string_view text) noexcept {
    try {
        std::string line = "<6>";
        line.append(std::to_string(id));
        line.push_back(' ');
        line.append(text);
        line.push_back('\n');
        const int saved_errno = errno;
        write_without_sigpipe(line);
        errno = saved_errno;
    } catch (...) {
        // Building the line ran out of memory: the event is dropped, as a refused write is.
    }
}

void report_event(EventReporter* reporter, std::uint32_t id, std::string_view text) noexcept {
    if (reporter != nullptr)
        reporter->report(id, text);
}

std::string connection_failure_text(const IoError& error) {
    std::string text = error.text.starts_with("helper_") ? error.text : std::string("native_connection_failed");
    text.append(";kind=");
    text.append(io_error_kind_name(error.kind));
    text.append(";os=");
    if (error.os_code)
        text.append("Some(" + std::to_string(*error.os_code) + ")");
    else
        text.append("None");
    return text;
}

void report_connection_failure(EventReporter& reporter, const IoError& error) noexcept {
    try {
        reporter.report(kEventConnectionFailed, connection_failure_text(error));
    } catch (...) {
        // Out of memory while building the text: the event is dropped.
    }
}

}  // namespace ct::relay_client
