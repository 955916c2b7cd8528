#include "ct-records/account_recovery.hpp"

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"

namespace ct::records {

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

std::string recovery_code_hash(std::string_view code) {
    const auto digest =
        ct::base::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
    return ct::base::to_hex(digest);
}

}  // namespace ct::records
