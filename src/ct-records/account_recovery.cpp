/*
 * Ties the fields of each recovery record to their JSON keys through a constexpr table, and hashes
 * recovery codes. The tables have static storage, so the returned spans stay valid after the call.
 * The request and its proof share `account_id`, `device` and `nonce`; where the request carries
 * the new code itself, the proof carries the result of recovery_code_hash.
 */
#include "ct-records/account_recovery.hpp"

#include "ct-records/canonical_request.hpp"

namespace ct::records {

// Row order is also the order of the array form. `software` is the one member that may be missing,
// so it stays last: an array of three values then ends at `relay_url`.
std::span<const Member<AccountRecoverIntent>> AccountRecoverIntent::members() {
    static constexpr Member<AccountRecoverIntent> table[] = {
        member<&AccountRecoverIntent::account_id>("account_id"),
        member<&AccountRecoverIntent::recovery_code>("recovery_code"),
        member<&AccountRecoverIntent::relay_url>("relay_url"),
        member<&AccountRecoverIntent::software, Rule::defaulted>("software"),
    };
    return table;
}

std::span<const Member<AccountRecoverResult>> AccountRecoverResult::members() {
    static constexpr Member<AccountRecoverResult> table[] = {
        member<&AccountRecoverResult::binding>("binding"),
        member<&AccountRecoverResult::recovery_code>("recovery_code"),
    };
    return table;
}

std::span<const Member<RecoverAccountRequest>> RecoverAccountRequest::members() {
    static constexpr Member<RecoverAccountRequest> table[] = {
        member<&RecoverAccountRequest::account_id>("account_id"),
        member<&RecoverAccountRequest::recovery_code>("recovery_code"),
        member<&RecoverAccountRequest::new_recovery_code>("new_recovery_code"),
        member<&RecoverAccountRequest::device>("device"),
        member<&RecoverAccountRequest::nonce>("nonce"),
        member<&RecoverAccountRequest::sig>("sig"),
    };
    return table;
}

// These rows decide what the device's signature covers, so a changed key here changes the signed
// text.
std::span<const Member<RecoverAccountProof>> RecoverAccountProof::members() {
    static constexpr Member<RecoverAccountProof> table[] = {
        member<&RecoverAccountProof::action>("action"),
        member<&RecoverAccountProof::account_id>("account_id"),
        member<&RecoverAccountProof::device>("device"),
        member<&RecoverAccountProof::nonce>("nonce"),
        member<&RecoverAccountProof::new_recovery_code_hash>("new_recovery_code_hash"),
    };
    return table;
}

std::string recovery_code_hash(std::string_view code) { return sha256_hex(code); }

}  // namespace ct::records
