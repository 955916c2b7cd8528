#include "ct-protocols/jwt_kind.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-protocols/jwt.hpp"
#include "ct-protocols/options.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::json::find_member;
using ct::base::json::JsonBox;
using ct::i18n::pick_text;

namespace {

// Claims that minting sets from dedicated fields (nbf and jti are kept out as well).
constexpr std::string_view kReservedClaims[] = {"iss", "sub", "aud", "iat", "exp", "nbf", "jti"};
constexpr std::string_view kReservedHeader[] = {"alg", "typ", "kid"};

Result<std::optional<JsonBox>> audience_option(const Json* value) {
    if (!value || value->is_null() || (value->is_string() && value->get_ref<const ct::base::json::String&>().empty()))
        return std::optional<JsonBox>();
    if (value->is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < value->size(); ++i) {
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

    auto lifetime = int_option_in_range(find_member(config, "lifetime_seconds"), "lifetime_seconds", 30, 86400, 1200);
    if (!lifetime)
        return std::move(lifetime).error();
    c.lifetime_seconds = *lifetime;

    auto key = secret_string_option(find_member(secrets, "key"), "key", 10000);
    if (!key)
        return std::move(key).error();
    auto usable = check_signing_key(c.algorithm, key->view());
    if (!usable)
        return std::move(usable).error();
    out.secrets.emplace("key", std::move(*key));
    return out;
}

}  // namespace ct::protocols
