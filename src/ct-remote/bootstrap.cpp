/*
 * Turns bootstrap parameters and a key provider into the record and held keys of a new device.
 * `make_new_device_identity` does not repeat the tests of `check_bootstrap_params`, so that check
 * belongs before it. The identity key comes first; each approval role then adds its public key and
 * its capability to the record, while the held key moves into the result. `initial_account` takes
 * the record because its fallback is built from the device id.
 */
#include "ct-remote/bootstrap.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/device_key_signer.hpp"
#include "ct-remote/remote_ids.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::platform::DeviceKeyRole;
using ct::records::DeviceCapabilityName;

namespace {

constexpr std::string_view kInvalidBootstrap = "invalid_bootstrap";

bool plain_text(std::string_view text) {
    return ct::base::is_valid_utf8(text) && !ct::base::has_control_character(text);
}

// RS256 for an RSA key, ES256 for any other.
ct::records::ApprovalKey approval_key_of(ct::records::PublicJwk pub) {
    ct::records::ApprovalKey key;
    key.alg = pub.kty == "RSA" ? ct::records::SignatureAlgorithm::RS256 : ct::records::SignatureAlgorithm::ES256;
    key.pub = std::move(pub);
    return key;
}

// A provider call can succeed and still carry no key. That case becomes an error here, so callers
// may dereference `key` untested.
Result<HeldDeviceKey> make_role_key(const DeviceKeyProvider& provider, DeviceKeyRole role) {
    CT_ASSIGN_OR_RETURN(auto created, provider.key_for_role(role));
    if (!created.key)
        return ct::platform::device_key_error(ct::platform::DeviceKeyError::key_unavailable);
    return HeldDeviceKey{std::move(created.key), std::move(created.metadata)};
}

}  // namespace

Status check_bootstrap_params(const BootstrapParams& params, bool has_registrar) {
    const std::size_t label = params.label.size();
    const bool label_fits = label >= 1 && label <= kMaxDeviceLabelBytes;
    // An empty account passes only with a registrar. Both limits count bytes, so a label of two
    // three-byte characters measures 6.
    const bool account_fits = params.account_id.empty() ? has_registrar
                                                         : params.account_id.size() <= kMaxBootstrapAccountBytes;
    if (!label_fits || !account_fits || !plain_text(params.account_id) || !plain_text(params.label))
        return ct::base::coded_error(kInvalidBootstrap);
    return {};
}

Result<NewDeviceIdentity> make_new_device_identity(const DeviceKeyProvider& provider, const BootstrapParams& params,
                                                   std::int64_t now) {
    CT_ASSIGN_OR_RETURN(HeldDeviceKey identity, make_role_key(provider, DeviceKeyRole::identity));
    CT_ASSIGN_OR_RETURN(std::string device_id, new_ulid(now));

    NewDeviceIdentity made{.record = {}, .identity = std::move(identity), .quick = {}, .strong = {}};
    ct::records::DeviceRecord& record = made.record;
    record.device_id = std::move(device_id);
    record.label = params.label;
    record.os = params.os;
    record.key_kind = ct::records::KeyKind::parse(made.identity.key->key_kind().text);
    CT_ASSIGN_OR_RETURN(record.dk_pub, device_key_public_jwk(*made.identity.key));
    // An identity key that offers no signing key is accepted, and `dk_sig` is then left untouched.
    if (const auto signing = made.identity.key->identity_sign_jwk()) {
        CT_ASSIGN_OR_RETURN(ct::records::PublicJwk pub, records_jwk(*signing));
        record.dk_sig = approval_key_of(std::move(pub));
    }
    record.caps = {ct::records::DeviceCapability(DeviceCapabilityName::execute)};

    for (const DeviceKeyRole role : provider.approval_roles()) {
        // `identity` is refused here too: its key was made above, and the record has no approval
        // slot for it.
        if (role != DeviceKeyRole::quick && role != DeviceKeyRole::strong)
            return ct::base::coded_error(kInvalidBootstrap);
        CT_ASSIGN_OR_RETURN(HeldDeviceKey key, make_role_key(provider, role));
        // The public half is read before `key` is moved into the result below.
        CT_ASSIGN_OR_RETURN(ct::records::PublicJwk pub, device_key_public_jwk(*key.key));
        ct::records::ApprovalKey approval = approval_key_of(std::move(pub));
        if (role == DeviceKeyRole::quick) {
            record.ak_q = std::move(approval);
            made.quick = std::move(key);
            record.caps.emplace_back(DeviceCapabilityName::approve_quick);
        } else {
            record.ak_s = std::move(approval);
            made.strong = std::move(key);
            record.caps.emplace_back(DeviceCapabilityName::approve_strong);
        }
    }
    // Has to follow the loop, which fills in the approval keys. A failure returns no identity at
    // all, not one with part of its keys.
    CT_TRY(ct::records::check_device_approval_keys(record));
    return made;
}

std::string initial_account(const BootstrapParams& params, const ct::records::DeviceRecord& record) {
    if (!params.account_id.empty())
        return params.account_id;
    return std::string(kUnregisteredAccountPrefix) + record.device_id;
}

}  // namespace ct::remote
