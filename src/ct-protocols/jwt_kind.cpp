/*
 * Checks the setup of a JWT signing credential and later mints tokens from the stored record.
 * Validation reads the options one by one, returns the first error, and ends with a trial read of
 * the key against the chosen algorithm. Minting loads the record, computes the expiry from the
 * clock, lays the dedicated fields over the stored claims and header, and hands both to sign_jwt.
 * The reserved name lists tie the two halves together: what minting writes itself may not be
 * supplied as a free claim or header member.
 */
#include "ct-protocols/jwt_kind.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-protocols/jwt.hpp"
#include "ct-protocols/options.hpp"
#include "ct-protocols/token_store.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::json::find_member;
using ct::base::json::JsonBox;
using ct::i18n::pick_text;

namespace {

// Claims that minting sets from dedicated fields (nbf and jti are kept out as well).
constexpr std::string_view kReservedClaims[] = {"iss", "sub", "aud", "iat", "exp", "nbf", "jti"};
// These come from elsewhere: sign_jwt sets alg and typ, and mint_jwt sets kid from the key_id
// option.
constexpr std::string_view kReservedHeader[] = {"alg", "typ", "kid"};

// Gives no value for an absent, null or empty audience, and otherwise keeps the shape it was
// given: a string stays a string and an array stays an array, with its order and duplicates. An
// empty array is therefore kept as an empty array, not treated as absent.
Result<std::optional<JsonBox>> audience_option(const Json* value) {
    if (!value || value->is_null() || (value->is_string() && value->get_ref<const ct::base::json::String&>().empty()))
        return std::optional<JsonBox>();
    if (value->is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < value->size(); ++i) {
            // The index goes into the option name, so the second item is checked under the name
            // audience[1].
            auto item = string_option_max_chars(&(*value)[i], "audience[" + std::to_string(i) + "]", 300);
            if (!item)
                return std::move(item).error();
            out.push_back(ct::base::json::String(item->data(), item->size()));
        }
        return std::optional<JsonBox>(JsonBox(std::move(out)));
    }
    auto text = string_option_max_chars(value, "audience", 300);
    if (!text)
        return std::move(text).error();
    return std::optional<JsonBox>(JsonBox(Json(ct::base::json::String(text->data(), text->size()))));
}

}  // namespace

Result<CheckedCredential<JwtConfig>> validate_jwt_credential(const Json& config, const Json& secrets) {
    CheckedCredential<JwtConfig> out;
    JwtConfig& c = out.config;

    // Read first because the key check at the end depends on it; ES256 applies when the config
    // names none.
    auto algorithm = enum_option(find_member(config, "algorithm"), "algorithm", kJwtAlgorithms, "ES256");
    if (!algorithm)
        return std::move(algorithm).error();
    c.algorithm = std::move(*algorithm);

    auto audience = audience_option(find_member(config, "audience"));
    if (!audience)
        return std::move(audience).error();
    c.audience = std::move(*audience);

    auto claims = json_object_option(find_member(config, "claims"), "claims", 8192);
    if (!claims)
        return std::move(claims).error();
    c.claims = std::move(*claims);
    // Only the top level of the claims is searched, so a nested object may hold a member called
    // exp.
    for (const std::string_view reserved : kReservedClaims)
        if (find_member(*c.claims, reserved)) {
            const std::string name(reserved);
            return Error::invalid(pick_text("claims 不能包含保留字段 " + name + "，请使用对应的专用参数",
                                            "claims must not contain reserved field " + name +
                                                "; use the corresponding dedicated parameter instead"));
        }

    auto header = json_object_option(find_member(config, "header"), "header", 2048);
    if (!header)
        return std::move(header).error();
    c.header = std::move(*header);
    for (const std::string_view reserved : kReservedHeader)
        if (find_member(*c.header, reserved)) {
            const std::string name(reserved);
            return Error::invalid(pick_text("header 不能包含 " + name, "header must not contain " + name));
        }

    // Lets one loop read three options that differ only in name, limit and destination. The
    // pointers lead into the local result, which outlives the loop.
    struct OptionalText {
        std::string_view key;
        std::size_t max;
        std::optional<std::string>* out;
    };
    for (const OptionalText& field : {OptionalText{"issuer", 300, &c.issuer}, OptionalText{"subject", 300, &c.subject},
                                      OptionalText{"key_id", 200, &c.key_id}}) {
        auto text = optional_string_option(find_member(config, field.key), field.key, field.max);
        if (!text)
            return std::move(text).error();
        *field.out = std::move(*text);
    }

    // Between 30 seconds and one day (86400 seconds), with 20 minutes (1200 seconds) as the
    // default.
    auto lifetime = int_option_in_range(find_member(config, "lifetime_seconds"), "lifetime_seconds", 30, 86400, 1200);
    if (!lifetime)
        return std::move(lifetime).error();
    c.lifetime_seconds = *lifetime;

    auto key = secret_string_option(find_member(secrets, "key"), "key", 10000);
    if (!key)
        return std::move(key).error();
    // Used as a yes or no test: the copy it returns is dropped, and the key read above is what
    // gets stored. It must come before the move below, which empties that key.
    auto usable = check_signing_key(c.algorithm, key->view());
    if (!usable)
        return std::move(usable).error();
    out.secrets.emplace("key", std::move(*key));
    return out;
}

}  // namespace ct::protocols

