/*
 * Turns the `aws` operation's inputs into an STS query and the STS reply back into a session. A
 * requested duration goes through aws_duration_param and effective_aws_duration before sts_query
 * writes it, and the presence of a role decides both the limit and the action. A success body is
 * read by sts_session, an error body by sts_error_text. stored_aws_session and last_mfa_code read
 * what an earlier run left in the credential's state. The functions share no state of their own,
 * so the caller sets the order of calls.
 */
#include "ct-core/aws_ops.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/time.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/aws.hpp"
#include "ct-protocols/token_store.hpp"

namespace ct::core {

using base::Error;
using base::Result;
using base::SecretString;

namespace {

// The text of an XML element in wiping storage; the plain copy the reader made is zeroed.
SecretString secret_tag_text(std::string_view xml, std::string_view tag) {
    // An absent element comes back as an empty secret, so sts_session needs only one emptiness
    // test for both a missing and an empty element.
    std::optional<std::string> text = protocols::xml_tag_text(xml, tag);
    if (!text)
        return {};
    SecretString out(*text);
    // The wipe must follow the copy into `out`: done earlier, the secret returned would be zeros.
    base::secure_wipe(text->data(), text->size());
    return out;
}

// Null stands both for a record without state and for a state without this member. The pointer is
// into the record's own state, so it must not be used after the record goes or its state changes.
const Json* state_member(const vault::CredentialRecord& record, std::string_view key) {
    return record.state ? base::json::find_member(record.state->get(), key) : nullptr;
}

}  // namespace

std::optional<std::int64_t> aws_duration_param(const Json& params) {
    const std::optional<double> value = read_number_param(params, "duration_seconds");
    if (!value)
        return std::nullopt;
    // 2^63 is exact as a double; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // Both bounds are tested before the cast because converting a double outside the 64-bit range
    // is undefined behaviour. A parameter of 1e30 becomes the largest int64, which
    // effective_aws_duration then cuts to the action's maximum.
    if (*value >= kLimit)
        return std::numeric_limits<std::int64_t>::max();
    if (*value <= -kLimit)
        return std::numeric_limits<std::int64_t>::min();
    // Truncation drops the fraction in both directions: 1800.9 gives 1800 and -0.5 gives 0.
    return static_cast<std::int64_t>(std::trunc(*value));
}

std::int64_t effective_aws_duration(const protocols::AwsConfig& config, std::optional<std::int64_t> requested) {
    // The configured duration is returned as it is, without the two bounds below; they apply to a
    // requested value only.
    if (!requested)
        return config.duration_seconds;
    // A request for 100000 seconds stays 100000 without a role but becomes 43200 with one; a
    // request for 60 becomes 900 either way.
    const std::int64_t max = config.role_arn ? kMaxAwsRoleSessionSeconds : kMaxAwsSessionSeconds;
    if (*requested < kMinAwsSessionSeconds)
        return kMinAwsSessionSeconds;
    return std::min(*requested, max);
}

std::string sts_endpoint_host(std::string_view region) {
    // "us-east-1" gives sts.us-east-1.amazonaws.com, and "cn-north-1" gives
    // sts.cn-north-1.amazonaws.com.cn.
    const std::string host = "sts." + std::string(region) + ".amazonaws.com";
    return region.starts_with("cn-") ? host + ".cn" : host;
}

std::vector<std::pair<std::string, SecretString>> sts_query(const protocols::AwsConfig& config, std::int64_t duration,
                                                            const std::optional<std::string>& mfa_code) {
    std::vector<std::pair<std::string, SecretString>> query;
    query.emplace_back("Version", SecretString("2011-06-15"));
    query.emplace_back("DurationSeconds", SecretString(std::to_string(duration)));
    // The same test picks the maximum in effective_aws_duration. The two must stay in step, or a
    // duration allowed for GetSessionToken, such as 129600, would be sent with AssumeRole.
    if (config.role_arn) {
        query.emplace_back("Action", SecretString("AssumeRole"));
        query.emplace_back("RoleArn", SecretString(*config.role_arn));
        query.emplace_back("RoleSessionName", SecretString(config.role_session_name));
        if (config.external_id)
            query.emplace_back("ExternalId", SecretString(*config.external_id));
    } else {
        query.emplace_back("Action", SecretString("GetSessionToken"));
    }
    // The serial alone decides whether the MFA pair is sent; a code passed in without a configured
    // serial is ignored.
    if (config.mfa_serial) {
        query.emplace_back("SerialNumber", SecretString(*config.mfa_serial));
        query.emplace_back("TokenCode", SecretString(mfa_code.value_or("")));
    }
    return query;
}

std::string amz_date(std::int64_t unix_ms) {
    // Rounds down for times before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, the last second
    // of 1969, where plain division would give 0. For -1000 the result is also -1, as it should
    // be.
    const time_t seconds = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32] = {};
    // For a four-digit year the text is 16 characters, such as 20240131T080000Z; `n` does not
    // count the terminator.
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, n);
}

