/*
 * Checks a signed grant against its issuer's device record and installs grants that pass.
 * Verification goes from issuer to key, signature, recipient, time, scope and finally what the
 * signing level may grant. Signatures that pass are remembered for the whole process, so a
 * repeated check of the same key, signature and input skips the cryptography. Installation runs
 * under the caller's state lock, finds the signing level when it was not given, and commits the
 * grant row together with its audit entry.
 */
#include "ct-remote/grants/grant_verify.hpp"

#include <atomic>

#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/grant_text.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/grants/verified_signatures.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/signing_level.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::Grant;
using ct::records::GrantScopeLevel;
using ct::records::Tier;

namespace {

// What the signing level may grant, by expiry, highest tier and origin.
Status check_grant_level(const Grant& grant, std::string_view own_label, ct::records::ApprovalLevel level) {
    // Below T2 a strong key may grant anything, while a weaker one needs an expiry and an origin
    // other than settings. T2 needs a strong key and the settings origin, plus either an expiry or
    // a `confirm` text.
    const bool settings = grant.origin == "settings";
    const bool strong = level == ct::records::ApprovalLevel::strong;
    if (grant.scope.max_tier != Tier::T2) {
        if (!strong && (settings || !grant.exp.has_value()))
            return ct::base::coded_error("insufficient_level");
        return {};
    }
    if (!strong)
        return ct::base::coded_error("insufficient_level");
    if (!settings)
        return ct::base::coded_error("invalid_grant");
    if (grant.exp.has_value())
        return {};
    // An unlimited T2 grant must repeat this device's own label exactly: with the label "desk", a
    // `confirm` of "Desk" or none is "invalid_grant".
    if (grant.confirm.has_value() && *grant.confirm == own_label)
        return {};
    return ct::base::coded_error("invalid_grant");
}

#if CT_TEST_HOOKS
// Atomic so that a test can switch it while other threads verify; false makes signing_input_of
// ignore the text the grant was read from.
std::atomic<bool> cut_signing_input{true};
#endif

Result<std::string> signing_input_of(const Grant& grant, std::optional<std::string_view> read_from) {
#if CT_TEST_HOOKS
    if (!cut_signing_input.load())
        read_from.reset();
#endif
    if (read_from)
        return ct::records::grant_signing_bytes_read_from(grant, *read_from);
    return ct::records::grant_signing_bytes(grant);
}

}  // namespace

#if CT_TEST_HOOKS
void cut_grant_signing_input_for_tests(bool cut) { cut_signing_input.store(cut); }
#endif

Result<std::string> grant_signing_input(const Grant& grant) { return ct::records::grant_signing_bytes(grant); }

Status verify_grant_signature(const Grant& grant, const ct::records::ApprovalKey& key,
                              std::optional<std::string_view> read_from) {
    CT_ASSIGN_OR_RETURN(const std::string input, signing_input_of(grant, read_from));
    VerifiedSignatures& verified = VerifiedSignatures::of_process();
    // The name is built from key, signature and input together, so a pass is looked up for this
    // exact combination and not for the grant's id.
    const std::string name = VerifiedSignatures::check_name(key, grant.sig, input);
    if (verified.passed(name))
        return {};
    CT_TRY(ct::records::verify_signed_record(input, grant.sig, key));
    // Only a success gets here. A failure returns above and is checked afresh next time.
    verified.remember(name);
    return {};
}