namespace ct::protocols {

Result<JsonBox> mint_jwt(const ct::vault::Vault& vault, const ct::base::Clock& clock, std::string_view type,
                         std::string_view name) {
    auto found = ct::vault::get_credential(vault, type, name);
    if (!found)
        return std::move(found).error();
    const ct::vault::CredentialRecord& record = found->record;
    // A record without a kind counts as static and is refused here too.
    if (record.kind.value_or(ct::vault::Kind::static_) != ct::vault::Kind::jwt) {
        const std::string pair = quoted_credential(type, name);
        return Error::invalid(pick_text(pair + " 不是 JWT 签发凭证", pair + " is not a JWT signing credential"));
    }
    // Built once because five different failures below share it: no config, an unreadable config,
    // no key, an expiry that overflows, and an expiry that cannot be written as a date.
    const Error corrupted = Error::invalid(pick_text("JWT 配置已损坏", "JWT configuration is corrupted"));
    if (!record.config)
        return corrupted;
    auto config = read_jwt_config(record.config->get());
    if (!config)
        return corrupted;
    const ct::base::SecretString* key = find_secret_field(record, "key");
    if (!key)
        return corrupted;

    // A stored lifetime is used as stored; one whose end no answer can write (an edited
    // record) is refused rather than overflowing.
    const std::int64_t now = ct::base::unix_now_secs(clock);
    std::int64_t exp = 0;
    std::int64_t exp_ms = 0;
    // The seconds go into the exp claim and the milliseconds into the answer's date. With now at
    // 1700000000 and a lifetime of 1200, exp is 1700001200 and exp_ms is 1700001200000. The
    // addition must stand first, as the multiplication reads its result.
    if (__builtin_add_overflow(now, config->lifetime_seconds, &exp) || __builtin_mul_overflow(exp, 1000, &exp_ms))
        return corrupted;
    const auto expires_at = datetime_from_millis(exp_ms);
    if (!expires_at)
        return corrupted;

    // A stored value that is not an object counts as empty. The fields below are assigned after
    // the copy, so they win over stored claims of the same names.
    Json claims = config->claims->is_object() ? *config->claims : Json::object();
    claims["iat"] = now;
    claims["exp"] = exp;
    if (config->issuer)
        claims["iss"] = ct::base::json::String(config->issuer->data(), config->issuer->size());
    if (config->subject)
        claims["sub"] = ct::base::json::String(config->subject->data(), config->subject->size());
    // The first star opens the optional and the second the box, so a string or an array goes in
    // unchanged.
    if (config->audience)
        claims["aud"] = **config->audience;
    Json header = config->header->is_object() ? *config->header : Json::object();
    if (config->key_id)
        header["kid"] = ct::base::json::String(config->key_id->data(), config->key_id->size());

    auto token = sign_jwt(config->algorithm, key->view(), claims, header);
    if (!token)
        return std::move(token).error();
    Json answer = Json::object();
    answer["access_token"] = ct::base::json::String(token->data(), token->size());
    answer["token_type"] = "Bearer";
    // The same instant as the exp claim, so a client can plan renewal without decoding the token.
    answer["expires_at"] = ct::base::json::String(expires_at->data(), expires_at->size());
    return JsonBox(std::move(answer));
}

}  // namespace ct::protocols
