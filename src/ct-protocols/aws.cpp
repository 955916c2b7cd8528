/*
 * Signs AWS requests with Signature Version 4, picks error codes out of XML replies, and carries
 * an AWS credential from its stored form to the answer given out. Validation turns the config and
 * secrets objects into a checked config with the secret key kept apart from it. A session obtained
 * with that credential is then combined with the config into an answer, and can be written back to
 * the vault record. The signing half and the credential half do not call each other; both report
 * problems through return values.
 */
#include "ct-protocols/aws.hpp"

#include <map>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/options.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "ct-vault/record_fields.hpp"

namespace ct::protocols {

using ct::base::SecretBuffer;
using ct::base::crypto::HashAlgorithm;

namespace {

// A view and not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SecretBuffer hmac256(std::span<const std::uint8_t> key, std::string_view data) {
    return ct::base::crypto::hmac(HashAlgorithm::sha256, key, bytes(data));
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    return ct::base::to_hex(ct::base::crypto::digest(HashAlgorithm::sha256, data));
}

// The value trimmed at both ends, each inner run of white space made one space.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < value.size();) {
        const auto c = ct::base::decode_utf8_char(value, pos);
        if (c.valid && ct::base::is_white_space(c.code_point)) {
            // White space is only remembered here and written once another character follows, so "
            // a  b " becomes "a b": the leading run is dropped because `out` is still empty, and
            // the trailing one because nothing comes after it.
            gap = !out.empty();
        } else {
            if (gap)
                out += ' ';
            gap = false;
            out.append(value.substr(pos, c.length));
        }
        pos += c.length;
    }
    return out;
}

}  // namespace

// Derives the key in four HMAC rounds, each result being the key of the next: date, region,
// service, then a fixed ending. The result is good only for that day, region and service, so the
// arguments must be the same ones that sign_sigv4 puts into the scope.
SecretBuffer sigv4_signing_key(std::string_view secret_access_key, std::string_view date_stamp, std::string_view region,
                               std::string_view service) {
    // The seed contains the secret key itself, so it is built in a SecretBuffer and not in an
    // ordinary string.
    SecretBuffer seed(std::string_view("AWS4"));
    seed.append(bytes(secret_access_key));
    SecretBuffer key = hmac256(seed.span(), date_stamp);
    key = hmac256(key.span(), region);
    key = hmac256(key.span(), service);
    return hmac256(key.span(), "aws4_request");
}

// Returns the value for the Authorization header. The URI and query go into the signature exactly
// as given, so the caller must pass them in canonical form already. Only the headers listed in the
// request are signed, and amz_date is not added to them; the caller lists the date header itself.
std::string sign_sigv4(const SigV4Request& request) {
    // Sorted by the lower-cased name's bytes; a later header of a name replaces an earlier.
    std::map<std::string, std::string_view> headers;
    for (const auto& [name, value] : request.headers)
        headers.insert_or_assign(ct::base::unicode_lower(name), value);
    std::string canonical_headers;
    std::string signed_headers;
    for (const auto& [name, value] : headers) {
        // The canonical form has one "name:value" line per header, and signed_headers repeats the
        // names in the same order, such as "host;x-amz-date". Both come from this one loop over
        // the sorted map, which keeps them in step.
        canonical_headers += name + ":" + canonical_value(value) + "\n";
        if (!signed_headers.empty())
            signed_headers += ';';
        signed_headers += name;
    }
    // The header block already ends in a line feed, so the one added after it produces the empty
    // line that the format requires before the signed header names. Changing the order or number
    // of line feeds gives a signature the service will not accept.
    const std::string canonical_request = std::string(request.method) + "\n" + std::string(request.canonical_uri) +
                                          "\n" + std::string(request.canonical_query) + "\n" + canonical_headers +
                                          "\n" + signed_headers + "\n" + sha256_hex(request.body);
    // The first eight characters are the YYYYMMDD part of the YYYYMMDDTHHMMSSZ form. Scope and key
    // share this one value; if they differed, the signature would not verify.
    const std::string_view date_stamp = request.amz_date.substr(0, 8);
    const std::string scope = std::string(date_stamp) + "/" + std::string(request.region) + "/" +
                              std::string(request.service) + "/aws4_request";
    // The canonical request enters only as its SHA-256 digest, so the text to sign stays short
    // however many headers there are.
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(request.amz_date) + "\n" + scope + "\n" +
                                sha256_hex(bytes(canonical_request));
    const SecretBuffer key =
        sigv4_signing_key(request.secret_access_key, date_stamp, request.region, request.service);
    const std::string signature = ct::base::to_hex(hmac256(key.span(), to_sign).span());
    return "AWS4-HMAC-SHA256 Credential=" + std::string(request.access_key_id) + "/" + scope +
           ", SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

// A plain text search and not an XML parser: the first opening tag counts, a tag with attributes
// is not found, and entities such as &amp; stay undecoded. For "<Code>Throttling</Code>" and the
// tag "Code" the text starts at 6 and ends at 16.
std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag) {
    // Piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "<" + string.
    std::string open(1, '<');
    open += tag;
    open += '>';
    std::string close("</");
    close += tag;
    close += '>';
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::size_t text = start + open.size();
    // Searching from the start of the text skips a closing tag that stands earlier, and keeps
    // `end` from falling below `text`, where the length would wrap.
    const std::size_t end = xml.find(close, text);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(xml.substr(text, end - text));
}

