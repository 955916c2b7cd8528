// The owner's private run folder ($HOME/.corsanth/run) and the files written into it: folders
// created owner-only and refused (never repaired) when they are links, belong to someone else
// or grant group or other access; files created new, mode 0600, every step relative to the
// held folder descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/files.hpp"

namespace ct::platform::os {

inline constexpr std::string_view kPrivateDirCheckFailed = "private directory owner/DACL/reparse check failed";

struct PrivateRunDir {
    std::filesystem::path path;  // <home>/.corsanth/run
    ct::base::UniqueFd corsanth;
    ct::base::UniqueFd run;
};

// Creates the two folders when missing (0700) and opens both without following links; each
// must be a folder of the effective user with no group or other bits.
ct::base::Result<PrivateRunDir> open_private_run_dir(const std::filesystem::path& home);

// Creates `name` (1 to 240 bytes of [A-Za-z0-9._-], a digit first; "invalid private filename"
// otherwise) new in the held run folder, mode 0600, and writes the whole content; a partly
// written file is removed again.
ct::base::Result<FileIdentity> create_private_file(const PrivateRunDir& dir, const std::string& name,
                                                   std::string_view content);

// What the sweep learns of a writer: gone (or its id reused), alive, or unknown (skipped).
enum class WriterState { gone, alive, unknown };
using WriterProbe = std::function<WriterState(std::uint32_t pid, std::uint64_t start)>;

// Removes the files "<pid>.<start>-….key" or "….sh" whose writer is gone, when the entry is a
// regular file of the effective user with no group or other bits. Never follows links; the
// first failure ends the sweep.
ct::base::Status sweep_stale_run_files(const PrivateRunDir& dir, const WriterProbe& probe);

}  // namespace ct::platform::os
