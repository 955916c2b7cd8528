// The owner's request to re-attach this computer to an existing relay account, and its answer.
#pragma once

#include <span>
#include <string>

#include "ct-base/secret.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"

namespace ct::records {

// The params of `remote.account.recover`: an object with exactly these members, or an array
// of three or four values in this order; a missing `software` is false, null is refused.
struct AccountRecoverIntent {
    std::string account_id;
    ct::base::SecretString recovery_code;
    std::string relay_url;
    bool software = false;

    static constexpr std::string_view kName = "AccountRecoverIntent";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<AccountRecoverIntent>> members();
    bool operator==(const AccountRecoverIntent&) const = default;
};

// The answer: the binding now held and the account's replacement recovery code. Written only.
struct AccountRecoverResult {
    RelayBinding binding;
    ct::base::SecretString recovery_code;

    static constexpr std::string_view kName = "AccountRecoverResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static std::span<const Member<AccountRecoverResult>> members();
    bool operator==(const AccountRecoverResult&) const = default;
};

}  // namespace ct::records
