/*
 * Takes a relay account over with its recovery code and moves this device into it.
 * `run_account_recovery` drives the job: `prepare_account_recovery` builds a signed request,
 * settles its new code against the vault's prepared record and blocks on the relay exchange;
 * `rebind_recovered_account` then moves the vault's identity and directory and the device row, and
 * opens a new runtime. The order matters: the new code is recorded before it is sent, and the
 * local move waits until the relay shows the device in the account.
 */
#include "ct-remote/identity/recovery.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-async/wait_on_runtime.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/identity_records.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "ct-remote/runtime/remote_open.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::SecretString;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::RecoverAccountRequest;

namespace {

// Fresh secret bytes as unpadded base64url; the encoder's plain copy is wiped.
Result<SecretString> random_base64url_secret(std::size_t bytes) {
    CT_ASSIGN_OR_RETURN(const ct::base::SecretBuffer drawn, ct::base::random_secret(bytes));
    std::string text = ct::base::base64url_encode(std::span<const std::uint8_t>(drawn.data(), drawn.size()));
    // `SecretString` has to take its copy before `text` is wiped; in the other order it would hold
    // the wiped bytes.
    SecretString out(text);
    ct::base::secure_wipe(text.data(), text.size());
    return out;
}

// Unpadded base64url of exactly 32 bytes; the decoded bytes are wiped.
bool is_recovery_code(std::string_view text) {
    // The decoded length decides, not the text's: 43 characters that decode to 32 bytes pass, 42
    // characters (31 bytes) do not.
    auto decoded = ct::base::base64url_decode(text);
    if (!decoded)
        return false;
    const bool fits = decoded->size() == kRecoveryCodeBytes;
    ct::base::secure_wipe(decoded->data(), decoded->size());
    return fits;
}

// (Re)signs the request's proof over its nonce and its current new code.
Status sign_recovery_proof(RecoverAccountRequest& request, const std::shared_ptr<const ct::platform::DeviceKey>& key) {
    // The proof covers the account, the device, the nonce and the new code's hash, so a change to
    // one of them in the request makes `sig` stale and calls for signing again.
    ct::records::RecoverAccountProof proof;
    proof.account_id = request.account_id;
    proof.device = request.device;
    proof.nonce = request.nonce;
    proof.new_recovery_code_hash = ct::records::recovery_code_hash(request.new_recovery_code.view());
    DeviceKeySigner signer(key);
    CT_ASSIGN_OR_RETURN(request.sig, ct::core::sign_signing_input(ct::records::to_canonical_json(proof),
                                                                  ct::records::SignatureAlgorithm::ES256, signer));
    return {};
}

// The recorded attempt must be this one; its code then replaces the fresh one.
Status reuse_prepared_recovery(const Json& prepared, const RecoveryRequest& request, RecoverAccountRequest& body,
                               const std::shared_ptr<const ct::platform::DeviceKey>& identity) {
    const auto account = ct::base::json::text_member(prepared, "account_id");
    const auto url = ct::base::json::text_member(prepared, "relay_url");
    const auto device_id = ct::base::json::text_member(prepared, "device_id");
    // A missing member counts as a different attempt, just as a differing one does.
    if (!account || *account != request.account_id || !url || *url != request.link.url_text() || !device_id ||
        *device_id != body.device.device_id)
        return ct::base::coded_error(kRecoveryInProgress);
    // Here the record belongs to this attempt but its code cannot be used, which is reported as a
    // metadata failure and not as a competing recovery.
    const auto code = ct::base::json::text_member(prepared, "recovery_code");
    if (!code || !is_recovery_code(*code))
        return ct::base::coded_error(kRemoteMetadataUnavailable);
    // `build_recover_account_request` signed the body over the code it drew, so replacing the code
    // requires a new signature. The nonce stays the fresh one.
    body.new_recovery_code = SecretString(*code);
    return sign_recovery_proof(body, identity);
}

Status record_prepared_recovery(const ct::vault::Vault& vault, const RecoveryRequest& request,
                                const RecoverAccountRequest& body) {
    // `reuse_prepared_recovery` reads these same four members; a name changed here must change
    // there too.
    Json prepared = Json::object();
    prepared["account_id"] = ct::base::json::text(request.account_id);
    prepared["relay_url"] = ct::base::json::text(request.link.url_text());
    prepared["device_id"] = ct::base::json::text(body.device.device_id);
    prepared["recovery_code"] = ct::base::json::text(body.new_recovery_code.view());
    crash_point("recovery.before_prepared_write");
    // The `nullopt` says that no earlier value is expected. If two attempts both found no record
    // and the other wrote first, this write is refused and this attempt ends before sending a code
    // the vault does not hold.
    if (!ct::vault::put_private_metadata(vault, ct::vault::kRemoteRecoveryPreparedNamespace, prepared, std::nullopt))
        return ct::base::coded_error(kRemoteMetadataUnavailable);
    return {};
}

// A runtime's approval signer is carried over through the device key behind it, so that the
// new store is checked against that key as any opened store is.
Result<std::shared_ptr<const ct::platform::DeviceKey>> carried_key(const std::shared_ptr<RemoteSigner>& signer) {
    // No signer is a valid state: the new runtime then gets no key for that approval role either.
    if (!signer)
        return std::shared_ptr<const ct::platform::DeviceKey>();
    // A signer of another kind has no device key to carry over. That is an error, because
    // returning null would silently drop an approval signer the old runtime had.
    const auto* over_key = dynamic_cast<const DeviceKeySigner*>(signer.get());
    if (!over_key || !over_key->key())
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    return over_key->key();
}

Result<DeviceRecord> recovering_device_record(const RemoteRuntime& runtime) {
    auto own = ct::records::from_value<DeviceRecord>(runtime.own_device());
    if (!own)
        return ct::base::coded_error("invalid_json");
    return std::move(*own);
}

}  // namespace

