// The official MCP client library (installed by scripts/install-mcp-sdk.sh under
// tests/e2e/mcp-sdk), a test peer only, never part of the programs: where node is, whether
// the library can run here, and a copy of it with the tests' client scripts in a folder
// that the owner can read and enter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace ct::test {

// tests/e2e/mcp-sdk in the source tree.
std::filesystem::path mcp_sdk_dir();

// The absolute path of `node` on the test's PATH, or none.
std::optional<std::filesystem::path> find_node();

// Why the client library cannot run here, or nothing. Under CI (which installs it) a reason is
// also a failure of the calling test.
std::optional<std::string> mcp_sdk_unavailable_reason(const std::optional<std::filesystem::path>& node);

// Copies package.json, the installed library and the named client scripts of mcp_sdk_dir()
// into `to` (the owner must read them and enter the folder, which the checkout may not allow).
void copy_mcp_sdk(const std::filesystem::path& to, const std::vector<std::string>& scripts);

// Runs `script` of a copy made by copy_mcp_sdk in `work` as the account `owner` (its login uid
// set, no supplementary groups, HOME its home folder, in `work`) against the staged `ct_mcp`
// with CORSANTH_ROOT=`root`; `args` follow the program's path.
ProgramResult run_mcp_client_as(uid_t owner, const std::filesystem::path& node, const std::filesystem::path& work,
                                const std::string& script, const std::filesystem::path& root,
                                const std::filesystem::path& ct_mcp, const std::vector<std::string>& args,
                                const Environment& env, std::chrono::milliseconds limit);

// Each line of a client's output read as JSON.
std::vector<nlohmann::json> json_lines(const std::string& out);

}  // namespace ct::test
