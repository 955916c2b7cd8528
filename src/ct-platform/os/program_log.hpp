// Lines for this program's log (its standard error, which journald files under the unit when
// the program is a service, and which the helper forwards for the agent it starts). Every
// text is passed through the display sanitiser first: what a dialog program or a child
// prints is not ours to trust.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "ct-base/unique_fd.hpp"

namespace ct::platform::os {

// Writes `line` and a line feed to standard error in one write(2), so that lines of several
// threads never interleave.
void write_log_line(std::string_view line);

// The first non-empty line of `text`, control characters escaped, at most `limit` bytes
// (cut at a character boundary, "…" added).
std::string first_log_line(std::string_view text, std::size_t limit = 300);

// Forwards the warnings and errors a child program writes to `from` (lines it marks with a
// priority prefix "<0>" to "<4>") into this program's log, each behind `prefix`, until the
// child and everything that shares the descriptor have closed it; on the thread it returns
// (the helper detaches it). Other lines are read and dropped: the child's chatter must not
// fill a log that someone reads, nor block this program's own writes to it. Lines are
// bounded and, past `kForwardedLineLimit`, dropped with one note.
inline constexpr std::size_t kForwardedLineLimit = 10'000;
[[nodiscard]] std::thread forward_child_log(ct::base::UniqueFd from, std::string prefix);

// Says that a dialog program could not show its window: which program, how it ended, and the
// first line it wrote to standard error.
void log_dialog_failure(std::string_view program, std::string_view how, std::string_view first_error_line);

}  // namespace ct::platform::os
