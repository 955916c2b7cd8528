// The scan's work on the owner's files, as the process that runs it sees them: reading a
// candidate, rewriting a file with a backup beside it, deleting backups. These run in the
// file-access child, under the identity of the owner who invoked the scan; `follow_links`
// is false only when that identity is root's own, where a planted link must not be followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-cli/scan_rewrite.hpp"

namespace ct::cli::os {

// The whole text of a regular file that can be opened and read and is UTF-8; nothing
// otherwise. Never waits on a FIFO or device planted at the name.
std::optional<base::SecretString> read_scan_candidate(const std::filesystem::path& path, bool follow_links);

// "{path}.bak-corsanth", else the first "{path}.bak-corsanth-N" (N = 2, 3, …) whose file
// information cannot be read; a dangling link counts as taken.
std::filesystem::path choose_backup_name(const std::filesystem::path& path);

struct RewriteOutcome {
    enum class Kind {
        unreadable,     // the file could not be read again: left alone, nothing to say
        backup_failed,  // no backup could be made: left alone
        write_failed,   // the backup is kept; the file is unchanged
        rewritten,
    };
    Kind kind = Kind::unreadable;
    std::filesystem::path backup;
    std::string error;  // the system's text for write_failed
};

// Reads the file again, copies that text to a new backup (the file's permission bits, never
// more), then replaces the file atomically with the rebuilt text: a new file in the same
// folder with the file's owner, group and mode, flushed, renamed over the file, the folder
// flushed. A link followed to its target is replaced at the target, the link kept.
RewriteOutcome rewrite_scan_file(const std::filesystem::path& path, const std::vector<ScanReplacement>& replacements,
                                 bool follow_links);

// Removes the files; failures are ignored.
void remove_scan_backups(const std::vector<std::filesystem::path>& paths);

}  // namespace ct::cli::os
