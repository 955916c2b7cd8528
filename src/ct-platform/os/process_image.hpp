// The running file of a process, hashed within bounds, and a start stamp of the process
// that never changes while it lives. Both serve the binding of approvals to the calling agent.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ct-base/crypto.hpp"
#include "ct-base/result.hpp"

namespace ct::platform::os {

// Files of this size or more are not hashed (1 GiB + 1 byte).
inline constexpr std::uint64_t kImageHashLimit = 0x40000001;

// SHA-256 of an open file, read in 64 KiB pieces: the file must be a regular file under the
// limit before the first read, and its size, inode and change time must be the same after the
// last one, with exactly that many bytes read. Any failure: the code "agent_unavailable".
ct::base::Result<ct::base::crypto::Sha256Digest> hash_bounded_file(int fd);

// The same over <pid>/exe, opened itself: the running file, reached without walking any
// folder a process of the owner controls.
ct::base::Result<ct::base::crypto::Sha256Digest> hash_process_image(const std::filesystem::path& proc_root,
                                                                    std::uint32_t pid);

// The process's start in clock ticks since boot (field 22 of <pid>/stat), with the first 13
// bits of the SHA-256 of the boot id above the 40 bits of ticks, so that stamps of different
// boots differ; the whole fits in 53 bits. Never derived from the wall clock, which moves. Only for comparison.
ct::base::Result<std::uint64_t> process_start_stamp(const std::filesystem::path& proc_root, std::uint32_t pid);

}  // namespace ct::platform::os
