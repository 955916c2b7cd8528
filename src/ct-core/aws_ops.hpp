// The parameter forms, the STS query and the readings of the `aws` operation: everything but the
// waiting (the MFA sleep, the STS request and the vault's blocking steps), which lives with the
// dispatcher in dispatch_aws.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/records.hpp"

namespace ct::protocols {
struct AwsCredentialsAnswer;
}

namespace ct::core {

using base::json::Json;

// Whole seconds of STS sessions.
inline constexpr std::int64_t kMinAwsSessionSeconds = 900;
inline constexpr std::int64_t kMaxAwsSessionSeconds = 129600;      // GetSessionToken
inline constexpr std::int64_t kMaxAwsRoleSessionSeconds = 43200;   // AssumeRole
// A stored session is reused while more than this much of it remains.
inline constexpr std::int64_t kAwsSessionReuseMarginMs = 300000;

// `duration_seconds` when it is a JSON number: truncated toward zero, saturated to 64 bits.
std::optional<std::int64_t> aws_duration_param(const Json& params);

// The duration asked of STS: a requested one raised to 900 and cut to the action's maximum,
// else the configured one as stored.
std::int64_t effective_aws_duration(const protocols::AwsConfig& config, std::optional<std::int64_t> requested);

// The regional STS host: in the China partition for a region beginning "cn-".
std::string sts_endpoint_host(std::string_view region);

// The STS query pairs in their fixed order; `mfa_code` is sent with the configured serial.
std::vector<std::pair<std::string, base::SecretString>> sts_query(const protocols::AwsConfig& config,
                                                                 std::int64_t duration,
                                                                 const std::optional<std::string>& mfa_code);

// The x-amz-date of a Unix millisecond time: YYYYMMDD'T'HHMMSS'Z' in UTC.
std::string amz_date(std::int64_t unix_ms);

// The credential's "session" state when it reads as a session; none otherwise.
std::optional<protocols::SessionCreds> stored_aws_session(const vault::CredentialRecord& record);

// The credential's "last_mfa_code" state when it is a text.
std::optional<std::string> last_mfa_code(const vault::CredentialRecord& record);

// The session of an STS success body, or "AWS STS response is missing credential fields".
base::Result<protocols::SessionCreds> sts_session(std::string_view xml);

// "AWS STS returned an error (HTTP {status})", with ": " and the error code when the body has
// an acceptable one. Nothing else of the body is shown.
std::string sts_error_text(std::uint16_t status, std::string_view xml);

// ""t/n" is not an AWS credential", "AWS configuration is corrupted" and the missing link of
// an MFA serial.
std::string not_aws_credential_text(std::string_view type, std::string_view name);
std::string aws_config_corrupted_text();
std::string mfa_not_linked_text();

// access_key_id, expiration, region, role_arn (null without a role), secret_access_key,
// session_token.
Json aws_answer_json(const protocols::AwsCredentialsAnswer& answer);

}  // namespace ct::core
