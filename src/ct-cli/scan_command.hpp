// `scan`: looks for literal secrets in the usual configuration files of the current project
// and the owner's profile, reports them, and moves the ones the owner picks into the vault,
// leaving a marker (and a backup) in the file. The file work runs as the invoking owner in a
// child process; this process shows the dialogs, writes the vault and the audit lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-cli/console.hpp"
#include "ct-cli/os/owner_file_child.hpp"
#include "ct-cli/scan_catalogue.hpp"
#include "ct-hook/secret_detector.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

// One finding: where it is (the first line is 1) and what the detector says of it.
struct ScanHit {
    std::filesystem::path file;
    std::uint64_t line = 0;
    hook::DetectionFinding finding;
};

// A confirmation with the given message and confirm label; true only when the owner chose it.
using ScanConfirm = std::function<bool(std::string_view message, std::string_view confirm_label)>;

// What a scan runs against: the two folders, the file access, the owner's dialogs and the
// template catalogue (read anew for each import).
struct ScanSetting {
    std::filesystem::path current_dir;
    std::filesystem::path profile_dir;
    os::ScanFileAccess* files = nullptr;
    ScanConfirm confirm;
    std::function<std::optional<std::vector<ScanTemplate>>()> catalogue;
};

// The eleven candidate paths in their order: the project's dotenv files and Cursor's MCP
// file, then the AI clients' and shells' files of the profile folder.
std::vector<std::filesystem::path> scan_candidate_paths(const std::filesystem::path& current_dir,
                                                        const std::filesystem::path& profile_dir);

// The detector's findings line by line (generic rule off), in file, line and detector order.
// `texts` holds one entry per path; a file without text gives nothing.
std::vector<ScanHit> find_scan_hits(const std::vector<std::filesystem::path>& paths,
                                    const std::vector<std::optional<base::SecretString>>& texts);

// A hit that `set` can store: a rule id and no multi-field hint.
bool is_importable(const ScanHit& hit);

// The first free name for a hit of `type` from `file`: the file's name stem, then "stem-2",
// "stem-3" … skipping names this run used and names the vault holds; a failing vault check
// ends the search. The name is recorded as used at once.
std::string free_credential_name(const vault::Vault& vault, std::string_view type, const std::filesystem::path& file,
                                 std::vector<std::string>& used);

// The words after `scan`: none, or "--report-only"; any other word is the usage error.
base::Status check_scan_words(const std::vector<std::string>& words);

// The command on the given setting. Fails only when the files cannot be reached.
base::Status run_scan(const std::vector<std::string>& words, const vault::Vault& vault,
                      const base::json::JsonBox& client, Console& console, ScanSetting& setting);

// The command as the program runs it: the working folder, the invoking owner's profile
// folder and identity, the command line's dialogs, the installed catalogue.
base::Status scan_config_files(const std::vector<std::string>& words, const vault::Vault& vault,
                               const base::json::JsonBox& client, Console& console);

}  // namespace ct::cli
