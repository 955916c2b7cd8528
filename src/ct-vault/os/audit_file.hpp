// The Linux side of the audit log: appending without a lock (O_APPEND, one write per line),
// rotation serialised by flock on the open log, and the readers' opens. The log is opened
// without following a link, so a link planted at its path fails an append instead of
// redirecting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::vault::os {

struct AppendTarget {
    base::UniqueFd fd;
    bool created = false;  // this open made the file (0600)
};

// open(O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600), telling whether the file was new.
base::Result<AppendTarget> open_for_append(const std::filesystem::path& log);

// fdatasync(2).
base::Status flush_data(int fd, const std::filesystem::path& log);

// Renames `log` over `previous` when it is larger than `limit`: under an exclusive flock on
// the open log, and only while `log` still names the file `fd` is open on, so that of two
// appenders that both saw the log pass the limit only one renames it. Failures are ignored.
void rotate_when_larger(int fd, const std::filesystem::path& log, const std::filesystem::path& previous,
                        std::uint64_t limit);

struct Tail {
    std::string bytes;
    bool cut = false;  // the bytes start after the beginning of the file
};

// At most `limit` bytes from the end of the file; nothing on any failure.
std::optional<Tail> read_tail(const std::filesystem::path& log, std::uint64_t limit);

// The file opened for reading; nothing when it does not exist; the system error otherwise.
base::Result<std::optional<base::UniqueFd>> open_if_exists(const std::filesystem::path& path);

// read(2), retried on EINTR: the byte count, 0 at the end, or the system error.
base::Result<std::size_t> read_some(int fd, char* buffer, std::size_t size, const std::filesystem::path& path);

}  // namespace ct::vault::os
