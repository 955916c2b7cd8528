// The private run files that ct-mcp writes for the owner (key files, environment scripts).
// Writing them is allowed only while the session is unlocked (or kept for an approved
// request); every lock takes the permission back and deletes every file this process wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/files.hpp"
#include "ct-platform/os/private_run_dir.hpp"

namespace ct::mcp {

inline constexpr std::string_view kSessionLockedText = "Credential session is locked";
inline constexpr std::string_view kHomeMissingText = "HOME is missing";

// What names the writing process in a file's name: its id and its start stamp, which together
// tell it apart from a later process given the same id.
struct RunFileWriter {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
};
// This process; fails when its start stamp cannot be read.
ct::base::Result<RunFileWriter> current_run_file_writer();

// Deletes the private run files that processes no longer running left behind (in
// $HOME/.corsanth/run); nothing without HOME, every failure ignored.
void cleanup_stale_run_files();

// The label cut to its first 100 characters, each one outside [A-Za-z0-9-] written "_".
std::string sanitize_file_label(std::string_view label);

// Writes `<pid>.<start>-<label>-<16 hex>.<extension>` into the run folder and registers it;
// the full path. Fails with "Credential session is locked" unless allowed, "HOME is missing",
// or the folder's and the file's own errors.
ct::base::Result<std::string> write_private_run_file(std::string_view label, std::string_view extension,
                                                     std::string_view content);
ct::base::Result<std::string> write_private_run_file(const RunFileWriter& writer, std::string_view label,
                                                     std::string_view extension, std::string_view content);

// A key file labelled "<session id>-<type>-<name>-<field or value>", extension "key", holding
// exactly the content, which is wiped afterwards.
ct::base::Result<std::string> write_private_key_file(const std::string& session_id, const std::string& type,
                                                     const std::string& name, const std::optional<std::string>& field,
                                                     ct::base::SecretString content);

// The process-wide permission to write private run files.
void allow_private_run_files();
bool private_run_files_allowed();

// Clears the permission and deletes every registered file (through its held folder, only
// while the name still is the file written), closing the held folders. Cannot fail.
void remove_private_run_files();

// Registers a file this process wrote in the held folder, for deletion by
// remove_private_run_files.
void register_private_run_file(ct::platform::os::PrivateRunDir dir, std::string name,
                               ct::platform::os::FileIdentity identity);

}  // namespace ct::mcp
