/*
 * Derives time-based codes from a Base32 key and runs the two operations around that: checking a
 * credential at setup and computing codes for a stored one. At setup the given text is a bare key
 * or an otpauth link; a link is first split into key text and settings, the key is decoded to
 * prove it usable, and its text is stored in normalised form. Later totp_codes loads the record,
 * decodes that text with the same decoder and runs the HMAC step once or twice. No state is kept
 * between calls.
 */
#include "ct-protocols/totp.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "ct-base/crypto.hpp"
#include "ct-base/utf.hpp"
#include "ct-base/ascii_case.hpp"
#include "ct-i18n/language.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-net/percent_encoding.hpp"
#include "ct-net/url.hpp"
#include "ct-protocols/options.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::crypto::HashAlgorithm;

namespace {

// The value of an RFC 4648 Base32 character after ASCII upper-casing; -1 for any other.
int base32_value(char32_t c) {
    // Works on whole code points, so a non-ASCII character, U+FFFD included, falls outside the
    // three ranges and gives -1.
    if (c >= 'a' && c <= 'z')
        c = c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z')
        return static_cast<int>(c - 'A');
    // The digits follow the 26 letters: '2' gives 26 and '7' gives 31, while 0, 1, 8 and 9 have no
    // value.
    if (c >= '2' && c <= '7')
        return static_cast<int>(c - '2') + 26;
    return -1;
}

// Number of whole periods since time 0: 59 seconds with a period of 30 gives 1. A period of 0 with
// a positive time divides to infinity and ends in the upper limit.
std::uint64_t step_counter(double time, std::uint64_t period) {
    const double steps = std::floor(time / static_cast<double>(period));
    // NaN (0/0) and negative times count from step 0; 2^64 and beyond saturate.
    if (!(steps > 0))
        return 0;
    // The literal is 2^64, which a double holds exactly. Converting a double outside the integer's
    // range is undefined, so both limits must be dealt with before the cast.
    if (steps >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(steps);
}

}  // namespace

// Collects five bits per character and emits a byte whenever eight are there. "MZXW6" is 25 bits,
// so it gives the three bytes of "foo" and drops one bit. Text with nothing but ignored characters
// gives an empty key, not an error; the minimum length is the caller's check.
Result<SecretBuffer> decode_totp_secret(std::string_view text) {
    // The characters that count, as code points: white space and "-" dropped first, so a
    // trailing "=" run is found after them.
    std::u32string kept;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = ct::base::decode_utf8_char(text, pos);
        pos += c.length;
        if (c.valid && (ct::base::is_white_space(c.code_point) || c.code_point == U'-'))
            continue;
        // Malformed UTF-8 becomes U+FFFD, which has no Base32 value, so it makes the decoding fail
        // instead of being skipped unnoticed.
        kept.push_back(c.valid ? c.code_point : U'\uFFFD');
    }
    // Strips only the run at the end; a "=" with a Base32 character after it stays and is rejected
    // below.
    while (!kept.empty() && kept.back() == U'=')
        kept.pop_back();

    SecretBuffer out;
    // Covers the largest possible output: 16 characters reserve 11 bytes for the 10 they yield.
    out.reserve(kept.size() * 5 / 8 + 1);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char32_t c : kept) {
        const int value = base32_value(c);
        if (value < 0) {
            // `kept` holds key text in an ordinary string, so it is overwritten by hand on this
            // exit as well as on the normal one.
            ct::base::secure_wipe(kept.data(), kept.size() * sizeof(char32_t));
            return Error::invalid(
                ct::i18n::pick_text("TOTP 密钥不是合法的 Base32", "TOTP secret is not valid Base32"));
        }
        // For "MZ", M (12) leaves 5 bits pending; Z (25) makes the value 12 * 32 + 25 = 409 with
        // 10 pending. The upper eight bits give 409 >> 2 = 102, the letter "f", and the lower two
        // stay for the next character.
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        pending += 5;
        // At most 7 bits wait before a character and 12 after it, so one byte per round is enough.
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
            bits &= (1u << pending) - 1;
        }
    }
    ct::base::secure_wipe(kept.data(), kept.size() * sizeof(char32_t));
    bits = 0;
    return out;
}