std::optional<std::string> aws_error_code(std::string_view xml) {
    auto code = xml_tag_text(xml, "Code");
    // A code over 64 bytes is dropped whole, not shortened.
    if (!code || code->empty() || code->size() > 64)
        return std::nullopt;
    for (const char c : *code) {
        // Written as ASCII ranges so that the locale has no influence. One other character
        // discards the code: "Access Denied" gives nothing because of its space.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (!allowed)
            return std::nullopt;
    }
    return code;
}

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::json::find_member;
using ct::i18n::pick_text;

// The members of Unicode's word class (RE2's \w is ASCII only): letters, letter numbers,
// marks, decimal digits, connector punctuation, the Alphabetic symbols outside those
// categories and the two joiners.
#define CT_WORD_CLASS                                                                                \
    "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}" \
    "\\x{1F170}-\\x{1F189}\\x{200C}\\x{200D}"

// Four letters and 12 to 124 more characters make 16 to 128, which agrees with the limit of 128 in
// validate_aws_credential. In these patterns RE2's $ matches only at the very end, so a trailing
// line feed is refused.
constexpr std::string_view kAccessKeyPattern = "^AKIA[A-Z0-9]{12,124}$";
constexpr std::string_view kSecretKeyPattern = "^[A-Za-z0-9/+=]{20,256}$";
// Accepts "us-east-1" and "us-gov-west-1"; a further middle part, as in "us-iso-east-1", does not
// match.
constexpr std::string_view kRegionPattern = "^[a-z]{2}(-gov)?-[a-z]+-\\p{Nd}$";
// The part after "aws" lets other partitions such as "aws-cn" through, and the slash in the last
// class allows a role with a path.
constexpr std::string_view kRoleArnPattern = "^arn:aws[a-z-]*:iam::\\p{Nd}{12}:role/[" CT_WORD_CLASS "+=,.@/-]+$";
constexpr std::string_view kMfaArnPattern = "^arn:aws[a-z-]*:iam::\\p{Nd}{12}:mfa/[" CT_WORD_CLASS "+=,.@/-]+$";
constexpr std::string_view kHardwareTokenPattern = "^GAHT[A-Z0-9]+$";
// Unlike the ARN patterns this one has no slash, and it counts characters, not bytes.
constexpr std::string_view kSessionNamePattern = "^[" CT_WORD_CLASS "+=,.@-]{2,64}$";

#undef CT_WORD_CLASS

// Names the field but not its value, which matters because secret_access_key is reported through
// here too.
Error format_error(std::string_view field) {
    const std::string name(field);
    return Error::invalid(pick_text(name + " 格式不对", name + " has an invalid format"));
}

// A non-empty text member, else the default.
std::string text_or(const Json& config, std::string_view key, std::string_view fallback) {
    const auto text = ct::base::json::text_member(config, key);
    return std::string((text && !text->empty()) ? *text : fallback);
}

}  // namespace

// The match is partial, so a pattern must carry its own ^ and $ to cover the whole text. A pattern
// that does not compile counts as no match, so a faulty one refuses everything instead of letting
// it pass. The pattern is compiled anew on each call.
bool regex_is_match(std::string_view text, std::string_view pattern) {
    const re2::RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), re2::RE2::Quiet);
    return compiled.ok() && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled);
}

bool is_valid_aws_region(std::string_view region) { return regex_is_match(region, kRegionPattern); }

