// The control channel's own records and the checks it makes of the relay's answers before a
// control job's result is written. Answers are read by the strict reader (a key repeated in
// any object, or anything after the value, refuses the body). Failures carry their failure
// text as the error's code, which control_codes turns into the helper's failure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/strict_parsers.hpp"

namespace ct::relay_client {

// The most of a control answer's body that is read; exactly this many bytes are taken.
inline constexpr std::size_t kControlBodyLimit = 1'048'576;
// A control session token is the base64url form of 32 bytes.
inline constexpr std::size_t kControlSessionTokenLength = 43;
inline constexpr std::size_t kAccountIdLimit = 256;

// Body of `v1/auth/verify` on the control channel; written only.
struct AuthVerifyRequest {
    std::string device_id;
    std::string challenge;
    std::string sig;
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "AuthVerifyRequest";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kReadable = false;
    static std::span<const ct::records::Member<AuthVerifyRequest>> members();
};

// Answer of `v1/auth/verify`; read only. `account_id` stays among the extras.
struct AuthVerifyResponse {
    ct::base::SecretString session_token;
    std::int64_t exp = 0;
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "AuthVerifyResponse";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kWritable = false;
    static std::span<const ct::records::Member<AuthVerifyResponse>> members();
};

enum class DeviceDeleteAuthority : std::uint8_t { device, recovery };

}  // namespace ct::relay_client

namespace ct::records {
CT_RECORDS_ENUM_TEXTS(ct::relay_client::DeviceDeleteAuthority, false, "device", "recovery");
}

namespace ct::relay_client {

// Body of the device deletion; written only.
struct DeviceDeleteRequest {
    DeviceDeleteAuthority by = DeviceDeleteAuthority::device;
    std::optional<ct::base::SecretString> recovery_code;  // left out when none
    ct::records::Json extra_fields = ct::records::Json::object();

    static constexpr std::string_view kName = "DeviceDeleteRequest";
    static constexpr ct::records::Extras kExtras = ct::records::Extras::keep;
    static constexpr bool kReadable = false;
    static std::span<const ct::records::Member<DeviceDeleteRequest>> members();
};

// A control answer as record R: over 1,048,576 bytes "payload_too_large"; any reading fault
// "invalid_json".
template <class R>
ct::base::Result<R> read_control_body(std::string_view body) {
    if (body.size() > kControlBodyLimit)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::payload_too_large);
    return ct::records::parse_strict_record<R>(body);
}

// The sign-in of "authenticate": its challenge request carries the job's device id and
// nothing else.
ct::records::ChallengeRequest authenticate_challenge_request(const ct::records::DeviceRecord& device);
std::string auth_verify_body(std::string_view device_id, std::string_view challenge, std::string_view sig);
// Always {"by":"device"}.
std::string device_delete_body();

// The challenge's 32 bytes: "invalid_encoding" when it is not unpadded base64url,
// "invalid_identity_challenge" when it is not 32 bytes or exp is not beyond now.
ct::base::Result<std::vector<std::uint8_t>> check_identity_challenge(const ct::records::ChallengeResponse& answer,
                                                                     std::int64_t now);
// A token of exactly 43 bytes, exp beyond now, and the answer's account id when it gives a
// usable one; "invalid_remote_response" otherwise. An `account_id` that is absent or not a
// string is ignored; a string must be 1 to 256 bytes with no control character.
ct::base::Result<std::optional<std::string>> check_auth_verify(const AuthVerifyResponse& answer, std::int64_t now);
// The account of the authenticated device: the one the answer gave, else the one kept from
// before; "invalid_remote_response" when neither exists.
ct::base::Result<ct::records::Authenticated> authenticated_account(const std::optional<std::string>& answered,
                                                                   const std::optional<std::string>& kept);
// ok, the account and the device as asked, and the new recovery code as sent (32 bytes of
// base64url, compared in constant time); "invalid_remote_response" otherwise.
ct::base::Status check_recovery_answer(const ct::records::RecoverAccountRequest& request,
                                       const ct::records::RecoverAccountResponse& answer);
// The result value of a deletion: a fresh {"ok":true} on status 404 (no answer) or on an
// answer whose ok is true; "invalid_remote_response" when ok is false.
ct::base::Result<ct::records::OkResponse> delete_device_result(const std::optional<ct::records::OkResponse>& answer);
// "invalid_remote_response" for ok false, and for a count other than what was sent.
// The ids of the relay's answer that the helper keeps and puts into paths and envelopes: the
// account and device ids of a registration or recovery, the account of a pairing completion or
// an authentication, each of its form ("invalid_remote_response" otherwise).
ct::base::Status check_answered_ids(const ct::records::RelayControlResult& result);
ct::base::Status check_ok_answer(const ct::records::OkResponse& answer);
ct::base::Status check_accepted_answer(const ct::records::AcceptedResponse& answer, std::size_t sent);

}  // namespace ct::relay_client