Result<RecoveryRequest> parse_recovery_request(const ct::records::AccountRecoverIntent& intent,
                                               boost::asio::any_io_executor runtime, RelayControlQueue& queue) {
    // Both local checks come before the relay URL is examined, and they share one code.
    if (!rebinding_account_allowed(intent.account_id) || !is_recovery_code(intent.recovery_code.view()))
        return ct::base::coded_error(kInvalidRecovery);
    CT_ASSIGN_OR_RETURN(RelayLink link, validate_relay_url(intent.relay_url, queue));
    return RecoveryRequest{std::move(link), intent.account_id, intent.recovery_code, std::move(runtime)};
}

Result<RecoveryRequest> parse_recovery_request(const ct::records::AccountRecoverIntent& intent,
                                               boost::asio::any_io_executor runtime) {
    return parse_recovery_request(intent, std::move(runtime), relay_control_queue());
}

Result<RecoverAccountRequest> build_recover_account_request(std::string_view account_id,
                                                            const SecretString& recovery_code,
                                                            const DeviceRecord& device,
                                                            std::shared_ptr<const ct::platform::DeviceKey> identity) {
    if (!identity)
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    // Checked before a secret is drawn or a signature made, since a proof signed by another key
    // would not match the identity key in the device record.
    CT_TRY(ct::records::check_signer_matches_device_key(device, DeviceKeyIdentity(*identity)));
    RecoverAccountRequest request;
    request.account_id = std::string(account_id);
    request.recovery_code = recovery_code;
    request.device = device;
    // Drawn into wiping memory, but the request's `nonce` is a plain string, so whoever holds the
    // request has to wipe it, as `prepare_account_recovery` does.
    CT_ASSIGN_OR_RETURN(const SecretString nonce, random_base64url_secret(kRecoveryNonceBytes));
    request.nonce = std::string(nonce.view());
    CT_ASSIGN_OR_RETURN(request.new_recovery_code, random_base64url_secret(kRecoveryCodeBytes));
    CT_TRY(sign_recovery_proof(request, identity));
    return request;
}