// Checks the fields one after another and returns the first error, so the order decides which
// message the user sees. Nothing is returned in part: the result carries the config and secret
// only when all checks have passed.
Result<CheckedCredential<AwsConfig>> validate_aws_credential(const Json& config, const Json& secrets) {
    CheckedCredential<AwsConfig> out;
    AwsConfig& c = out.config;

    auto access = string_option_max_chars(find_member(config, "access_key_id"), "access_key_id", 128);
    if (!access)
        return std::move(access).error();
    // Temporary keys start with ASIA and are refused, since they work only together with a session
    // token.
    if (!regex_is_match(*access, kAccessKeyPattern))
        return Error::invalid(pick_text("access_key_id 应为长期密钥（AKIA 开头）",
                                        "access_key_id must be a long-term key (starting with AKIA)"));
    c.access_key_id = std::move(*access);

    auto secret = secret_string_option(find_member(secrets, "secret_access_key"), "secret_access_key", 256);
    if (!secret)
        return std::move(secret).error();
    if (!regex_is_match(secret->view(), kSecretKeyPattern))
        return format_error("secret_access_key");

    c.region = text_or(config, "region", "us-east-1");
    if (!is_valid_aws_region(c.region))
        return Error::invalid(pick_text("非法或不支持的 region：" + c.region, "Invalid or unsupported region: " + c.region));

    const Json* role = find_member(config, "role_arn");
    // Absent, null and empty text all mean that no role is wanted. A value of another type, such
    // as a number, still goes on to the option check.
    if (role && !role->is_null() && !(role->is_string() && role->get_ref<const ct::base::json::String&>().empty())) {
        auto arn = string_option_max_chars(role, "role_arn", 2048);
        if (!arn)
            return std::move(arn).error();
        if (!regex_is_match(*arn, kRoleArnPattern))
            return format_error("role_arn");
        c.role_arn = std::move(*arn);
    }
    // 12 hours with a role and 36 without, so role_arn must be settled before this line. A
    // duration of 50000 is within the limit for a plain session but too long for a role.
    const std::int64_t max_duration = c.role_arn ? 43200 : 129600;

    auto serial = optional_string_option(find_member(config, "mfa_serial"), "mfa_serial", 256);
    if (!serial)
        return std::move(serial).error();
    // `serial` is a result that holds an optional, hence the two levels: the test above caught a
    // failure, `*serial` tells whether there is a value, and `**serial` is the text. Either an MFA
    // device ARN or a hardware token number will do.
    if (*serial && !regex_is_match(**serial, kMfaArnPattern) && !regex_is_match(**serial, kHardwareTokenPattern))
        return format_error("mfa_serial");
    c.mfa_serial = std::move(*serial);

    const Json* totp = find_member(config, "mfa_totp");
    if (totp && totp->is_object()) {
        auto type = string_option_max_chars(find_member(*totp, "type"), "mfa_totp.type", 64);
        if (!type)
            return std::move(type).error();
        auto name = string_option_max_chars(find_member(*totp, "name"), "mfa_totp.name", 128);
        if (!name)
            return std::move(name).error();
        // Comes after type and name have been read, so a malformed reference is reported before
        // the missing serial.
        if (!c.mfa_serial)
            return Error::invalid(pick_text("设置 mfa_totp 时必须同时设置 mfa_serial",
                                            "mfa_serial must be set when mfa_totp is set"));
        c.mfa_totp = MfaTotpRef{std::move(*type), std::move(*name)};
    }

    c.role_session_name = text_or(config, "role_session_name", "corsanth");
    // The default name takes the same path as a given one, so a new default has to satisfy the
    // pattern too.
    if (!regex_is_match(c.role_session_name, kSessionNamePattern))
        return format_error("role_session_name");

    auto external = optional_string_option(find_member(config, "external_id"), "external_id", 1224);
    if (!external)
        return std::move(external).error();
    c.external_id = std::move(*external);

    // Between 15 minutes and the limit chosen above; 3600 s applies when no duration is given.
    auto duration =
        int_option_in_range(find_member(config, "duration_seconds"), "duration_seconds", 900, max_duration, 3600);
    if (!duration)
        return std::move(duration).error();
    c.duration_seconds = *duration;

    out.secrets.emplace("secret_access_key", std::move(*secret));
    return out;
}

// Combines the session's keys and expiry with the region and role from the config. The expiry is
// converted first, so a bad one yields an error before any key is copied.
Result<AwsCredentialsAnswer> aws_credentials_result(const SessionCreds& session, const AwsConfig& config) {
    // Before 1970 is refused too: no service hands out credentials that expired then, and
    // the time text has no form for it.
    auto expiration = datetime_from_millis(session.expiration);
    if (!expiration)
        return Error::invalid(ct::i18n::pick_text("AWS 凭证有效期无效", "AWS credential expiration is invalid"));
    AwsCredentialsAnswer out;
    out.access_key_id = session.access_key_id;
    out.secret_access_key = session.secret_access_key;
    out.session_token = session.session_token;
    out.expiration = std::move(*expiration);
    out.region = config.region;
    out.role_arn = config.role_arn;
    return out;
}

// Updates the record inside write_back, where the two fields are independent: with keep_session
// set the stored session stays as it is while a new MFA code is still recorded. The lambda
// captures by reference and must therefore not outlive this call.
ct::base::Status store_aws_session(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                   const TokenWriteTarget& target, ct::vault::Kind expected_kind, bool keep_session,
                                   const SessionCreds& session, const std::optional<std::string>& mfa_code) {
    return write_back(vault, clock, target, expected_kind, [&](ct::vault::CredentialRecord& record) {
        if (!keep_session)
            ct::vault::set_json_field(record, "session", std::move(*to_json(session)));
        if (mfa_code)
            ct::vault::set_json_field(record, "last_mfa_code", ct::vault::fields::json_text(*mfa_code));
    });
}

}  // namespace ct::protocols
