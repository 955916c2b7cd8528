/*
 * Turns the bootstrap's request for an account into a registration answer. RelayEnrollment sends
 * both registrar methods down one path, where the presence of a pairing token decides between
 * registering the device and joining an account; a join also leaves its full reply in a slot for
 * later steps. StoredIdentityRecovery serves only the new-identity method: it rebuilds the stored
 * key, prepares the recovery with it and reshapes the outcome as a registration.
 */
#include "ct-remote/identity/enrollment.hpp"

#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/wait_on_runtime.hpp"
#include "ct-base/base64url.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/pairing.hpp"
#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::PairCompleteResponse;
using ct::records::RegisterDeviceResponse;

namespace {

RegisterDeviceResponse as_registration(RecoveredAccount recovered) {
    RegisterDeviceResponse answer;
    answer.account_id = std::move(recovered.account_id);
    answer.device_id = std::move(recovered.device_id);
    answer.recovery_code = std::move(recovered.recovery_code);
    return answer;
}

}  // namespace

Result<Json> pair_complete_body(const ct::base::SecretBuffer& token, const DeviceRecord& device) {
    ct::records::PairCompleteRequest request;
    // Without padding, the 16 token bytes become 22 characters.
    request.token = ct::base::base64url_encode(std::span<const std::uint8_t>(token.data(), token.size()));
    request.joiner = device;
    auto body = relay_body_value(request);
    // Runs whether or not the body could be built, because the result is passed on unexamined. The
    // returned body still carries the encoded token, so it needs the same care as the token.
    ct::base::secure_wipe(request.token.data(), request.token.size());
    return body;
}

Status PairingReplySlot::store(PairCompleteResponse reply) {
    return lock.hold([&]() -> Status {
        reply_ = std::move(reply);
        return {};
    });
}

Result<std::optional<PairCompleteResponse>> PairingReplySlot::current() {
    // Returns a copy made under the lock, so the slot stays filled for later readers.
    return lock.hold([&]() -> Result<std::optional<PairCompleteResponse>> { return reply_; });
}

Result<std::optional<PairCompleteResponse>> PairingReplySlot::take() {
    // Reading and emptying happen in one hold, so two callers cannot both receive the same reply.
    return lock.hold([&]() -> Result<std::optional<PairCompleteResponse>> { return std::exchange(reply_, std::nullopt); });
}

RelayEnrollment::RelayEnrollment(boost::asio::any_io_executor runtime, RelayLink link,
                                 std::optional<ct::base::SecretBuffer> pairing_token)
    : runtime_(std::move(runtime)), link_(std::move(link)), token_(std::move(pairing_token)) {}

Result<RegisterDeviceResponse> RelayEnrollment::relay_enrollment(const DeviceRecord& device) {
    // The token is only read here and stays available to take_pairing_token afterwards. The order
    // matters: taken before the enrollment, it would be gone and this call would register a new
    // account instead of joining one.
    if (!token_) {
        ct::records::DeviceRegistration registration;
        registration.device = device;
        auto registered = ct::async::wait_on_runtime(
            runtime_, relay_call_authenticated<RegisterDeviceResponse>(link_, std::nullopt, "v1/devices",
                                                                       std::move(registration)));
        // The wait adds an outer result around the relay's own. Only the outer failure means the
        // runtime gave no answer; the inner result, success or relay error, is returned as it is.
        if (!registered)
            return ct::base::coded_error("runtime_unavailable");
        return std::move(*registered);
    }

    CT_ASSIGN_OR_RETURN(Json body, pair_complete_body(*token_, device));
    auto joined = ct::async::wait_on_runtime(
        runtime_, relay_call_authenticated<PairCompleteResponse>(link_, std::nullopt, "v1/pair/complete",
                                                                 std::move(body)));
    if (!joined)
        return ct::base::coded_error("runtime_unavailable");
    if (!*joined)
        return std::move(*joined).error();
    // Checked before the reply is stored, so an unusable answer leaves the slot's earlier content
    // in place.
    if (!(*joined)->account_id)
        return ct::base::coded_error("invalid_remote_response");
    RegisterDeviceResponse answer;
    // Copied, not moved, because the whole reply, account id included, still goes into the slot
    // below.
    answer.account_id = *(*joined)->account_id;
    answer.device_id = device.device_id;
    // A slot that refuses the reply fails the enrollment, so a join that reports success has also
    // kept its reply.
    CT_TRY(reply_.store(std::move(**joined)));
    return answer;
}

Result<RegisterDeviceResponse> RelayEnrollment::register_device(const DeviceRecord& record,
                                                                const ct::platform::DeviceKey&,
                                                                const ct::vault::Vault&) {
    return relay_enrollment(record);
}

Result<RegisterDeviceResponse> RelayEnrollment::register_new_identity(const DeviceRecord& record,
                                                                     const ct::platform::DeviceKey&,
                                                                     const ct::vault::Vault&) {
    return relay_enrollment(record);
}

StoredIdentityRecovery::StoredIdentityRecovery(RecoveryRequest request, std::shared_ptr<const DeviceKeyProvider> keys)
    : request_(std::move(request)), keys_(std::move(keys)) {}

Result<RecoveredAccount> StoredIdentityRecovery::recover_with_stored_identity(const DeviceRecord& device,
                                                                              const ct::vault::Vault& vault) {
    const auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteIdentityNamespace);
    if (!stored)
        return ct::base::coded_error(kRemoteMetadataUnavailable);
    if (!*stored)
        return ct::base::coded_error(kRemoteIdentityMissing);
    const Json& identity = ***stored;
    // A stored value that is not an object, or has no such member, becomes null metadata. It is
    // not refused here: the key provider receives the null and its result decides.
    const auto member = identity.is_object() ? identity.find("identity") : identity.end();
    const Json metadata = member != identity.end() ? *member : Json(nullptr);
    // Tested after the vault read, so an unreadable or missing identity is reported ahead of a
    // missing provider.
    if (!keys_)
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    CT_ASSIGN_OR_RETURN(std::shared_ptr<ct::platform::DeviceKey> key,
                        keys_->key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata));
    return prepare_account_recovery(request_, device, std::move(key), vault);
}

Result<RegisterDeviceResponse> StoredIdentityRecovery::register_device(const DeviceRecord&,
                                                                       const ct::platform::DeviceKey&,
                                                                       const ct::vault::Vault&) {
    return ct::base::coded_error("forbidden");
}

// The key passed in is not used: the recovery runs with the one rebuilt from the vault, while
// `record` supplies the device.
Result<RegisterDeviceResponse> StoredIdentityRecovery::register_new_identity(const DeviceRecord& record,
                                                                            const ct::platform::DeviceKey&,
                                                                            const ct::vault::Vault& vault) {
    CT_ASSIGN_OR_RETURN(RecoveredAccount recovered, recover_with_stored_identity(record, vault));
    return as_registration(std::move(recovered));
}

}  // namespace ct::remote