Result<RecoveredAccount> prepare_account_recovery(const RecoveryRequest& request, const DeviceRecord& device,
                                                  std::shared_ptr<const ct::platform::DeviceKey> identity,
                                                  const ct::vault::Vault& vault) {
    // The body starts with a fresh new code in every case; a recorded attempt replaces it below.
    CT_ASSIGN_OR_RETURN(RecoverAccountRequest body,
                        build_recover_account_request(request.account_id, request.recovery_code, device, identity));
    // The body's nonce is a plain text of the record; it is wiped however this call ends.
    struct NonceWipe {
        // A reference, so the guard has to be declared after `body`: it is then destroyed first,
        // while the string still exists.
        std::string& nonce;
        ~NonceWipe() { ct::base::secure_wipe(nonce.data(), nonce.size()); }
    } const wipe_nonce{body.nonce};

    const auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteRecoveryPreparedNamespace);
    // The outer result tells whether the vault could be read, the inner one whether a record
    // exists. A failed read must not pass for "no record", or a second code could be prepared
    // beside one already sent.
    if (!stored)
        return ct::base::coded_error(kRemoteMetadataUnavailable);
    if (*stored)
        CT_TRY(reuse_prepared_recovery(***stored, request, body, identity));
    else
        CT_TRY(record_prepared_recovery(vault, request, body));

    // Converted only now, because the reuse branch may have changed both the code and the
    // signature.
    auto value = relay_body_value(body);
    if (!value)
        return ct::base::coded_error("invalid_json");
    SecretString new_code = body.new_recovery_code;
    // `exchanged` has two layers: the outer one fails when the wait gets no result, while the
    // inner one carries the exchange's own outcome, relay errors included, and is returned
    // unchanged.
    auto exchanged = ct::async::wait_on_runtime(
        request.runtime, exchange_account_recovery(request, device, std::move(identity), std::move(new_code),
                                                   std::move(*value)));
    if (!exchanged)
        return ct::base::coded_error("runtime_unavailable");
    return std::move(*exchanged);
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// suspension; `recovered` refers to them there.
boost::asio::awaitable<Result<RecoveredAccount>> exchange_account_recovery(
    RecoveryRequest request, DeviceRecord device, std::shared_ptr<const ct::platform::DeviceKey> identity,
    SecretString new_code, Json body) {
    const std::string device_id = device.device_id;
    const auto recovered = [&] { return RecoveredAccount{request.account_id, device_id, new_code}; };

    // Covers an earlier attempt whose answer was lost. If the relay already has this device in the
    // account, the recorded code is handed back and nothing is posted. A failed authentication is
    // no error at this point, since the device may not be in the account yet; the recovery call
    // follows.
    if (auto first = co_await relay_call(request.link, device, identity); first) {
        auto account = co_await relay_account_id(request.link, device_id);
        if (!account)
            co_return account.error();
        // Another account is not final either: the device may still be in its old one, and the
        // recovery call below is what moves it.
        if (*account == request.account_id)
            co_return recovered();
    }

    auto reply = co_await relay_call_authenticated<ct::records::RecoverAccountResponse>(request.link, std::nullopt,
                                                                                         "v1/recovery", std::move(body));
    if (!reply)
        co_return reply.error();
    // The reply alone does not settle the recovery; a new authentication has to find the device in
    // the account. This comes before the reply's contents are checked, so a wrong account is
    // reported as a mismatch even if the reply is malformed too.
    if (auto second = co_await relay_call(request.link, device, identity); !second)
        co_return second.error();
    auto account = co_await relay_account_id(request.link, device_id);
    if (!account)
        co_return account.error();
    if (*account != request.account_id)
        co_return ct::base::coded_error(kIdentityAccountMismatch);
    if (auto judged = check_recovery_answer(*reply, request.account_id, device_id, new_code); !judged)
        co_return judged.error();
    co_return recovered();
}

Status check_recovery_answer(const ct::records::RecoverAccountResponse& answer, std::string_view account_id,
                             std::string_view device_id, const SecretString& new_code) {
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // The lengths are compared first, so the constant-time comparison sees spans of equal size and
    // its duration does not tell how many leading characters match.
    const bool same_code = answer.recovery_code.size() == new_code.size() &&
                           ct::base::crypto::constant_time_equal(bytes(answer.recovery_code.view()),
                                                                 bytes(new_code.view()));
    if (!answer.ok || answer.account_id != account_id || answer.device_id != device_id || !same_code)
        return ct::base::coded_error("invalid_remote_response");
    return {};
}

Result<AccountRecoveryOutcome> run_account_recovery(const std::filesystem::path& state_dir,
                                                    const RecoveryRequest& request,
                                                    std::shared_ptr<RemoteRuntime> runtime,
                                                    std::shared_ptr<const ct::vault::Vault> vault, bool already_bound) {
    if (!runtime || !vault)
        return store::state_unavailable();
    // Without the identity key an authentication would go out unsigned and be refused.
    if (!runtime->identity_key())
        return store::state_unavailable();
    CT_ASSIGN_OR_RETURN(const DeviceRecord device, recovering_device_record(*runtime));
    CT_ASSIGN_OR_RETURN(RecoveredAccount recovered,
                        prepare_account_recovery(request, device, runtime->identity_key(), *vault));
    // The vault and the device row already name the account, so the caller gets its own runtime
    // back.
    if (already_bound)
        return AccountRecoveryOutcome{std::move(recovered), std::move(runtime)};
    // The relay has accepted the device by now. If this move fails, the prepared record is still
    // there, and a repeated attempt can end at the first authentication in
    // `exchange_account_recovery`.
    CT_ASSIGN_OR_RETURN(auto rebound, rebind_recovered_account(*runtime, std::move(vault), state_dir,
                                                               recovered.account_id));
    return AccountRecoveryOutcome{std::move(recovered), std::move(rebound)};
}

