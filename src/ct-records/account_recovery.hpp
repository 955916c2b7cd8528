// The owner's request to re-attach this computer to an existing relay account, and its answer;
// the body of the relay's `v1/recovery` with the proof the recovering device signs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/secret.hpp"
#include "ct-records/device.hpp"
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

// The answer: the binding now held and the account's replacement recovery code; read from an
// object of exactly these keys or an array of the two values.
struct AccountRecoverResult {
    RelayBinding binding;
    ct::base::SecretString recovery_code;

    static constexpr std::string_view kName = "AccountRecoverResult";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<AccountRecoverResult>> members();
    bool operator==(const AccountRecoverResult&) const = default;
};

// Body of `v1/recovery` and params of the `recover_account` command: exactly these six
// members, or an array of the six values in this order.
struct RecoverAccountRequest {
    std::string account_id;
    ct::base::SecretString recovery_code;      // as the owner gave it
    ct::base::SecretString new_recovery_code;  // the replacement drawn by this helper
    DeviceRecord device;                       // the device that takes the account over
    std::string nonce;
    std::string sig;  // over the canonical text of the RecoverAccountProof

    static constexpr std::string_view kName = "RecoverAccountRequest";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    static std::span<const Member<RecoverAccountRequest>> members();
    bool operator==(const RecoverAccountRequest&) const = default;
};

enum class RecoverAccountAction : std::uint8_t { recover_account };
CT_RECORDS_ENUM_TEXTS(RecoverAccountAction, false, "recover_account");

// What the recovering device signs with its identity key: it names the new recovery code by
// its hash only and never holds the owner's code. Written as compact and canonical text only.
struct RecoverAccountProof {
    RecoverAccountAction action = RecoverAccountAction::recover_account;
    std::string account_id;
    DeviceRecord device;
    std::string nonce;
    std::string new_recovery_code_hash;  // recovery_code_hash of the request's new_recovery_code

    static constexpr std::string_view kName = "RecoverAccountProof";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kReadable = false;
    static constexpr bool kValueForm = false;
    static std::span<const Member<RecoverAccountProof>> members();
    bool operator==(const RecoverAccountProof&) const = default;
};

// Lowercase hex SHA-256 of the code's UTF-8 bytes.
std::string recovery_code_hash(std::string_view code);

}  // namespace ct::records
