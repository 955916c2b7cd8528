/*
 * Composes paths by joining fixed parts onto a few base folders, each of which goes through
 * under_root to the cached root. The functions only build names and never touch the file system,
 * so a returned path need not exist. The root is the only shared state: it is loaded on first use
 * under a mutex and then kept.
 */
#include "ct-base/paths.hpp"

#include <cstdlib>
#include <mutex>

namespace ct::base::paths {
namespace fs = std::filesystem;

namespace {

std::mutex g_root_mutex;
fs::path g_root;
bool g_loaded = false;

fs::path read_root() {
    const char* env = std::getenv("CORSANTH_ROOT");
    if (!env || !*env)
        return fs::path("/");
    // The value is taken as it stands, so a relative root gives paths relative to the working
    // directory.
    return fs::path(env);
}

// `relative` must not begin with '/': joining an absolute path discards the left side, so "/run/x"
// would stay "/run/x" under any root.
fs::path under_root(std::string_view relative) { return root() / fs::path(relative); }

}  // namespace

const fs::path& root() {
    std::lock_guard lock(g_root_mutex);
    if (!g_loaded) {
        g_root = read_root();
        g_loaded = true;
    }
    // The reference is used after the lock is released; that works because g_root stays unchanged
    // once loaded, except through reload_root_for_tests.
    return g_root;
}

#if CT_TEST_HOOKS
void reload_root_for_tests() {
    std::lock_guard lock(g_root_mutex);
    g_root = read_root();
    g_loaded = true;
}
#endif

fs::path install_dir() { return under_root("opt/corsanth"); }
fs::path bin_dir() { return install_dir() / "bin"; }
fs::path program(std::string_view name) { return bin_dir() / fs::path(name); }
fs::path helper_program() { return program("ct-helper"); }
fs::path cli_program() { return program("ct-cli"); }
fs::path mcp_program() { return program("ct-mcp"); }
fs::path hook_program() { return program("ct-hook"); }
fs::path agent_program() { return program("ct-agent"); }
fs::path relay_client_program() { return program("ct-relay-client"); }
fs::path unsigned_agent_marker() { return install_dir() / "allow-unsigned-agent"; }
fs::path signing_roots() { return install_dir() / "share" / "signing-roots.pem"; }
fs::path templates_dir() { return install_dir() / "templates"; }
fs::path template_catalog() { return templates_dir() / "catalog.json"; }

fs::path data_dir() { return under_root("var/lib/corsanth"); }
fs::path owner_sid_file() { return data_dir() / "owner.sid"; }
fs::path remote_dir() { return data_dir() / "remote"; }
fs::path helper_config() { return data_dir() / "helper.toml"; }
fs::path hello_parts_dir() { return data_dir() / "hello"; }
fs::path platform_keys_dir() { return data_dir() / "platform-keys"; }
fs::path remote_vault_marker() { return remote_dir() / "vault.enc"; }
fs::path relay_client_dir() { return under_root("var/lib/corsanth-relay"); }
fs::path relay_client_config() { return relay_client_dir() / "relay-client.toml"; }
fs::path relay_queue_dir() { return relay_client_dir() / "queue"; }

fs::path run_dir() { return under_root("run/corsanth"); }
fs::path helper_socket() { return run_dir() / "corsanth-helper"; }
fs::path agent_socket() { return run_dir() / "corsanth-agent"; }
fs::path mcp_socket() { return run_dir() / "corsanth-mcp"; }
fs::path relay_socket() { return run_dir() / "corsanth-relay"; }

// For example, \\.\pipe\corsanth-mcp becomes <run>/corsanth-mcp, the same path as mcp_socket().
// When the result is false, `socket` is left as it was.
bool pipe_name_to_socket(std::string_view pipe_name, fs::path& socket) {
    constexpr std::string_view prefix = "\\\\.\\pipe\\";
    if (pipe_name.substr(0, prefix.size()) != prefix)
        return false;
    const std::string_view name = pipe_name.substr(prefix.size());
    if (name.empty() || name == "." || name == "..")
        return false;
    // With separators and the dot names refused, the name stays a single component directly inside
    // run_dir().
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0')
            return false;
    socket = run_dir() / fs::path(name);
    return true;
}

}  // namespace ct::base::paths
