/*
 * Gathers the facts that decide whether a process running as root may rely on its installed files.
 * The path of the running image is compared with the expected one before the chain checks, and the
 * first condition that fails ends the sequence with a denial whose text can be shown as it is.
 */
#include "ct-platform/elevation.hpp"

#include <unistd.h>

#include "ct-i18n/language.hpp"
#include "ct-platform/os/proc.hpp"
#include "ct-platform/trust.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Status;

bool process_is_elevated() noexcept { return ::geteuid() == 0; }

fs::path running_image_path() {
    auto link = os::read_exe_link("/proc", static_cast<std::uint32_t>(::getpid()));
    // Linux appends " (deleted)" to the link text once the executable's file has been unlinked,
    // for example after an upgrade replaced it.
    if (!link || link->empty() || link->ends_with(" (deleted)"))
        return {};
    // The link itself is returned, not its text, so a comparison reaches the running file even if
    // another file now has its old path.
    return "/proc/self/exe";
}

Status require_elevated_install(const fs::path& running, const fs::path& expected,
                                const std::vector<fs::path>& further) {
    if (!process_is_elevated())
        return Error::denied(i18n::pick_text("必须以管理员身份运行（或由 Corsanth helper 服务（corsanth-helper）启动）",
                                             "must run elevated (or be started by the Corsanth helper service "
                                             "(corsanth-helper))"));
    if (!compare_file_paths(running, expected))
        return Error::denied(i18n::pick_text("必须从安装目录运行：" + expected.string(),
                                             "must run from the install location: " + expected.string()));
    auto refuse = [](const Error& failed) {
        return Error::denied(i18n::pick_text(failed.message + "，拒绝以管理员身份运行",
                                             failed.message + "; refusing to run elevated"));
    };
    if (auto chain = check_path_chain(expected); !chain)
        return refuse(chain.error());
    for (const fs::path& path : further)
        if (auto chain = check_path_chain(path); !chain)
            return refuse(chain.error());
    return {};
}

}  // namespace ct::platform
