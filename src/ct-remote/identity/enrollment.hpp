// How the remote bootstrap gets this device's relay account: it never talks to the relay
// itself but calls a registrar once, when it needs the account. Enrollment registers the device
// as the first of a new account, or joins an existing account with a pairing URI's token;
// recovery takes an account over with the identity key kept in the remote vault.
//
// Both block the calling thread while their relay calls run on the captured runtime: the
// bootstrap calls them from a blocking thread, never from one of that runtime's.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/device.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/identity/bootstrap.hpp"
#include "ct-remote/identity/keys.hpp"
#include "ct-remote/identity/recovery.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/runtime/startup_context.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::remote {

// The body of a "v1/pair/complete" join: the token as unpadded base64url and the joining
// device's record. The token's plain text is wiped once the value holds it.
ct::base::Result<ct::base::json::Json> pair_complete_body(const ct::base::SecretBuffer& token,
                                                          const ct::records::DeviceRecord& device);

// The relay's last answer to a join, kept for the bootstrap to read after the enrollment.
class PairingReplySlot {
  public:
    // Replaces what the slot holds; "state_unavailable" (and the slot unchanged) once poisoned.
    ct::base::Status store(ct::records::PairCompleteResponse reply);
    // The kept answer (none before a join); "state_unavailable" once poisoned.
    ct::base::Result<std::optional<ct::records::PairCompleteResponse>> current();
    // The kept answer, leaving the slot empty; "state_unavailable" once poisoned.
    ct::base::Result<std::optional<ct::records::PairCompleteResponse>> take();

    PoisoningLock lock;

  private:
    std::optional<ct::records::PairCompleteResponse> reply_;
};

class RelayEnrollment final : public DeviceRegistrar {
  public:
    // No token: the device registers a new account. A token (the 16 bytes of a pairing URI):
    // the device joins the account of the pairing it names.
    RelayEnrollment(boost::asio::any_io_executor runtime, RelayLink link,
                    std::optional<ct::base::SecretBuffer> pairing_token);

    // Without a token, the device's registration without `push_token` to `v1/devices` and the
    // answer as it came. With one, {token, joiner: device} to `v1/pair/complete`: an answer
    // without `account_id` is "invalid_remote_response" and not kept; else it is kept whole in
    // the slot and the enrollment is that account with the device's own id, whatever the answer
    // says of the initiator. Relay codes pass unchanged; "runtime_unavailable" when the runtime
    // dropped the calls.
    ct::base::Result<ct::records::RegisterDeviceResponse> relay_enrollment(const ct::records::DeviceRecord& device);

    PairingReplySlot& pairing_reply() noexcept { return reply_; }
    // The pairing token for the step after the join, once: none without one or when it was
    // taken before.
    std::optional<ct::base::SecretBuffer> take_pairing_token() noexcept { return std::exchange(token_, std::nullopt); }

    ct::base::Result<ct::records::RegisterDeviceResponse> register_device(const ct::records::DeviceRecord& record,
                                                                          const ct::platform::DeviceKey& identity,
                                                                          const ct::vault::Vault& vault) override;
    ct::base::Result<ct::records::RegisterDeviceResponse> register_new_identity(
        const ct::records::DeviceRecord& record, const ct::platform::DeviceKey& identity,
        const ct::vault::Vault& vault) override;

  private:
    boost::asio::any_io_executor runtime_;
    RelayLink link_;
    std::optional<ct::base::SecretBuffer> token_;
    PairingReplySlot reply_;
};

class StoredIdentityRecovery final : public DeviceRegistrar {
  public:
    StoredIdentityRecovery(RecoveryRequest request, std::shared_ptr<const DeviceKeyProvider> keys);

    // The identity key rebuilt from the `identity` member of the vault's "remote_identity"
    // ("remote_metadata_unavailable" when it cannot be read, "remote_identity_missing" when it
    // holds nothing, both before any relay job; the provider's code), then
    // prepare_account_recovery for `device` with that key.
    ct::base::Result<RecoveredAccount> recover_with_stored_identity(const ct::records::DeviceRecord& device,
                                                                    const ct::vault::Vault& vault);

    // Refused ("forbidden"): a recovery binds an identity to the account it takes over and
    // never enrolls a device of its own.
    ct::base::Result<ct::records::RegisterDeviceResponse> register_device(const ct::records::DeviceRecord& record,
                                                                          const ct::platform::DeviceKey& identity,
                                                                          const ct::vault::Vault& vault) override;
    // The recovery as the registration of the identity the set-up just made: the account, the
    // device id and the new recovery code.
    ct::base::Result<ct::records::RegisterDeviceResponse> register_new_identity(
        const ct::records::DeviceRecord& record, const ct::platform::DeviceKey& identity,
        const ct::vault::Vault& vault) override;

  private:
    RecoveryRequest request_;
    std::shared_ptr<const DeviceKeyProvider> keys_;
};

}  // namespace ct::remote
