#include "ct-cli/remote/prompt.hpp"

#include <algorithm>
#include <chrono>

#include "ct-cli/remote/ipc.hpp"

namespace ct::cli {

namespace {

// Far beyond any confirmation window, and small enough that the milliseconds stay in range.
constexpr std::int64_t kLongestWaitSeconds = std::int64_t{1} << 32;

}  // namespace

RemoteOutcome<std::optional<std::string>> prompt_line_with_timeout(Console& console, std::string_view prompt,
                                                                   std::int64_t seconds) {
    if (!console.stdin_is_console())
        return user_cancelled_error();
    // Standard error is written unbuffered, so the prompt is out once the write returns.
    if (auto written = console.write_err(prompt); !written.ok())
        return io_error_to_cli_error(written.error());
    const auto limit = std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, kLongestWaitSeconds));
    return console.read_line_within(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

bool is_yes_answer(std::string_view line) { return line == "y" || line == "Y"; }

}  // namespace ct::cli
