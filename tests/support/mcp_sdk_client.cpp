/*
 * Prepares and runs Node.js client scripts against an MCP server program under another user's
 * account. A test finds node, asks whether the client can run, copies the package, scripts and
 * modules into a work directory, and starts a script there. The script's output can then be split
 * into JSON values, one per line.
 */
#include "support/mcp_sdk_client.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace fs = std::filesystem;

fs::path mcp_sdk_dir() { return fs::path(source_dir()) / "tests/e2e/mcp-sdk"; }

std::optional<fs::path> find_node() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry, as in "/bin::/usr/bin", is passed over, not read as the current
        // directory.
        if (dir.empty())
            continue;
        const fs::path candidate = fs::path(dir) / "node";
        if (::access(candidate.c_str(), X_OK) == 0)
            return fs::absolute(candidate);
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> why_mcp_sdk_cannot_run(const std::optional<fs::path>& node) {
    if (!node)
        return "node is not on PATH (scripts/install-deps.sh installs it)";
    const ProgramResult version = run_program({node->string(), "-p", "process.versions.node.split('.')[0]"});
    // Node prints its major version alone, so "22" and a newline gives 22; output that does not
    // start with a number gives 0 and is refused.
    if (version.exit_code() != 0 || std::atoi(version.out.c_str()) < 18)
        return "Node.js 18 or newer is needed, found " + version.out;
    if (!fs::is_directory(mcp_sdk_dir() / "node_modules"))
        return "tests/e2e/mcp-sdk/node_modules is missing: run scripts/install-deps.sh";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> mcp_sdk_unavailable_reason(const std::optional<fs::path>& node) {
    auto reason = why_mcp_sdk_cannot_run(node);
    // CI installs Node.js and the client library: there a missing one fails the test that asked
    // (which then skips its body), so a broken install cannot pass as a row of skips.
    if (reason && std::getenv("CI") != nullptr)
        ADD_FAILURE() << *reason;
    return reason;
}

void copy_mcp_sdk(const fs::path& to, const std::vector<std::string>& scripts) {
    fs::copy_file(mcp_sdk_dir() / "package.json", to / "package.json");
    for (const std::string& script : scripts)
        fs::copy_file(mcp_sdk_dir() / script, to / script);
    // Without copy_symlinks, links in the tree are followed and arrive as the files they point to.
    fs::copy(mcp_sdk_dir() / "node_modules", to / "node_modules", fs::copy_options::recursive);
}

ProgramResult run_mcp_client_as(uid_t owner, const fs::path& node, const fs::path& work, const std::string& script,
                                const fs::path& root, const fs::path& ct_mcp, const std::vector<std::string>& args,
                                const Environment& env, std::chrono::milliseconds limit) {
    const passwd* account = ::getpwuid(owner);
    // The order matters: setpriv changes the user and group and clears the extra groups before env
    // runs, so `owner` itself must be able to enter `work` and run node. The group id is the same
    // number as the uid. HOME falls back to "/" when the uid has no account entry.
    std::vector<std::string> argv = {build_bin_dir() + "/ct-test-loginuid", std::to_string(owner), "--",
                                     "/usr/bin/setpriv", "--reuid=" + std::to_string(owner),
                                     "--regid=" + std::to_string(owner), "--clear-groups", "/usr/bin/env",
                                     "--chdir=" + work.string(),
                                     "HOME=" + std::string(account != nullptr ? account->pw_dir : "/"),
                                     "CORSANTH_ROOT=" + root.string(), node.string(), (work / script).string(),
                                     ct_mcp.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env, limit);
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    // A final newline adds no value, but a blank line or other text that is not JSON makes parse
    // throw.
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

}  // namespace ct::test
