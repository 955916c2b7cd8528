// TPM presence from sysfs: the stand-in for the TPM base services' device information.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ct::helper::os {

struct TpmPresence {
    std::string availability;             // "detected", "not_detected" or "unknown"
    std::optional<std::string> version;   // "2.0" or "1.2" when detected and known
    std::string implementation;           // "none" when not detected, else "unknown"
};

// <sysfs>/class/tpm/tpm0 present: detected, with the version from its tpm_version_major
// (2 → "2.0", 1 → "1.2", anything else or unreadable → none); absent: not detected; any
// other failure to look: unknown.
TpmPresence detect_tpm(const std::filesystem::path& sysfs_root = "/sys");

}  // namespace ct::helper::os