// Hashes the step counter with the key, cuts a 31-bit number out of the result and keeps its last
// `digits` decimal digits. The period should be the one the key was set up with, since it alone
// decides which counter a time falls into.
std::string totp_code(std::span<const std::uint8_t> key, double time, std::uint32_t digits, std::uint64_t period,
                      std::string_view algorithm) {
    const std::uint64_t counter = step_counter(time, period);
    std::uint8_t message[8];
    // The counter goes in big-endian, highest byte first: counter 1 becomes seven zero bytes and a
    // 1. Another byte order would give codes no other authenticator agrees with.
    for (int i = 0; i < 8; ++i)
        message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    // The comparison is case-sensitive: "sha256" would select SHA-1, which is why a link's
    // algorithm is upper-cased when read.
    const HashAlgorithm hash = algorithm == "SHA256"   ? HashAlgorithm::sha256
                               : algorithm == "SHA512" ? HashAlgorithm::sha512
                                                       : HashAlgorithm::sha1;
    const SecretBuffer mac = ct::base::crypto::hmac(hash, key, message);
    // The low four bits of the last byte choose where the number starts, 0 to 15. Four bytes from
    // there end at index 18 at the latest, inside even the 20 bytes of SHA-1. A last byte of 0x5a
    // selects bytes 10 to 13.
    const std::size_t offset = mac[mac.size() - 1] & 0x0f;
    // Clearing the top bit keeps the number at 2147483647 or below, so signed and unsigned
    // readings agree.
    const std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    // 10^digits in wrapping 32-bit arithmetic; from 32 digits on it wraps to 0, and the
    // number is then taken whole rather than divided by zero.
    std::uint32_t modulus = 1;
    // With 6 digits the modulus is 1000000, so 1234567890 becomes 567890.
    for (std::uint32_t i = 0; i < digits && modulus != 0; ++i)
        modulus *= 10;
    const std::uint32_t code = modulus == 0 ? number : number % modulus;
    std::string text = std::to_string(code);
    // The remainder loses its leading zeros: with 6 digits, 42 has to become "000042".
    if (text.size() < digits)
        text.insert(0, digits - text.size(), '0');
    return text;
}

