/*
 * Writes log lines to standard error and turns outside text into bounded, escaped single lines. A
 * reader thread splits a child's output at line feeds, picks the lines with a priority mark and
 * hands them to the same writer that this program's own lines use. That thread owns its
 * descriptor, pending text and line count, so it shares only standard error with the others. The
 * dialog report takes its texts as given; first_log_line yields one already escaped and cut.
 */
#include "ct-platform/os/program_log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "ct-base/display_text.hpp"

namespace ct::platform::os {

namespace {

constexpr std::size_t kForwardedLineBytes = 1000;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_log_text(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    // text[end] is the first byte to be dropped; while it is a continuation byte (10xxxxxx), the
    // cut lies inside a character and moves back. With limit 4 and "abc€" (6 bytes), byte 4
    // continues the sign that starts at byte 3, so end becomes 3 and "abc" stays.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    // The mark comes on top of the limit, as three more bytes.
    return text + "…";
}

}  // namespace

void write_log_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::string_view rest(out);
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Errors other than EINTR give the line up, as a failed log has nowhere to be reported.
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string first_log_line(std::string_view text, std::size_t limit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a line feed, end is npos and substr takes all that remains.
        const std::string_view line = text.substr(0, end);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            return cut_log_text(ct::base::escape_display_text(line, ct::base::LineFeeds::escape), limit);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return {};
}

std::thread forward_child_log(ct::base::UniqueFd from, std::string prefix) {
    return std::thread([fd = std::move(from), prefix = std::move(prefix)]() mutable {
        std::array<char, 4096> chunk{};
        std::string pending;
        std::size_t lines = 0;
        // With the prefix "agent: ", "<3>disk full" becomes "<3>agent: disk full", while
        // "<6>ready" and unmarked lines are dropped and not counted.
        auto emit = [&](std::string_view line) {
            // The child's priority prefix stays in front, where journald reads it.
            if (line.size() < 3 || line[0] != '<' || line[1] < '0' || line[1] > '4' || line[2] != '>')
                return;
            const std::string priority(line.substr(0, 3));
            line.remove_prefix(3);
            if (lines < kForwardedLineLimit)
                write_log_line(priority + prefix +
                               cut_log_text(ct::base::escape_display_text(line, ct::base::LineFeeds::escape),
                                            kForwardedLineBytes));
            else if (lines == kForwardedLineLimit)
                write_log_line(priority + prefix + "(further output dropped)");
            // Counting goes on past the limit, so the equality above holds just once and the note
            // is not repeated.
            ++lines;
        };
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(chunk.data(), static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                emit(std::string_view(pending).substr(0, end));
                pending.erase(0, end + 1);
            }
            // A line that never ends is shown in pieces rather than held without bound.
            if (pending.size() > kForwardedLineBytes) {
                emit(pending);
                pending.clear();
            }
        }
        // The child may end without a final line feed; its last words still count as a line.
        if (!pending.empty())
            emit(pending);
    });
}

void log_dialog_failure(std::string_view program, std::string_view how, std::string_view first_error_line) {
    std::string line = "<4>corsanth: the owner dialog could not be shown: " + std::string(program) + " " +
                       std::string(how);
    if (!first_error_line.empty())
        line += ": " + std::string(first_error_line);
    write_log_line(line);
}

}  // namespace ct::platform::os
