// AWS Signature Version 4 and the two readers of STS's XML replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/records.hpp"
#include "ct-protocols/token_store.hpp"

namespace ct::protocols {

using HeaderView = std::pair<std::string_view, std::string_view>;

// One request to sign; every field is borrowed from the caller.
struct SigV4Request {
    std::string_view method;
    std::string_view canonical_uri;
    std::string_view canonical_query;
    std::span<const HeaderView> headers;  // name and value, in any case and order
    std::span<const std::uint8_t> body;
    std::string_view region;
    std::string_view service;
    std::string_view access_key_id;
    std::string_view secret_access_key;
    std::string_view amz_date;  // YYYYMMDD'T'HHMMSS'Z'
};

// The value of the Authorization header. Header names are lower-cased (Unicode), a later
// header of the same name replaces an earlier one, and values are trimmed with inner runs of
// white space made one space.
std::string sign_sigv4(const SigV4Request& request);

// The key that signs a day's requests for one region and service: HMAC-SHA-256 chained from
// "AWS4" + secret over the date stamp, the region, the service and "aws4_request".
ct::base::SecretBuffer sigv4_signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                                         std::string_view region, std::string_view service);

// The text between the first "<tag>" and the next "</tag>" after it, exactly as written (no
// XML parsing); none when either is missing.
std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag);

// The text of the first Code element when it is 1 to 64 ASCII letters, digits or dots.
std::optional<std::string> aws_error_code(std::string_view xml);

// The setup check of an aws credential: gives the AwsConfig and {secret_access_key}. That an
// `mfa_totp` reference names a totp credential is checked by the setup against the vault.
ct::base::Result<CheckedCredential<AwsConfig>> validate_aws_credential(const Json& config, const Json& secrets);

// Whether the text is a region name the aws check accepts (two letters, an optional "-gov", a
// word and a digit, joined by "-"); only such a name may become part of an endpoint host.
bool is_valid_aws_region(std::string_view region);

// Whether the RE2 pattern matches somewhere in the text; compiled on each call. The patterns
// of the aws check are anchored at both ends, so they match whole texts.
bool regex_is_match(std::string_view text, std::string_view pattern);

// Temporary credentials as op aws answers them.
struct AwsCredentialsAnswer {
    std::string access_key_id;
    ct::base::SecretString secret_access_key;
    ct::base::SecretString session_token;
    std::string expiration;  // RFC 3339, milliseconds, "Z"
    std::string region;
    std::optional<std::string> role_arn;
};

// The answer from a session and the credential's configuration; an expiration before 1970 or
// past the year 9999 fails with "AWS credential expiration is invalid".
ct::base::Result<AwsCredentialsAnswer> aws_credentials_result(const SessionCreds& session, const AwsConfig& config);

// The write-back of an STS answer under the write protocol of token_store: "session" set
// unless `keep_session` (a request for its own duration leaves the stored one alone), and
// "last_mfa_code" set when a code was sent, so that one code is never sent twice.
ct::base::Status store_aws_session(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                   const TokenWriteTarget& target, ct::vault::Kind expected_kind, bool keep_session,
                                   const SessionCreds& session, const std::optional<std::string>& mfa_code);

}  // namespace ct::protocols