Status verify_grant(const Grant& grant, std::string_view own_device_id, std::string_view own_label,
                    const ct::records::DeviceRecord& issuer, ct::records::ApprovalLevel level, std::int64_t now,
                    std::optional<std::string_view> read_from) {
    if (grant.iss_kind.named() != ct::records::ApproverKindName::device)
        return ct::base::coded_error("unsupported_authority");
    // The key is taken from `issuer`, so the grant must name that same device before its signature
    // means anything.
    if (grant.iss != issuer.device_id)
        return ct::base::coded_error("wrong_sender");
    // The level's capability, then its key: "unsupported_authority", "invalid_key".
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key, ct::records::device_approval_key(issuer, level));
    if (grant.iss_alg != key.alg)
        return ct::base::coded_error("unsupported_algorithm");
    CT_TRY(verify_grant_signature(grant, key, read_from));
    if (grant.aud != own_device_id && grant.aud != "*")
        return ct::base::coded_error("wrong_recipient");
    // Both ends are inclusive: with `nbf` 100 and `exp` 200, the seconds 100 and 200 pass, 99 and
    // 201 are "expired". Without `exp` there is no upper end.
    if (grant.nbf > now || (grant.exp.has_value() && now > *grant.exp))
        return ct::base::coded_error("expired");
    // A credential grant must name a credential, and a global one must be addressed to "*". The
    // reverse is not required: a device level grant may also carry "*".
    switch (grant.scope.level) {
        case GrantScopeLevel::credential:
            if (!grant.scope.credential.has_value() || grant.scope.credential->empty())
                return ct::base::coded_error("invalid_grant");
            break;
        case GrantScopeLevel::global:
            if (grant.aud != "*")
                return ct::base::coded_error("invalid_grant");
            break;
        case GrantScopeLevel::device:
            break;
    }
    return check_grant_level(grant, own_label, level);
}

namespace {

// The level of the key that signed a grant whose envelope does not tell.
Result<ct::records::ApprovalLevel> signing_level_of(const Grant& grant, const ct::records::DeviceRecord& sender) {
    // Any error while checking a candidate key, not just a bad signature, counts as that key not
    // matching.
    return level_of_verifying_key(sender, grant.iss_alg, [&](const ct::records::ApprovalKey& key) {
        return verify_grant_signature(grant, key).ok();
    });
}

}  // namespace

Status install_inbound_grant(RemoteRuntime& runtime, StateGuard& state, const Grant& grant,
                             const ct::records::DeviceRecord& sender, std::optional<ct::records::ApprovalLevel> level) {
    // Read once, so the validity check and the stored row use the same second.
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    // The exclusion is kept per issuer and concerns only grants addressed to every device; an
    // absent setting means not excluded.
    if (grant.aud == "*") {
        CT_ASSIGN_OR_RETURN(const std::optional<bool> excluded,
                            store::store_get_setting<bool>(db, "global_excluded:" + grant.iss));
        if (excluded.value_or(false))
            return ct::base::coded_error("global_grant_excluded");
    }
    // The level found here is not taken as proof: verify_grant below runs its full sequence with
    // it, as it does with a level the caller passed.
    if (!level) {
        CT_ASSIGN_OR_RETURN(level, signing_level_of(grant, sender));
    }
    CT_ASSIGN_OR_RETURN(const std::string label, runtime.get_device_label(state));
    CT_TRY(verify_grant(grant, runtime.own_device_id(), label, sender, *level, now));
    // The id is what revocation and the audit entry refer to, so a grant without one is refused
    // even if validly signed.
    if (grant.jti.empty())
        return ct::base::coded_error("invalid_grant");

    auto tx = store::begin_state_transaction(db, sqlite->metadata());
    if (!tx)
        return store::state_unavailable();
    // The signing level is stored with the row, because the grant itself does not tell it.
    CT_TRY(insert_grant(db, grant, grant_authority_value(SignedGrantAuthority{*level}), std::nullopt, now));
    // The hash covers the canonical JSON of the grant record, not the signing input.
    CT_ASSIGN_OR_RETURN(const std::string whole, ct::records::to_canonical_json(grant));
    Json members = Json::object();
    members["jti"] = ct::base::json::text(grant.jti);
    members["iss"] = ct::base::json::text(grant.iss);
    members["grant_hash"] = ct::base::json::text(ct::records::sha256_hex(whole));
    members["max_tier"] = ct::base::json::text(ct::records::enum_text(grant.scope.max_tier));
    members["unattended_t2"] = grant.scope.max_tier == Tier::T2;
    // Appended before the commit, so if the entry cannot be written the function returns without
    // committing the grant.
    CT_TRY(runtime.append_remote_audit(state, "grant_installed", members));
    return store::commit_state_transaction(std::move(*tx));
}

}  // namespace ct::remote
