// The check an elevated program runs before it trusts its own installation.
#pragma once

#include <filesystem>
#include <vector>

#include "ct-base/result.hpp"

namespace ct::platform {

// Elevated = effective uid 0.
bool process_is_elevated() noexcept;

// The path of the running executable for comparisons: "/proc/self/exe", which reaches the
// running file itself; empty when the link cannot be read or its file was deleted.
std::filesystem::path running_image_path();

// In order: the process is elevated; `running` names the same file as `expected`; the
// expected file and every folder above it, and each further path, pass the chain rule.
// Changes nothing. The error's message is the one to show.
ct::base::Status require_elevated_install(const std::filesystem::path& running,
                                          const std::filesystem::path& expected,
                                          const std::vector<std::filesystem::path>& further = {});

}  // namespace ct::platform
