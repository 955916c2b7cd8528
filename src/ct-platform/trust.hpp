// The trust rule for installed files: a file, and every folder above it, can be changed only
// by root. On Linux uid 0 stands for Administrators, LocalSystem and TrustedInstaller alike.
// A file passes when it is not a symbolic link, is owned by uid 0 and has no group or other
// write bit; a folder may have group or other write only together with the sticky bit (others
// may add entries but not delete or rename those of root). The group bits show the POSIX ACL
// mask, which caps every named ACL entry, so the mode bits cover ACLs too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-platform/sid.hpp"

namespace ct::platform {

// Rights that only a trusted principal may hold. The file mask includes adding entries
// (0x2, 0x4); the folder mask leaves that to everyone.
inline constexpr std::uint32_t kFileWriteMask = 0x500D0156;
inline constexpr std::uint32_t kFolderWriteMask = 0x500D0150;

// Success, or the first failing check's message (kind permission_denied).
ct::base::Status check_file_acl_trusted(const std::filesystem::path& path, std::uint32_t write_mask);

// check_file_acl_trusted with the file mask.
ct::base::Status check_state_file_acl(const std::filesystem::path& path);

// The path with the file mask, then every ancestor by path text up to "/" with the folder
// mask; the first failure's message. A relative path is first made absolute.
ct::base::Status check_path_chain(const std::filesystem::path& path);

// check_path_chain without its message.
bool check_path_chain_trusted(const std::filesystem::path& path);

// Whether a path and every folder above it may be trusted as installed data.
using PathTrustCheck = std::function<bool(const std::filesystem::path&)>;

// The whole text of an installed data file (a template catalogue, which decides where secrets
// may be sent): only when `trusted` holds for it and its folders, read without following a
// final link and only as a regular file of at most 64 MiB (a bound that only keeps a broken
// install from exhausting memory). Nothing on any failure.
std::optional<std::string> read_trusted_data_file(const std::filesystem::path& path,
                                                  const PathTrustCheck& trusted = check_path_chain_trusted);

// Administrators, LocalSystem, TrustedInstaller, in this order.
std::vector<SidBytes> list_trusted_principal_sids();

bool check_sid_trusted(const std::vector<SidBytes>& trusted, std::span<const std::uint8_t> sid);

// True when both paths exist (links followed) and name the same file (device and inode).
bool compare_file_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ct::platform
