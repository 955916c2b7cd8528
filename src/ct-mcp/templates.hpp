// The credential template catalogue: the four built-in generic templates plus the two
// optional catalogue files of the install's templates folder, read once per process. A
// template says which fields a credential has, which are secret, how they go into a request,
// how it is verified and which hosts it is meant for; its hosts and test URL decide where a
// typed secret may be sent, so a file is read only when the trust rule holds for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-platform/trust.hpp"

namespace re2 {
class RE2;
}

namespace ct::mcp {

// The template's own forms of a proxy configuration's parts. They are not the vault's stored
// records: a template's test request may leave its method out.
struct BasicAuth {
    std::string username;
    std::string password;
};

struct InjectRule {
    std::map<std::string, std::string> headers;  // empty counts as absent
    std::map<std::string, std::string> query;    // empty counts as absent
    std::optional<BasicAuth> basic;
};

struct TestRequest {
    std::optional<std::string> method;
    std::string url;
    std::map<std::string, std::string> headers;  // empty counts as absent
    std::map<std::string, std::string> query;    // empty counts as absent
};

struct TemplateField {
    std::string name;
    std::string label;
    bool secret = false;
    bool required = false;
    std::optional<ct::base::json::JsonBox> default_value;  // any JSON value but null
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> options;
};

struct OAuthTemplate {
    std::string authorization_url;
    std::string token_url;
    std::vector<std::string> scopes;
    std::map<std::string, std::string> extra_auth_params;
    std::optional<std::string> token_auth_method;
};

struct CredentialTemplate {
    std::string id;
    std::string name;
    std::string source;
    std::optional<std::string> docs;
    std::string kind;
    std::vector<TemplateField> fields;
    std::optional<InjectRule> inject;
    std::optional<TestRequest> test;
    std::vector<std::string> hosts;
    std::optional<OAuthTemplate> oauth2;
    std::optional<std::uint64_t> client_timeout_hint_s;
};

// The document of a catalogue file.
struct Catalog {
    std::vector<CredentialTemplate> templates;
};

// The writers: each absent part left out, except a test request's method (null when absent).
ct::base::json::Json inject_rule_json(const InjectRule& rule);
ct::base::json::Json test_request_json(const TestRequest& test);
// `default`, `description` and `options` only when the field has them.
ct::base::json::Json template_field_json(const TemplateField& field);
// All five members, `token_auth_method` null when absent.
ct::base::json::Json oauth_template_json(const OAuthTemplate& oauth);

// One catalogue text: exactly one JSON document (a byte-order mark or text after it fails),
// no key twice in any object, every record an object of the right types. Unknown keys are
// skipped; null counts as absent only for the optional members without a default.
std::optional<Catalog> parse_catalog(std::string_view text);

// The four generic templates, in the order bearer, header, query, basic.
std::vector<CredentialTemplate> builtin_templates();

// The client time-out hints by template id, as a JSON object of {"client_timeout_hint_s": n}.
extern const std::string_view TIMEOUT_HINTS_JSON;

// The templates of `folder`/`file_name` in file order, each without its own hint taking the
// hint of its exact id; empty when the file is missing, untrusted, reached through a link or
// not one valid catalogue.
std::vector<CredentialTemplate> read_catalog_file(const std::filesystem::path& folder, std::string_view file_name,
                                                  const ct::platform::PathTrustCheck& trusted = ct::platform::check_path_chain_trusted);

// Built-ins, then catalog.json, then n8n-catalog.json of `folder`; an entry whose lower-cased
// id an earlier one already has is dropped.
std::vector<CredentialTemplate> build_template_catalog(const std::filesystem::path& folder,
                                                       const ct::platform::PathTrustCheck& trusted = ct::platform::check_path_chain_trusted);

// The process's catalogue over the install's templates folder, built on the first call.
const std::vector<CredentialTemplate>& template_catalog();

// The first entry whose lower-cased id equals the id trimmed of white space and lower-cased.
const CredentialTemplate* find_template(const std::vector<CredentialTemplate>& catalog, std::string_view id);
const CredentialTemplate* find_template(std::string_view id);

// The distinct placeholder names of the present texts, in order of first appearance.
std::vector<std::string> template_placeholders(const std::vector<std::optional<std::string>>& texts);

// "{{ name }}": capture group 1 is the name; the white space is Unicode's.
const re2::RE2& PLACEHOLDER_RE();
// A lower-case DNS name of two or more labels, optionally behind "*.".
const re2::RE2& HOST_NAME_RE();
// A whole-string match of HOST_NAME_RE.
bool is_template_host_name(std::string_view host);

}  // namespace ct::mcp
