// Importing a secret from a local file with the owner's consent: the path the owner is shown
// is the one that is read, and nothing is read before the owner agreed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-platform/os/files.hpp"

namespace ct::mcp {

inline constexpr std::size_t kImportFileLimit = 65536;

// An existing regular file of at most 64 KiB: its absolute path (links not resolved) and the
// file it named when checked.
struct ImportPath {
    std::string path;
    ct::platform::os::FileIdentity identity;
};

// "~/" from HOME (else the password database), made absolute without resolving links, then
// checked following links: "File not found: …", "Not a regular file: …", "File too large
// (over 64KB): …".
ct::base::Result<ImportPath> resolve_import_path(const std::string& path);

// Reads exactly the checked file at `resolved` (no link followed, no FIFO waited on): "File not
// found: <shown>" when another file stands there now; invalid UTF-8 read as U+FFFD.
ct::base::Result<ct::base::SecretString> read_import_file(const std::string& resolved, const ImportPath& checked);

// A file read with the owner's consent: its text, its absolute path as the owner saw it, and
// the file that was read (the path with every link resolved, and its identity when read).
struct ImportedFile {
    ct::base::SecretString text;
    std::string path;
    std::string resolved;
    ct::platform::os::FileIdentity identity;
};

// The file's text after the owner confirmed reading it into `target_label`. A `note` is shown
// after the label when not empty.
boost::asio::awaitable<ct::base::Result<ImportedFile>> import_secret_file(
    const std::string& path, const std::string& target_label, const ConfirmationDialog& dialog = graphical_confirmation(),
    const std::string& note = {});

}  // namespace ct::mcp
