// The check that every HTTP configuration passes before it is stored with a credential: a
// configuration may send the credential only to the hosts it names, may not inject into
// headers that control the connection, and a session-chosen test request may not read out
// secret fields.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"

namespace ct::proxy {

// What the {{field}} templates of one credential may refer to. Secret texts are wiped when
// released.
struct TemplateValues {
    base::SecretString value;                                // static kinds only; else empty
    std::map<std::string, base::SecretString> secret_fields;  // static kinds only
    std::map<std::string, std::string> fields;                // the attributes, every kind
};

TemplateValues template_values(const vault::CredentialRecord& record);

// The text a {{field}} reference names: a secret field, then a plain field, then (for the name
// "value" only, and only when it is not empty) the credential's value. The view lives as long
// as `values`.
std::optional<std::string_view> lookup_template_value(const TemplateValues& values, std::string_view name);

// The text with every {{field}} reference replaced by its looked-up text, inserted as it is
// (an inserted text is never scanned again). The first unknown field fails the whole
// expansion with "Missing field {}", and no partial text is made.
base::Result<base::SecretString> expand_template(std::string_view text, const TemplateValues& values);

// Whether a header name is 1 to 100 HTTP token characters.
bool valid_header_name(std::string_view name);

// The value forms of configurations and of their parts (null when absent), and their equality
// (objects compared key by key regardless of order; absent equals only absent).
base::json::Json http_config_value(const std::optional<vault::HttpConfig>& config);
base::json::Json inject_rule_value(const std::optional<vault::InjectRule>& rule);
bool same_http_config(const std::optional<vault::HttpConfig>& a, const std::optional<vault::HttpConfig>& b);

// The checks of a session's change (members `inject`, `allowed_hosts`, `test`, each checked
// only when present) that need no credential: the hosts, the shape of the injection rule and
// its header names that carry no {{field}} reference, the test request's method, URL and
// maps. Whatever passes may still fail validate_http_config, which sees the credential;
// nothing that fails here passes it. The same messages as validate_http_config.
base::Status check_http_config_change_shape(const base::json::Json& change);

// Builds the configuration to store from a session's JSON value for `record`. A test request
// equal to `stored_test` is kept without further checks; `unrestricted_test` lets a test
// request use any method and reference secret fields (the `set` operation passes true).
// Fails with the first broken rule's message, in the process language.
base::Result<vault::HttpConfig> validate_http_config(const base::json::Json& config,
                                                     const vault::CredentialRecord& record,
                                                     const std::optional<vault::TestRequest>& stored_test = std::nullopt,
                                                     bool unrestricted_test = true);

}  // namespace ct::proxy
