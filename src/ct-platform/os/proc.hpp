// Readers of /proc/<pid>: the Linux stand-in for the process and token queries. Each takes
// the /proc root folder so that tests can feed fake trees.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ct-base/os/small_file.hpp"
#include "ct-base/result.hpp"

namespace ct::platform::os {

inline constexpr std::uint32_t kUnsetId = 4294967295u;  // an unset login uid or session id

struct ProcUids {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    uid_t filesystem = 0;
    bool operator==(const ProcUids&) const = default;
};

using ct::base::os::read_small_file;

std::filesystem::path proc_entry(const std::filesystem::path& proc_root, std::uint32_t pid,
                                 const char* name);

// The four uids of the "Uid:" line of <pid>/status.
ct::base::Result<ProcUids> read_proc_uids(const std::filesystem::path& proc_root, std::uint32_t pid);

// <pid>/loginuid; kUnsetId when no login uid was ever set.
ct::base::Result<std::uint32_t> read_login_uid(const std::filesystem::path& proc_root, std::uint32_t pid);

// <pid>/sessionid as written by the kernel (kUnsetId for none).
ct::base::Result<std::uint32_t> read_session_id(const std::filesystem::path& proc_root, std::uint32_t pid);

// The text of the <pid>/exe link; an error when it cannot be read.
ct::base::Result<std::string> read_exe_link(const std::filesystem::path& proc_root, std::uint32_t pid);

// stat of <pid>/exe, which reaches the running file whatever its name or mount namespace.
// Fails with the errno of stat (EACCES for another user's process when unprivileged).
ct::base::Result<struct stat> stat_exe(const std::filesystem::path& proc_root, std::uint32_t pid);

// The parent pid from <pid>/stat (the field after the state, read after the last ')', since
// the command name in parentheses may hold anything).
ct::base::Result<std::uint32_t> read_parent_pid(const std::filesystem::path& proc_root, std::uint32_t pid);

// The first element of <pid>/cmdline (argv[0] as the process was started).
ct::base::Result<std::string> read_cmdline_first(const std::filesystem::path& proc_root, std::uint32_t pid);

}  // namespace ct::platform::os