std::optional<protocols::SessionCreds> stored_aws_session(const vault::CredentialRecord& record) {
    const Json* session = state_member(record, "session");
    if (!session)
        return std::nullopt;
    // State that is present but does not read as a session counts as no session rather than as an
    // error, so the caller cannot tell the two apart.
    auto read = protocols::read_session_creds(*session);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

std::optional<std::string> last_mfa_code(const vault::CredentialRecord& record) {
    const Json* code = state_member(record, "last_mfa_code");
    // A code stored as a JSON number is treated as absent; it is not converted to text.
    if (!code || !code->is_string())
        return std::nullopt;
    return to_std(code->get_ref<const String&>());
}

// Reads each field first and judges them together at the end, so whichever one is missing or
// unreadable, the caller gets the same error and no partly filled session.
Result<protocols::SessionCreds> sts_session(std::string_view xml) {
    protocols::SessionCreds session;
    session.access_key_id = std::string(secret_tag_text(xml, "AccessKeyId").view());
    session.secret_access_key = secret_tag_text(xml, "SecretAccessKey");
    session.session_token = secret_tag_text(xml, "SessionToken");
    // Read into a plain number once checked: GCC's optimiser cannot follow an optional here.
    bool expiration_ok = false;
    if (const std::optional<std::string> expiration = protocols::xml_tag_text(xml, "Expiration"))
        if (const std::optional<std::int64_t> ms = base::parse_rfc3339_millis(*expiration)) {
            // The flag is needed beside the number because 0 passes the range check below: without
            // it, an expiration that was never read could not be told from a real one.
            session.expiration = *ms;
            expiration_ok = true;
        }
    if (session.access_key_id.empty() || session.secret_access_key.empty() || session.session_token.empty() ||
        !expiration_ok || session.expiration < 0 || session.expiration > base::kMaxRfc3339Millis)
        return Error::other(i18n::pick_text("AWS STS 响应缺少凭证字段", "AWS STS response is missing credential fields"));
    return session;
}

std::string sts_error_text(std::uint16_t status, std::string_view xml) {
    // The code is optional in the message: status 403 with the code AccessDenied ends in "(HTTP
    // 403): AccessDenied", and without a code the text stops after the bracket.
    const std::optional<std::string> code = protocols::aws_error_code(xml);
    const std::string number = std::to_string(status);
    return i18n::pick_text("AWS STS 返回错误（HTTP " + number + "）" + (code ? "：" + *code : std::string()),
                           "AWS STS returned an error (HTTP " + number + ")" + (code ? ": " + *code : std::string()));
}

std::string not_aws_credential_text(std::string_view type, std::string_view name) {
    const std::string pair = protocols::quoted_credential(type, name);
    return i18n::pick_text(pair + " 不是 AWS 凭证", pair + " is not an AWS credential");
}

std::string aws_config_corrupted_text() { return i18n::pick_text("AWS 配置已损坏", "AWS configuration is corrupted"); }

std::string mfa_not_linked_text() {
    return i18n::pick_text("配置了 mfa_serial 但没有关联 TOTP 凭证（mfa_totp）",
                           "mfa_serial is configured but no TOTP credential is linked (mfa_totp)");
}

Json aws_answer_json(const protocols::AwsCredentialsAnswer& answer) {
    Json out = Json::object();
    out["access_key_id"] = text_value(answer.access_key_id);
    out["secret_access_key"] = text_value(answer.secret_access_key.view());
    out["session_token"] = text_value(answer.session_token.view());
    out["expiration"] = text_value(answer.expiration);
    out["region"] = text_value(answer.region);
    // The member is written as null without a role, so the answer has the same set of keys in both
    // cases.
    out["role_arn"] = answer.role_arn ? Json(text_value(*answer.role_arn)) : Json();
    return out;
}

}  // namespace ct::core
