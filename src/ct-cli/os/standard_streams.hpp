// The process's standard streams: standard input, output and error stand in for the
// console handles, and "is a console" means the descriptor is a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::cli::os {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

bool is_terminal(int fd) noexcept;

// Writes the whole text, retrying after interruptions; the system's text when the stream
// refuses it (closed, full disk).
base::Status write_all(int fd, std::string_view text);

// Everything up to the end of the stream, in wiped storage; the system's text when a read
// fails.
base::Result<base::SecretString> read_to_end(int fd);

// One line read byte by byte (nothing after its line feed is taken from the stream), without
// its line ending (LF, or CR LF). Nothing when the stream ends before any byte or a read fails.
std::optional<std::string> read_one_line(int fd);

}  // namespace ct::cli::os
