// The relay the relay client service uses and the binding pairing or recovery returns, as the
// command line keeps them in relay-client.toml: the relay URL rule, the file's own strict line
// reader, its two writers and the atomic file write they (and `relay install`) use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ct-cli/remote/errors.hpp"
#include "ct-records/relay.hpp"

namespace ct::cli {

struct RelayUrl {
    std::string scheme;     // "https" or "http"
    std::string authority;  // host and optional port, as written
    std::string host;       // inside the brackets for an IPv6 literal
    std::string path;       // after the authority's "/", trailing "/" removed
    std::uint16_t port = 443;
};

// The relay URL rule: printable ASCII without `"#'?@\`, scheme http or https, a host name of
// dot-separated labels or a bracketed IPv6 literal, a port 1 to 65535, http only to a loopback
// IP literal, no ";", "{", "}", "." or ".." in the path.
RemoteOutcome<RelayUrl> check_relay_url(std::string_view text);

struct RelayClientConfig {
    std::string relay_url;
    std::optional<std::string> device_id;
    std::optional<std::string> account_id;
};

// Who may read a written file and its folder. The relay client's configuration is 0640
// root:corsanth-relay in a 0750 root:corsanth-relay folder, 0600 and 0700 root while that
// account does not exist; a process that is not root keeps its own owner.
struct ConfigFileAccess {
    mode_t file_mode = 0600;
    mode_t folder_mode = 0700;
    std::optional<gid_t> group;
};
ConfigFileAccess relay_config_access();

// "local_io_error" when the file cannot be opened (a link is not followed) or read or is not
// UTF-8; "invalid_config" for more than 16,384 bytes or any line outside the three keys' forms;
// the relay URL rule's error for its `relay_url`.
RemoteOutcome<RelayClientConfig> read_relay_client_config(const std::filesystem::path& path);

// Writes the binding's three lines. An existing file that does not read is left as it is.
std::optional<CliError> save_relay_binding(const std::filesystem::path& path, const records::RelayBinding& binding);

// Writes the relay URL, keeping the device and account of an existing file.
std::optional<CliError> set_relay_url(const std::filesystem::path& path, std::string_view url);

// The text through `.corsanth-write-<pid>-<n>` in the same folder (created exclusively, not
// following links), flushed, renamed over the target and the folder flushed; the temporary
// file never stays. A target that is a folder or a link is "unsafe_path".
std::optional<CliError> write_config_file(const std::filesystem::path& path, std::string_view text,
                                          const ConfigFileAccess& access = {});

// The file's text for a configuration: `relay_url = "…"` and the present ids, one a line.
std::string relay_config_text(const RelayClientConfig& config);

}  // namespace ct::cli