namespace {

using ct::base::SecretString;
using ct::base::json::find_member;
using ct::base::json::String;
using ct::i18n::pick_text;

// The names must match what totp_code compares with. A name added only here would pass setup and
// then yield SHA-1 codes.
constexpr std::string_view kTotpAlgorithms[] = {"SHA1", "SHA256", "SHA512"};

String json_text(std::string_view s) { return String(s.data(), s.size()); }

// A signed 64-bit decimal with an optional leading sign and nothing else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    // std::from_chars accepts "-" but not "+", so the plus is taken off by hand; without the
    // second test "+-5" would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, values beyond 64 bits and trailing characters: for "6x" the parse stops
    // before the x, so `end` is not the end of the text.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The label of an otpauth link: leading "/" removed, percent-decoded, read as UTF-8.
std::string link_label(std::string_view path) {
    // Slashes go before decoding, so an encoded "%2F" at the start stays part of the label.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string bytes;
    ct::net::percent::append_decoded(bytes, path);
    return ct::base::utf8_lossy(bytes);
}

// What setup knows after looking at the input. For a bare key `fields` stays an empty object, so
// each setting comes from the config or its default.
struct LinkReading {
    SecretString key_text;
    Json fields = Json::object();  // issuer, account, digits, period, algorithm as the link gives them
};

// Clears the parsed link's query and path, which hold the key and the account, when the
// reading ends.
struct UrlWiper {
    // A reference, so the destructor acts on the link as it stands when the reading ends. The
    // wiper must be declared after the link it refers to, because locals are destroyed in reverse
    // order.
    std::optional<ct::net::Url>& url;
    ~UrlWiper() {
        if (!url)
            return;
        if (url->query)
            ct::base::secure_wipe(url->query->data(), url->query->size());
        ct::base::secure_wipe(url->path.data(), url->path.size());
    }
};

// Splits a link into its key text and settings. It only extracts: the key is not decoded here and
// number ranges are not checked, both being left to validate_totp_credential.
Result<LinkReading> read_otpauth_link(std::string_view text) {
    auto url = ct::net::parse_url(text);
    const UrlWiper wiper{url};
    if (!url)
        return Error::invalid(pick_text("otpauth URI 格式错误", "Malformed otpauth URI"));
    if (!url->has_host || ct::base::ascii_lower(url->host) != "totp")
        return Error::invalid(
            pick_text("只支持 otpauth://totp（不支持 hotp）", "Only otpauth://totp is supported (hotp is not)"));

    std::map<std::string, SecretString> query;
    // A repeated parameter overwrites the earlier one, so the last wins. Names are matched
    // exactly, case included.
    for (auto& pair : ct::net::parse_form(url->query.value_or(std::string())))
        query[pair.name] = std::move(pair.value);
    // The pointer refers into `query`, which must not change while one is in use.
    auto param = [&](std::string_view name) -> const SecretString* {
        const auto it = query.find(std::string(name));
        return it == query.end() ? nullptr : &it->second;
    };

    LinkReading out;
    const SecretString* secret = param("secret");
    const Json secret_value = secret ? Json(json_text(secret->view())) : Json();
    // A missing parameter is passed as nullptr and an empty one as an empty text, so the option
    // reader can tell them apart.
    auto key = secret_string_option(secret ? &secret_value : nullptr,
                                    pick_text("otpauth URI 中的 secret", "secret in the otpauth URI"), 500);
    if (!key)
        return std::move(key).error();
    out.key_text = std::move(*key);

    const std::string label = link_label(url->path);
    std::optional<std::string> label_issuer;
    std::string account;
    // The split follows the percent-decoding, so "%3A" separates as well. "/Bank:%20ann" gives
    // issuer "Bank" and account "ann"; only the first colon counts.
    if (const auto colon = label.find(':'); colon != std::string::npos) {
        label_issuer = label.substr(0, colon);
        account = std::string(ct::base::trim_white_space(std::string_view(label).substr(colon + 1)));
    } else {
        account = std::string(ct::base::trim_white_space(label));
    }

    // The parameter beats the issuer in the label, even when it is empty.
    if (const SecretString* issuer = param("issuer"))
        out.fields["issuer"] = json_text(issuer->view());
    else if (label_issuer)
        out.fields["issuer"] = json_text(*label_issuer);
    out.fields["account"] = json_text(account);
    // A value that is not a number is left out, so the default applies. A number out of range is
    // kept and fails later: "digits=abc" is ignored, "digits=12" is refused.
    for (const std::string_view name : {std::string_view("digits"), std::string_view("period")})
        if (const SecretString* value = param(name))
            if (const auto number = parse_signed_decimal(value->view()))
                out.fields[json_text(name)] = *number;
    if (const SecretString* algorithm = param("algorithm"))
        out.fields["algorithm"] = json_text(ct::base::ascii_upper(algorithm->view()));
    return out;
}

// The stored form of a key text: ASCII upper case, without white space, "-" or trailing "=".
SecretString normalised_key(std::string_view text) {
    // Drops the same characters as decode_totp_secret, so the stored text decodes to the key that
    // was checked: "abcd-efgh ==" becomes "ABCDEFGH".
    SecretString out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = ct::base::decode_utf8_char(text, pos);
        const bool dropped = c.valid && (ct::base::is_white_space(c.code_point) || c.code_point == U'-');
        if (!dropped)
            for (std::size_t i = 0; i < c.length; ++i)
                out.push_back(ct::base::ascii_upper(text[pos + i]));
        pos += c.length;
    }
    while (!out.empty() && out.view().back() == '=')
        out.pop_back();
    return out;
}

}  // namespace

