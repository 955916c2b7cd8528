/*
 * Builds the text that ties an approval to a credential's configuration. The record's kind, HTTP
 * and protocol configuration and attributes are gathered into one object, joined with the
 * operation and the cleaned parameters, and written canonically as a whole. Two runs match only if
 * these texts are equal, so adding or renaming a member here changes the text for every
 * credential.
 */
#include "ct-core/credential_binding.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"

namespace ct::core {

using ct::base::json::Json;
using ct::base::json::text;

namespace {

// Drops null members but keeps null array elements, whose positions carry meaning:
// {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
Json without_nulls(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items())
            if (!member.is_null())
                out[key] = without_nulls(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value)
            out.push_back(without_nulls(element));
        return out;
    }
    return value;
}

}  // namespace

ct::base::Result<std::string> credential_binding_text(const ct::vault::CredentialRecord& record,
                                                      std::string_view operation, const Json& params) {
    Json credential = Json::object();
    credential["kind"] = text(ct::vault::kind_name(record.kind.value_or(ct::vault::Kind::static_)));
    if (record.http) {
        const auto http = ct::base::json::write_compact(ct::vault::http_config_to_json(*record.http));
        credential["http"] = Json::parse(http.begin(), http.end());
    } else {
        credential["http"] = nullptr;
    }
    credential["protocol"] = record.config ? Json(**record.config) : Json(nullptr);
    Json attributes = Json::object();
    for (const auto& [key, value] : record.attributes)
        attributes[text(key)] = text(value);
    credential["attributes"] = std::move(attributes);
    Json binding = Json::object();
    binding["credential"] = std::move(credential);
    binding["operation"] = text(operation);
    // Parameters that are not an object count as an empty one, so null, {} and {"a":null} all bind
    // to the same text.
    binding["params"] = params.is_object() ? without_nulls(params) : Json::object();
    auto written = ct::base::json::write_canonical(binding);
    if (!written)
        return ct::base::coded_error("invalid_json");
    return written;
}

}  // namespace ct::core
