// Taking an existing relay account over with its recovery code, after this computer lost its
// binding (a reinstall, a new vault). The request rotates the account's recovery code to one
// this helper draws; that new code is kept in the remote vault before anything is sent, so an
// answer lost on the way never leaves the owner without a code that works: the next attempt
// sends the same code again. Once the relay holds this device in the account, its identity,
// directory and device row move there and a new runtime is built over them.
//
// Recovery codes and nonces are secrets: they live in wiping buffers and never reach an error
// text, a log line or an audit entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/device.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {

inline constexpr std::size_t kRecoveryCodeBytes = 32;
inline constexpr std::size_t kRecoveryNonceBytes = 32;
inline constexpr std::string_view kInvalidRecovery = "invalid_recovery";
inline constexpr std::string_view kRecoveryInProgress = "recovery_in_progress";
inline constexpr std::string_view kIdentityAccountMismatch = "identity_account_mismatch";

// An owner's recovery request once checked, with the runtime its relay exchange runs on.
struct RecoveryRequest {
    RelayLink link;
    std::string account_id;
    ct::base::SecretString recovery_code;  // the account's current code, as the owner gave it
    boost::asio::any_io_executor runtime;
};

// A recovery that went through: the account, this device's id and the account's recovery
// code from now on.
struct RecoveredAccount {
    std::string account_id;
    std::string device_id;
    ct::base::SecretString recovery_code;
};

// The request checked in order: `account_id` 1 to 256 bytes of UTF-8 without a control
// character, `recovery_code` unpadded base64url of exactly 32 bytes ("invalid_recovery" for
// either), `relay_url` through validate_relay_url (its code). The exchange will run on
// `runtime`; its jobs go to `queue`, which must outlive the request.
ct::base::Result<RecoveryRequest> parse_recovery_request(const ct::records::AccountRecoverIntent& intent,
                                                         boost::asio::any_io_executor runtime,
                                                         RelayControlQueue& queue);
// The same on the process's queue.
ct::base::Result<RecoveryRequest> parse_recovery_request(const ct::records::AccountRecoverIntent& intent,
                                                         boost::asio::any_io_executor runtime);

// The `v1/recovery` body for `device`: a fresh 32-byte nonce and a fresh 32-byte new recovery
// code, and the identity key's signature over the canonical proof that names the code by its
// hash. The key must be the record's identity key ("wrong_sender"; its own codes pass).
ct::base::Result<ct::records::RecoverAccountRequest> build_recover_account_request(
    std::string_view account_id, const ct::base::SecretString& recovery_code, const ct::records::DeviceRecord& device,
    std::shared_ptr<const ct::platform::DeviceKey> identity);

// Builds the request and runs its exchange to the end. A recovery already recorded in the
// vault must be this one (account, relay URL, device; "recovery_in_progress" otherwise) and
// then its new code is sent again under the fresh nonce; without one, the new code is recorded
// before anything is sent, refused when another attempt recorded first. Vault failures and a
// malformed recorded code are "remote_metadata_unavailable". The record stays in every case.
// Blocking, vault work included: call it on a blocking thread, never on one of the request's
// runtime (the exchange runs there). "runtime_unavailable" when that runtime dropped it.
ct::base::Result<RecoveredAccount> prepare_account_recovery(const RecoveryRequest& request,
                                                            const ct::records::DeviceRecord& device,
                                                            std::shared_ptr<const ct::platform::DeviceKey> identity,
                                                            const ct::vault::Vault& vault);

// The relay side: done at once when an authentication finds this device in the account
// already; else `body` to `v1/recovery`, a second authentication that must find the device
// in the account ("identity_account_mismatch"), and an answer that must be `ok` and name the
// account, this device and `new_code` ("invalid_remote_response"). Relay codes pass unchanged.
boost::asio::awaitable<ct::base::Result<RecoveredAccount>> exchange_account_recovery(
    RecoveryRequest request, ct::records::DeviceRecord device, std::shared_ptr<const ct::platform::DeviceKey> identity,
    ct::base::SecretString new_code, ct::base::json::Json body);

// The answer to `v1/recovery` as the exchange takes it: `ok`, naming `account_id`, `device_id`
// and `new_code`; else "invalid_remote_response".
ct::base::Status check_recovery_answer(const ct::records::RecoverAccountResponse& answer, std::string_view account_id,
                                       std::string_view device_id, const ct::base::SecretString& new_code);

// The recovery and the runtime to use from it on.
struct AccountRecoveryOutcome {
    RecoveredAccount recovered;
    std::shared_ptr<RemoteRuntime> runtime;
};

// The recovery job of a running helper: prepare_account_recovery with the runtime's own record
// and identity key, then, unless `already_bound` (the identity is in the account and its
// recovery recorded), rebind_recovered_account. The runtime is the new one, or `runtime` itself
// when already bound. Blocking, as prepare_account_recovery.
ct::base::Result<AccountRecoveryOutcome> run_account_recovery(const std::filesystem::path& state_dir,
                                                              const RecoveryRequest& request,
                                                              std::shared_ptr<RemoteRuntime> runtime,
                                                              std::shared_ptr<const ct::vault::Vault> vault,
                                                              bool already_bound);

// Moves this device, which require_unpaired_device marked on `runtime`, to `account_id`: the
// identity and directory in the vault (the pending rebinding recorded first), this device's
// row in `state_dir`'s approvals database through a connection of its own, the pending record
// cleared; then a runtime over that store and the old runtime's clock, production side effects
// and keys, checked as every opened store is. The old runtime goes on until the caller swaps
// the new one in. "pairing_requires_unpaired_device" without the mark, "state_unavailable",
// "remote_metadata_unavailable", "device_directory_mismatch", "invalid_json", or the codes of
// the rebinding, the store's opening, the device's loading and the store's checks. A stop
// part way is finished by the next start-up. Blocking.
ct::base::Result<std::shared_ptr<RemoteRuntime>> rebind_recovered_account(RemoteRuntime& runtime,
                                                                          std::shared_ptr<const ct::vault::Vault> vault,
                                                                          const std::filesystem::path& state_dir,
                                                                          std::string_view account_id);

}  // namespace ct::remote
