// The helper's lines on standard error and its one way of giving up.
#pragma once

#include <string_view>

namespace ct::helper {

inline constexpr std::string_view kMessagePrefix = "corsanth-helper: ";

// Writes `line` and a line feed to standard error in one write, so that lines of concurrent
// tasks never interleave. Failures are ignored: there is nowhere else to report them.
void write_stderr_line(std::string_view line);

// Writes the prefix, `message` and a line feed as one line, then ends the process with
// status 1 at once: no destructors, no service status report.
[[noreturn]] void fatal_exit(std::string_view message);

}  // namespace ct::helper
