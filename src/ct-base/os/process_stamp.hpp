// A stamp of a process's start that never changes while it lives and differs between two
// processes that held the same pid, for telling whether a recorded process still runs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "ct-base/result.hpp"

namespace ct::base::os {

// The process's start in clock ticks since boot (field 22 of <pid>/stat), with the first 13
// bits of the SHA-256 of the boot id above the 40 bits of ticks, so that stamps of different
// boots differ and every stamp stays below 2^53. Never derived from the wall clock, which moves. Only for comparison. An
// error with ENOENT when no such process exists.
Result<std::uint64_t> process_start_stamp(const std::filesystem::path& proc_root, std::uint32_t pid);

}  // namespace ct::base::os
