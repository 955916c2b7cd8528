// `relay install`: the systemd unit and nginx site that deploy a relay server, written into a
// staging folder that mirrors the server's file system. Nothing touches a server.
#pragma once

#include <filesystem>
#include <string_view>

#include "ct-cli/remote/errors.hpp"
#include "ct-cli/remote/results.hpp"

namespace ct::cli {

// The staging folder when none is given: beside the relay client's configuration.
std::filesystem::path default_relay_install_root(const std::filesystem::path& relay_config);

// Every check (the public URL, the server's data folder apart from the relay client's, the data
// folder as UTF-8) runs before a file is written; a unit written before a failed site write stays.
RemoteOutcome<Installed> write_relay_install(const std::filesystem::path& root, std::string_view listen,
                                             std::string_view data, std::string_view public_url);

}  // namespace ct::cli
