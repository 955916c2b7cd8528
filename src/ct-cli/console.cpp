/*
 * Connects the commands' console interface to the process's streams, the terminal and the platform
 * dialogs, mostly by plain forwarding. The timed line read is the exception, as it hands a
 * blocking read to a second thread.
 */
#include "ct-cli/console.hpp"

#include <future>
#include <system_error>
#include <thread>

#include "ct-base/display_text.hpp"
#include "ct-cli/os/standard_streams.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-platform/hidden_input.hpp"

namespace ct::cli {

base::Status SystemConsole::write_out(std::string_view text) { return os::write_all(os::kStandardOutput, text); }

base::Status SystemConsole::write_err(std::string_view text) { return os::write_all(os::kStandardError, text); }

bool SystemConsole::stdin_is_console() const { return os::is_terminal(os::kStandardInput); }

bool SystemConsole::stdout_is_console() const { return os::is_terminal(os::kStandardOutput); }

base::Result<base::SecretString> SystemConsole::read_standard_input() {
    return os::read_to_end(os::kStandardInput);
}

std::optional<std::string> SystemConsole::read_line_within(std::chrono::milliseconds limit) {
    // The reader may outlive the wait (a read of a terminal cannot be called off), so it owns
    // its end of the hand-over and is never joined.
    std::promise<std::optional<std::string>> line;
    // The future has to be taken before the promise moves into the thread; afterwards the local
    // promise has no shared state.
    std::future<std::optional<std::string>> answer = line.get_future();
    try {
        std::thread([line = std::move(line)]() mutable { line.set_value(os::read_one_line(os::kStandardInput)); })
            .detach();
    } catch (const std::system_error&) {
        // Starting a thread can fail when resources run out; the caller sees the same empty answer
        // as for a time-out.
        return std::nullopt;
    }
    // A future obtained from a promise does not block when destroyed, so this returns at the limit
    // while the reader still waits.
    if (answer.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

std::optional<base::SecretString> SystemConsole::read_hidden(std::string_view prompt) {
    return platform::read_hidden_line(prompt);
}

std::optional<base::SecretString> SystemConsole::secret_dialog(std::string_view prompt) {
    return platform::prompt_secret_dialog(platform::DialogPolicy::terminal_first, prompt);
}

std::string OutputText::operator()(std::string_view text) const {
    // The choice was fixed at construction from standard output, so text meant for standard error
    // should not pass through here.
    return terminal_ ? base::escape_display_text(text, base::LineFeeds::escape) : std::string(text);
}

std::optional<base::SecretString> ask_secret(Console& console, std::string_view prompt) {
    if (console.stdin_is_console())
        return console.read_hidden(prompt);
    return console.secret_dialog(prompt);
}

}  // namespace ct::cli
