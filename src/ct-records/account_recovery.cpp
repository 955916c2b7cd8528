#include "ct-records/account_recovery.hpp"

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

}  // namespace ct::records
