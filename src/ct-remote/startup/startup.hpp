// The startup/ folder owns remote start-up and the runtime's engine: opening or making the remote
// vault, identity, directory and store, and installing the runtime with the engine's roads of
// approval. It calls approvals/, identity/, runtime/, store/, state/ and the root.
//
// Remote start-up: opening (or, the first time, making) the remote vault, identity, directory
// and approvals database, and installing the runtime over them once for the process. Each
// start-up runs whole on the blocking lane under the host's start-up lock, and its async
// caller awaits it. Also the small checks: whether the relay client has been configured on
// this machine, and the reader of a signed 64-bit JSON integer that the pairing requests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-remote/identity/bootstrap.hpp"
#include "ct-remote/state/remote_answer.hpp"
#include "ct-remote/runtime/startup_context.hpp"

namespace ct::remote {

inline constexpr std::string_view kFallbackDeviceLabel = "Corsanth";

// What "remote_bootstrap" asks for: a new remote vault and identity.
struct BootstrapRequest {
    std::string account_id;
    std::string label;
    ct::base::SecretString recovery_password;
    bool software = false;  // a software identity key instead of the TPM's roles
};

// Starts remote approval from the remote vault on disk (`request` none), or makes a new one
// from `request`: "state_unavailable" once the start-up lock is poisoned,
// "remote_already_initialized" when a runtime is installed, then the codes of the approval
// configuration, the bootstrap, "proxy_certificate_unavailable", the installation's and, for
// publishing the vault, "state_unavailable" (the runtime then stays installed). Blocking.
ct::base::Status start_remote_approval_blocking(RemoteHostState& host, const std::optional<BootstrapRequest>& request);

// The first set-up of a machine without a remote vault: a fresh random recovery password
// (wiped once the vault exists), the label from the state folder's parent, registration
// through `registrar`, and the relay URL without its trailing "/" in the "relay_url" setting.
// "remote_already_initialized" when a runtime is installed or anything is at vault.enc.
// Blocking.
ct::base::Result<BootstrapOutcome> set_up_remote_approval_blocking(RemoteHostState& host, DeviceRegistrar& registrar,
                                                                   std::string_view relay_url, bool software);

// The start-up on the blocking lane; one that never ran or ended by an exception is
// "remote_metadata_unavailable".
boost::asio::awaitable<ct::base::Status> start_remote_approval(std::shared_ptr<RemoteHostState> host,
                                                               std::optional<BootstrapRequest> request);
// The first set-up on the blocking lane: its own outcome, or none when it never ran or ended by
// an exception (which leaves the start-up lock poisoned), so that its callers can tell a
// set-up that failed from one that never finished.
boost::asio::awaitable<std::optional<ct::base::Result<BootstrapOutcome>>> set_up_remote_approval(
    std::shared_ptr<RemoteHostState> host, std::shared_ptr<DeviceRegistrar> registrar, std::string relay_url,
    bool software);

// Starts the runtime when the remote vault exists and none is installed; success without doing
// anything when nothing can be seen at vault.enc.
boost::asio::awaitable<ct::base::Status> check_vault_present_for_remote(std::shared_ptr<RemoteHostState> host);

// The new device's label: the state folder's parent's name when it is valid UTF-8 (and not
// empty), else "Corsanth".
std::string device_label_for_state_dir(const std::filesystem::path& state_dir);

// "forbidden" for a refused caller whatever the params; "invalid_params" unless the params are
// an empty object; then {"exists": true} when anything (a folder too) is at `config`,
// {"exists": false} when nothing is (ENOENT, ENOTDIR), "relay_config_unavailable" for any
// other failure of the query.
RemoteAnswer check_relay_config_presence(bool refused, const ct::base::json::Json& params,
                                         const std::filesystem::path& config);

// The value of an integer from −2^63 to 2^63 − 1; none for a float, a larger integer or any
// other JSON value.
std::optional<std::int64_t> json_signed_integer(const ct::base::json::Json& value);

}  // namespace ct::remote
