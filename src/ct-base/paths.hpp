// Where the installed programs, the data folder and the sockets live. Every system path
// comes from here; CORSANTH_ROOT moves all of them under another root (tests, dev runs).
// A moved root still has to pass the root-ownership trust rule, so honouring it is safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ct::base::paths {

// The root prefix: CORSANTH_ROOT when set and non-empty, else "/" (read once per process).
const std::filesystem::path& root();

#if CT_TEST_HOOKS
// Re-reads CORSANTH_ROOT; for tests that change the variable.
void reload_root_for_tests();
#endif

std::filesystem::path install_dir();       // <root>/opt/corsanth
std::filesystem::path bin_dir();           // <root>/opt/corsanth/bin
std::filesystem::path program(std::string_view name);  // <root>/opt/corsanth/bin/<name>
std::filesystem::path helper_program();    // .../bin/ct-helper
std::filesystem::path cli_program();       // .../bin/ct-cli
std::filesystem::path mcp_program();       // .../bin/ct-mcp
std::filesystem::path hook_program();      // .../bin/ct-hook
std::filesystem::path agent_program();     // .../bin/ct-agent
std::filesystem::path relay_client_program();  // .../bin/ct-relay-client
std::filesystem::path unsigned_agent_marker();  // <root>/opt/corsanth/allow-unsigned-agent
std::filesystem::path signing_roots();     // <root>/opt/corsanth/share/signing-roots.pem
std::filesystem::path templates_dir();     // <root>/opt/corsanth/templates
std::filesystem::path template_catalog();  // <root>/opt/corsanth/templates/catalog.json

std::filesystem::path data_dir();          // <root>/var/lib/corsanth
std::filesystem::path owner_sid_file();    // <root>/var/lib/corsanth/owner.sid
std::filesystem::path remote_dir();        // <root>/var/lib/corsanth/remote
std::filesystem::path helper_config();     // <root>/var/lib/corsanth/helper.toml
std::filesystem::path hello_parts_dir();   // <root>/var/lib/corsanth/hello
std::filesystem::path platform_keys_dir();  // <root>/var/lib/corsanth/platform-keys (TPM-wrapped device keys)
std::filesystem::path remote_vault_marker();  // <root>/var/lib/corsanth/remote/vault.enc
std::filesystem::path relay_client_dir();  // <root>/var/lib/corsanth-relay
std::filesystem::path relay_client_config();  // <root>/var/lib/corsanth-relay/relay-client.toml
std::filesystem::path relay_queue_dir();   // <root>/var/lib/corsanth-relay/queue

std::filesystem::path run_dir();           // <root>/run/corsanth
std::filesystem::path helper_socket();     // <run>/corsanth-helper
std::filesystem::path agent_socket();      // <run>/corsanth-agent
std::filesystem::path mcp_socket();        // <run>/corsanth-mcp
std::filesystem::path relay_socket();      // <run>/corsanth-relay

// Maps a pipe name of the form \\.\pipe\NAME to its socket <run>/NAME. Refuses other
// prefixes, an empty NAME, and a NAME holding '/', '\\', NUL or equal to "." or "..".
bool pipe_name_to_socket(std::string_view pipe_name, std::filesystem::path& socket);

}  // namespace ct::base::paths
