#include "ct-helper/os/tpm_sysfs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace ct::helper::os {

TpmPresence detect_tpm(const std::filesystem::path& sysfs_root) {
    const std::filesystem::path device = sysfs_root / "class/tpm/tpm0";
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {"not_detected", std::nullopt, "none"};
        return {"unknown", std::nullopt, "unknown"};
    }
    TpmPresence presence{"detected", std::nullopt, "unknown"};
    std::ifstream major(device / "tpm_version_major");
    std::string text;
    if (major && std::getline(major, text)) {
        if (text == "2")
            presence.version = "2.0";
        else if (text == "1")
            presence.version = "1.2";
    }
    return presence;
}

}  // namespace ct::helper::os