// The key is judged before any setting, so a bad key is the first error reported. Each later check
// returns at its first failure, and nothing is stored here; the caller receives the config and
// secrets.
Result<CheckedCredential<TotpConfig>> validate_totp_credential(const Json& config, const Json& secrets) {
    auto given = secret_string_option(find_member(secrets, "secret"), pick_text("TOTP 密钥", "TOTP secret"), 2000);
    if (!given)
        return std::move(given).error();
    const std::string_view trimmed = ct::base::trim_white_space(given->view());

    LinkReading link;
    const bool is_link =
        trimmed.size() >= 10 && ct::base::ascii_lower(trimmed.substr(0, 10)) == "otpauth://";
    if (is_link) {
        auto read = read_otpauth_link(trimmed);
        if (!read)
            return std::move(read).error();
        link = std::move(*read);
    } else {
        link.key_text = SecretString(trimmed);
    }

    // The decoded bytes serve only for the checks; what gets stored is the key's text.
    auto key = decode_totp_secret(link.key_text.view());
    if (!key)
        return std::move(key).error();
    // 16 Base32 characters make exactly 10 bytes. 15 hold 75 bits, which decode to 9 bytes and are
    // refused.
    if (key->size() < 10)
        return Error::invalid(
            pick_text("TOTP 密钥太短（至少 80 位）", "TOTP secret is too short (at least 80 bits)"));

    // A config value wins whenever it is present and not null, even as an empty text.
    auto field = [&](std::string_view name) -> const Json* {
        const Json* value = find_member(config, name);
        return (value && !value->is_null()) ? value : find_member(link.fields, name);
    };
    CheckedCredential<TotpConfig> out;
    TotpConfig& c = out.config;
    auto issuer = optional_string_option(field("issuer"), "issuer", 200);
    if (!issuer)
        return std::move(issuer).error();
    c.issuer = std::move(*issuer);
    auto account = optional_string_option(field("account"), "account", 200);
    if (!account)
        return std::move(account).error();
    c.account = std::move(*account);
    // The accepted range is small and positive, so the cast to unsigned loses nothing; the same
    // holds for the period.
    auto digits = int_option_in_range(field("digits"), "digits", 6, 8, 6);
    if (!digits)
        return std::move(digits).error();
    c.digits = static_cast<std::uint32_t>(*digits);
    auto period = int_option_in_range(field("period"), "period", 15, 300, 30);
    if (!period)
        return std::move(period).error();
    c.period = static_cast<std::uint64_t>(*period);
    auto algorithm = enum_option(field("algorithm"), "algorithm", kTotpAlgorithms, "SHA1");
    if (!algorithm)
        return std::move(algorithm).error();
    c.algorithm = std::move(*algorithm);

    // Only the key text is stored as the secret, even when a whole link was given; the link's
    // settings already went into the config.
    out.secrets.emplace("secret", normalised_key(link.key_text.view()));
    return out;
}

namespace {

// The largest digit count whose modulus 10^digits fits the code's 32-bit arithmetic; setup
// stores 6 to 8, so more means a damaged record (and padding to it could be huge).
constexpr std::uint32_t kMaxTotpDigits = 9;

Error totp_corrupted() { return Error::invalid(pick_text("TOTP 配置已损坏", "TOTP configuration is corrupted")); }

}  // namespace

// Checks the record from the outside in, kind, config and then key, so a credential of another
// kind is named as such and not reported as corrupted.
Result<TotpCodes> totp_codes(const ct::vault::Vault& vault, const ct::base::Clock& clock, std::string_view type,
                             std::string_view name) {
    auto found = ct::vault::get_credential(vault, type, name);
    if (!found)
        return std::move(found).error();
    const ct::vault::CredentialRecord& record = found->record;
    // A record without a kind counts as static and is refused here.
    if (record.kind.value_or(ct::vault::Kind::static_) != ct::vault::Kind::totp) {
        const std::string quoted = "\"" + found->type + "/" + found->name + "\"";
        return Error::invalid(quoted + pick_text(" 不是 TOTP 凭证", " is not a TOTP credential"));
    }
    if (!record.config)
        return totp_corrupted();
    auto config = read_totp_config(record.config->get());
    // The zero check has to come before the remainder below, which would otherwise divide by zero.
    if (!config || config->period == 0 || config->digits > kMaxTotpDigits)
        return totp_corrupted();
    // Points into `found`, which lives until the function returns.
    const ct::base::SecretString* secret = nullptr;
    if (record.secrets)
        if (const auto it = record.secrets->find("secret"); it != record.secrets->end())
            secret = &it->second;
    if (!secret)
        return totp_corrupted();
    auto key = decode_totp_secret(secret->view());
    if (!key)
        return std::move(key).error();

    const std::int64_t now_ms = clock.now_unix_millis();
    // Times before 1970 count as 0, because converting a negative double to an unsigned integer is
    // undefined.
    const double t = now_ms < 0 ? 0.0 : static_cast<double>(now_ms) / 1000.0;
    const std::uint64_t whole = static_cast<std::uint64_t>(std::floor(t));
    TotpCodes out;
    // At 1000 seconds with a period of 30, 1000 % 30 is 10, so 20 remain. Exactly on a boundary
    // the result is the full period, never 0.
    out.remaining_seconds = config->period - whole % config->period;
    out.code = totp_code(key->span(), t, config->digits, config->period, config->algorithm);
    // Adding one period moves the counter on by one step. Both codes and the remaining time come
    // from the same clock reading, so they cannot disagree about the step.
    if (out.remaining_seconds <= 5)
        out.next_code = totp_code(key->span(), t + static_cast<double>(config->period), config->digits,
                                  config->period, config->algorithm);
    out.issuer = std::move(config->issuer);
    out.account = std::move(config->account);
    return out;
}

}  // namespace ct::protocols