Result<std::shared_ptr<RemoteRuntime>> rebind_recovered_account(RemoteRuntime& runtime,
                                                                std::shared_ptr<const ct::vault::Vault> vault,
                                                                const std::filesystem::path& state_dir,
                                                                std::string_view account_id) {
    if (!vault)
        return store::state_unavailable();
    // Comes before the first write, so a device without the mark is refused with nothing changed.
    CT_TRY(require_unpaired_mark(runtime));
    CT_ASSIGN_OR_RETURN(const DeviceRecord own, recovering_device_record(runtime));

    // From here until the row is updated, the vault and the database name different accounts; the
    // pending record in the vault lets the next start-up finish the move.
    CT_TRY(rebind_identity_to_account(*vault, account_id, own));
    // Read after the rebinding, so that the new runtime gets the directory as it was moved and not
    // the old account's.
    const auto stored_directory = ct::vault::get_private_metadata(*vault, ct::vault::kRemoteDirectoryNamespace);
    if (!stored_directory)
        return ct::base::coded_error(kRemoteMetadataUnavailable);
    if (!*stored_directory)
        return ct::base::coded_error(store::kDeviceDirectoryMismatch);
    auto directory = ct::records::from_value<ct::records::Directory>(***stored_directory);
    if (!directory)
        return ct::base::coded_error("invalid_json");

    // This connection updates the row and is later moved into the new runtime.
    CT_ASSIGN_OR_RETURN(store::RemoteStore store, store::open_state_store(state_dir / store::kStateFileName));
    auto update = rebind_device_account(store);
    // Bound in this order: the new account, this device, and the account `runtime` still holds,
    // which is the old one.
    if (!update ||
        !update->bind_all({store::SqlValue(std::string(account_id)), store::SqlValue(own.device_id),
                           store::SqlValue(runtime.account_id())}) ||
        !update->run())
        return store::state_unavailable();
    // An update that matches no row still runs without an error, so the count is what shows that
    // the row moved. It belongs to the last write on this connection; no other write may come in
    // between.
    if (store.db().changes() != 1)
        return ct::base::coded_error(store::kDeviceDirectoryMismatch);
    crash_point("recovery.row");

    // The pending record is cleared only after the row has moved. Cleared earlier, a stop in
    // between would leave the next start-up nothing to finish from.
    const auto marker = ct::vault::get_private_metadata(*vault, ct::vault::kRemoteAccountRebindingNamespace);
    if (!marker)
        return ct::base::coded_error(kRemoteMetadataUnavailable);
    if (!*marker)
        return ct::base::coded_error(store::kDeviceDirectoryMismatch);
    // The value just read is passed as the expected one, the counterpart of `nullopt` in
    // `record_prepared_recovery`; the record is replaced by a JSON null.
    if (!ct::vault::put_private_metadata(*vault, ct::vault::kRemoteAccountRebindingNamespace, Json(nullptr), *marker))
        return ct::base::coded_error(kRemoteMetadataUnavailable);

    // Loaded back under the new account, so the runtime is built from the stored row and not from
    // `own`, which was read before the move.
    CT_ASSIGN_OR_RETURN(DeviceRecord loaded, store::load_device(store, own.device_id, account_id));
    CT_ASSIGN_OR_RETURN(auto quick_key, carried_key(runtime.quick_signer_handle()));
    CT_ASSIGN_OR_RETURN(auto strong_key, carried_key(runtime.strong_signer_handle()));
    // The account, device record and directory come from the moved state; the approval settings,
    // keys, clock and production handle come from the old runtime. The directory and metadata
    // stores share one vault.
    RuntimeOpenParts parts{.own_device = std::move(loaded),
                           .account_id = std::string(account_id),
                           .approval_config = runtime.approval_config(),
                           .identity_key = runtime.identity_key(),
                           .quick_key = std::move(quick_key),
                           .strong_key = std::move(strong_key),
                           .directory = std::make_shared<DirectoryStore>(vault, std::move(*directory)),
                           .metadata = ct::vault::make_vault_metadata_store(vault),
                           .clock = runtime.clock_handle(),
                           .production = runtime.production_handle(),
                           .default_unlock_ttl_s = runtime.default_unlock_ttl_s()};
    // The vault and the row are already changed at this point, so an error from here means no new
    // runtime, not that the move was undone.
    return open_remote_runtime(std::move(store), std::move(parts));
}

}  // namespace ct::remote
