/*
 * Decides whether an installed path can be changed by anyone but root, and reads data files only
 * after such a test. The single-path check looks at link state, owner and mode bits; the chain
 * check applies it to the path and then to each ancestor cut from the path text, stopping at the
 * first refusal. Owners are turned into SIDs so that they can be compared with the list of trusted
 * principals.
 */
#include "ct-platform/trust.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "ct-i18n/language.hpp"
#include "ct-platform/os/file_security.hpp"
#include "ct-platform/os/files.hpp"

namespace ct::platform {
namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Status;

namespace {

// The owner of a file as a SID: uid 0 is the owner the Windows rule calls Administrators,
// SYSTEM or TrustedInstaller; any other uid is a plain user.
SidBytes owner_sid(uid_t uid) {
    // Uid 0 maps to LocalSystem alone, which is enough because list_trusted_principal_sids looks
    // for that SID too.
    return uid == 0 ? *create_well_known_sid(WellKnownSid::local_system) : sid_for_uid(uid);
}

// kFileWriteMask ends in 0x56, which leaves 6 here, so true; kFolderWriteMask ends in 0x50, which
// leaves 0, so false.
bool mask_forbids_adding_entries(std::uint32_t mask) { return (mask & 0x6u) != 0; }

// The path text without its last component; nothing for "/".
std::optional<std::string> parent_by_text(std::string text) {
    // "/opt/app/" becomes "/opt/app" here and "/opt" below. The result is shorter than the input,
    // so the loop in check_path_chain ends at "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const std::size_t slash = text.rfind('/');
    if (text == "/" || slash == std::string::npos)
        return std::nullopt;
    if (slash == 0)
        return std::string("/");
    text.resize(slash);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

Status check_file_acl_trusted(const fs::path& path, std::uint32_t write_mask) {
    const std::string p = path.string();
    const auto sec = os::read_file_security(path);
    if (!sec)
        return Error::denied(i18n::pick_text("文件不存在", "file does not exist"));
    if (sec->is_link)
        return Error::denied(p + " is a reparse point");
    if (!check_sid_trusted(list_trusted_principal_sids(), owner_sid(sec->owner)))
        return Error::denied(i18n::pick_text(p + " 不属于管理员组",
                                             p + " is not owned by Administrators/SYSTEM/TrustedInstaller"));
    const bool others_write = (sec->mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky = (sec->mode & S_ISVTX) != 0;
    // A folder of mode 1777 passes with the folder mask but not with the file mask; 0777 fails
    // with both, and a plain file fails even with the sticky bit.
    if (others_write && (mask_forbids_adding_entries(write_mask) || !sticky || !sec->is_directory))
        return Error::denied(i18n::pick_text(p + " 可被普通用户写入", p + " is writable by an unprivileged principal"));
    return {};
}

Status check_state_file_acl(const fs::path& path) { return check_file_acl_trusted(path, kFileWriteMask); }

Status check_path_chain(const fs::path& path) {
    std::string current = path.string();
    if (!path.empty() && !path.is_absolute()) {
        std::error_code ec;
        current = fs::absolute(path, ec).string();
        if (ec)
            return check_file_acl_trusted(fs::path(), kFileWriteMask);
    }
    CT_TRY(check_file_acl_trusted(current, kFileWriteMask));
    while (auto parent = parent_by_text(current)) {
        current = std::move(*parent);
        // Ancestors are checked for links as well, so a linked folder in the middle of the path
        // fails the chain.
        CT_TRY(check_file_acl_trusted(current, kFolderWriteMask));
    }
    return {};
}

bool check_path_chain_trusted(const fs::path& path) { return check_path_chain(path).ok(); }

std::optional<std::string> read_trusted_data_file(const fs::path& path, const PathTrustCheck& trusted) {
    constexpr std::size_t kDataFileLimit = 64u << 20;
    // The trust check comes first, so a refused file is never opened here.
    if (!trusted(path))
        return std::nullopt;
    auto text = os::read_regular_file(path, kDataFileLimit);
    if (!text.ok())
        return std::nullopt;
    return std::move(*text);
}

std::vector<SidBytes> list_trusted_principal_sids() {
    std::vector<SidBytes> list;
    if (auto sid = create_well_known_sid(WellKnownSid::builtin_administrators))
        list.push_back(std::move(*sid));
    if (auto sid = create_well_known_sid(WellKnownSid::local_system))
        list.push_back(std::move(*sid));
    if (auto sid = convert_string_to_sid(kTrustedInstallerSidText))
        list.push_back(std::move(*sid));
    return list;
}

bool check_sid_trusted(const std::vector<SidBytes>& trusted, std::span<const std::uint8_t> sid) {
    for (const SidBytes& entry : trusted) {
        // An invalid entry is skipped and cannot match; an empty list trusts nobody.
        if (!is_valid_sid(entry))
            continue;
        if (sids_equal(entry, sid))
            return true;
    }
    return false;
}

bool compare_file_paths(const fs::path& a, const fs::path& b) {
    if (a.empty() || b.empty())
        return false;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    // Inode numbers are unique only within one device, so both must agree. Two hard links to one
    // file compare equal.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace ct::platform
