/*
 * Builds the process's catalog of credential templates from four built-in entries and two JSON
 * files, and looks entries up by id. A file's text passes through parse_catalog, whose record
 * readers turn JSON objects into structs and stop at the first error, so a file with one bad
 * record adds nothing. The sources are merged in a fixed order, and the first entry with a given
 * lower-cased id wins. Separate writers turn the structs back into JSON, and two compiled patterns
 * recognise placeholders and host names.
 */
#include "ct-mcp/templates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-base/utf.hpp"

namespace ct::mcp {

namespace fs = std::filesystem;

using ct::base::Error;
using ct::base::Result;
using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::base::json::RecordReader;
using ct::base::json::text;

// Keyed by template id and parsed by timeout_hint on its first call. The text has to stay valid
// JSON, since Json::parse throws on a syntax error.
const std::string_view TIMEOUT_HINTS_JSON =
    R"({"openai":{"client_timeout_hint_s":600},"anthropic":{"client_timeout_hint_s":600}})";

namespace {

// --- Reading. Every record must be an object; the whole document was checked for repeated
// keys before any record is read.

Result<RecordReader> open_record(const Json& value, std::string_view record,
                                 std::initializer_list<std::string_view> members) {
    // Arrays, strings and null are refused here, before RecordReader is given the value; for a bad
    // `basic` the text is "invalid type: expected struct BasicAuth". When reading a catalog these
    // messages are dropped, because parse_catalog only looks at whether a record could be read.
    if (!value.is_object())
        return Error::invalid("invalid type: expected " + std::string(record));
    return RecordReader::open(nullptr, value, record, members);
}

// A member with a default: missing takes it, null is a wrong type.
template <typename T, typename Read>
Result<T> defaulted(const RecordReader& r, std::string_view member, Read read) {
    const Json* value = r.get(member);
    // T{} is an empty map, an empty list or false for the three wrappers below, so a struct filled
    // this way cannot tell a missing member from an empty one.
    if (value == nullptr)
        return T{};
    if (value->is_null())
        return r.invalid_type(member, "a value");
    return read(member);
}

Result<std::map<std::string, std::string>> text_map_or_empty(const RecordReader& r, std::string_view member) {
    return defaulted<std::map<std::string, std::string>>(r, member, [&](std::string_view m) { return r.text_map(m); });
}

Result<std::vector<std::string>> text_list_or_empty(const RecordReader& r, std::string_view member) {
    return defaulted<std::vector<std::string>>(r, member, [&](std::string_view m) { return r.str_list(m); });
}

Result<bool> flag_or_false(const RecordReader& r, std::string_view member) {
    return defaulted<bool>(r, member, [&](std::string_view m) { return r.boolean(m); });
}

Result<BasicAuth> read_basic(const Json& value) {
    // Neither member has a default here. A failure passes up through read_inject and read_template
    // and costs the whole file its entries.
    CT_ASSIGN_OR_RETURN(const RecordReader r, open_record(value, "struct BasicAuth", {"username", "password"}));
    CT_ASSIGN_OR_RETURN(std::string username, r.str("username"));
    CT_ASSIGN_OR_RETURN(std::string password, r.str("password"));
    return BasicAuth{std::move(username), std::move(password)};
}

Result<InjectRule> read_inject(const Json& value) {
    CT_ASSIGN_OR_RETURN(const RecordReader r, open_record(value, "struct InjectRule", {"headers", "query", "basic"}));
    // An empty object is accepted and gives a rule with two empty maps and no basic part, which
    // inject_rule_json writes back as {}.
    InjectRule rule;
    CT_ASSIGN_OR_RETURN(rule.headers, text_map_or_empty(r, "headers"));
    CT_ASSIGN_OR_RETURN(rule.query, text_map_or_empty(r, "query"));
    if (const Json* basic = r.get_present("basic")) {
        CT_ASSIGN_OR_RETURN(rule.basic, read_basic(*basic));
    }
    return rule;
}

Result<TestRequest> read_test(const Json& value) {
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        open_record(value, "struct TestRequest", {"method", "url", "headers", "query"}));
    TestRequest test;
    // The method stays unset when the record gives none; no default such as GET is filled in at
    // this point.
    CT_ASSIGN_OR_RETURN(test.method, r.opt_str("method"));
    CT_ASSIGN_OR_RETURN(test.url, r.str("url"));
    CT_ASSIGN_OR_RETURN(test.headers, text_map_or_empty(r, "headers"));
    CT_ASSIGN_OR_RETURN(test.query, text_map_or_empty(r, "query"));
    return test;
}

Result<TemplateField> read_field(const Json& value) {
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        open_record(value, "struct TemplateField",
                                    {"name", "label", "secret", "required", "default", "description", "options"}));
    TemplateField field;
    CT_ASSIGN_OR_RETURN(field.name, r.str("name"));
    CT_ASSIGN_OR_RETURN(field.label, r.str("label"));
    // Both flags default to false, so a file's field is neither secret nor required unless it says
    // so. The built-in fields differ: they are all required.
    CT_ASSIGN_OR_RETURN(field.secret, flag_or_false(r, "secret"));
    CT_ASSIGN_OR_RETURN(field.required, flag_or_false(r, "required"));
    // Kept as JSON rather than text, so a number or a boolean default keeps its type when
    // test_field data is written out again.
    if (const Json* fallback = r.get_present("default"))
        field.default_value = JsonBox(*fallback);
    CT_ASSIGN_OR_RETURN(field.description, r.opt_str("description"));
    // Left unset when absent instead of becoming an empty list, because template_field_json tells
    // the two apart: an empty list is written as [], an unset one is left out.
    if (r.get_present("options") != nullptr) {
        CT_ASSIGN_OR_RETURN(field.options, r.str_list("options"));
    }
    return field;
}

Result<OAuthTemplate> read_oauth(const Json& value) {
    CT_ASSIGN_OR_RETURN(const RecordReader r, open_record(value, "struct OAuthTemplate",
                                                          {"authorization_url", "token_url", "scopes",
                                                           "extra_auth_params", "token_auth_method"}));
    OAuthTemplate oauth;
    CT_ASSIGN_OR_RETURN(oauth.authorization_url, r.str("authorization_url"));
    CT_ASSIGN_OR_RETURN(oauth.token_url, r.str("token_url"));
    CT_ASSIGN_OR_RETURN(oauth.scopes, text_list_or_empty(r, "scopes"));
    CT_ASSIGN_OR_RETURN(oauth.extra_auth_params, text_map_or_empty(r, "extra_auth_params"));
    // Stays optional, so that oauth_template_json can write null for a template that names no
    // method.
    CT_ASSIGN_OR_RETURN(oauth.token_auth_method, r.opt_str("token_auth_method"));
    return oauth;
}

Result<CredentialTemplate> read_template(const Json& value) {
    CT_ASSIGN_OR_RETURN(const RecordReader r,
                        open_record(value, "struct CredentialTemplate",
                                    {"id", "name", "source", "docs", "kind", "fields", "inject", "test", "hosts",
                                     "oauth2", "client_timeout_hint_s"}));
    CredentialTemplate out;
    CT_ASSIGN_OR_RETURN(out.id, r.str("id"));
    CT_ASSIGN_OR_RETURN(out.name, r.str("name"));
    CT_ASSIGN_OR_RETURN(out.source, r.str("source"));
    CT_ASSIGN_OR_RETURN(out.docs, r.opt_str("docs"));
    // Source and kind are taken as plain text; their values are not compared with a known set
    // here.
    CT_ASSIGN_OR_RETURN(out.kind, r.str("kind"));
    const Json* fields = r.get_present("fields");
    // The member itself is required, but an empty array passes and gives a template without
    // fields.
    if (fields == nullptr)
        return r.missing("fields");
    if (!fields->is_array())
        return r.invalid_type("fields", "a sequence");
    for (const Json& element : *fields) {
        // The first field that cannot be read ends the whole template; fields already collected
        // are discarded with it.
        CT_ASSIGN_OR_RETURN(TemplateField field, read_field(element));
        out.fields.push_back(std::move(field));
    }
    if (const Json* inject = r.get_present("inject")) {
        CT_ASSIGN_OR_RETURN(out.inject, read_inject(*inject));
    }
    if (const Json* test = r.get_present("test")) {
        CT_ASSIGN_OR_RETURN(out.test, read_test(*test));
    }
    CT_ASSIGN_OR_RETURN(out.hosts, text_list_or_empty(r, "hosts"));
    if (const Json* oauth = r.get_present("oauth2")) {
        CT_ASSIGN_OR_RETURN(out.oauth2, read_oauth(*oauth));
    }
    // An absent hint stays unset here and may be filled in later by read_catalog_file.
    CT_ASSIGN_OR_RETURN(out.client_timeout_hint_s, r.opt_u64("client_timeout_hint_s"));
    return out;
}

// --- Writing.

Json text_map_json(const std::map<std::string, std::string>& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map)
        object[text(key)] = text(value);
    return object;
}

Json text_list_json(const std::vector<std::string>& list) {
    Json array = Json::array();
    for (const std::string& item : list)
        array.push_back(text(item));
    return array;
}

// --- The hints.

std::optional<std::uint64_t> timeout_hint(std::string_view id) {
    // A function-local static, so the text is parsed once and its initialization is guarded when
    // several threads call at the same time.
    static const Json hints = Json::parse(TIMEOUT_HINTS_JSON);
    const Json* entry = ct::base::json::find_member(hints, id);
    if (entry == nullptr)
        return std::nullopt;
    const Json* hint = ct::base::json::find_member(*entry, "client_timeout_hint_s");
    return hint == nullptr ? std::nullopt : ct::base::json::read_unsigned(*hint);
}

// Both the merge and the lookup go through the same lowering, so two ids that count as duplicates
// in one also count as equal in the other.
std::string lowered_id(std::string_view id) { return ct::base::unicode_lower(id); }

// Unicode's White_Space, for RE2, which reads \s as ASCII white space only.
#define CT_WHITE_SPACE R"([\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

}  // namespace

Json inject_rule_json(const InjectRule& rule) {
    // Parts that are not set are left out instead of written as null or empty. Username and
    // password go out exactly as the rule holds them; in the built-in basic template these are the
    // placeholders {{user}} and {{password}}.
    Json out = Json::object();
    if (!rule.headers.empty())
        out["headers"] = text_map_json(rule.headers);
    if (!rule.query.empty())
        out["query"] = text_map_json(rule.query);
    if (rule.basic) {
        Json basic = Json::object();
        basic["username"] = text(rule.basic->username);
        basic["password"] = text(rule.basic->password);
        out["basic"] = std::move(basic);
    }
    return out;
}

Json test_request_json(const TestRequest& test) {
    Json out = Json::object();
    // The method key is present even when unset, as null, while empty headers and query maps are
    // dropped below.
    out["method"] = test.method ? Json(text(*test.method)) : Json(nullptr);
    out["url"] = text(test.url);
    if (!test.headers.empty())
        out["headers"] = text_map_json(test.headers);
    if (!test.query.empty())
        out["query"] = text_map_json(test.query);
    return out;
}

Json template_field_json(const TemplateField& field) {
    Json out = Json::object();
    out["name"] = text(field.name);
    out["label"] = text(field.label);
    out["secret"] = field.secret;
    out["required"] = field.required;
    // Default, description and options appear only when set; the four keys above are written in
    // each case.
    if (field.default_value)
        out["default"] = field.default_value->get();
    if (field.description)
        out["description"] = text(*field.description);
    if (field.options)
        out["options"] = text_list_json(*field.options);
    return out;
}

Json oauth_template_json(const OAuthTemplate& oauth) {
    Json out = Json::object();
    // All five keys are written whatever they hold: no scopes gives [], no extra parameters gives
    // {}, and an unset method gives null. This differs from test_request_json, which omits its
    // empty maps.
    out["authorization_url"] = text(oauth.authorization_url);
    out["token_url"] = text(oauth.token_url);
    out["scopes"] = text_list_json(oauth.scopes);
    out["extra_auth_params"] = text_map_json(oauth.extra_auth_params);
    out["token_auth_method"] = oauth.token_auth_method ? Json(text(*oauth.token_auth_method)) : Json(nullptr);
    return out;
}

std::optional<Catalog> parse_catalog(std::string_view input) {
    // A byte-order mark is not skipped: such a file is not one plain UTF-8 document.
    if (input.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    auto doc = ct::base::json::parse(input);
    // The repeated-key check covers the whole document and has to come before the readers, which
    // work on single records and rely on it.
    if (!doc.ok() || doc->any_key_repeated())
        return std::nullopt;
    auto reader = open_record(doc->root(), "struct Catalog", {"templates"});
    if (!reader.ok())
        return std::nullopt;
    const Json* templates = reader->get_present("templates");
    // {"templates":[]} is valid and gives an empty catalog, which a caller can tell from the
    // nullopt of a failed parse.
    if (templates == nullptr || !templates->is_array())
        return std::nullopt;
    Catalog catalog;
    for (const Json& element : *templates) {
        auto read = read_template(element);
        // All or nothing: if the third of ten templates is malformed, the two already read are
        // thrown away as well.
        if (!read.ok())
            return std::nullopt;
        catalog.templates.push_back(std::move(*read));
    }
    return catalog;
}

std::vector<CredentialTemplate> builtin_templates() {
    // Makes a required field; a fallback, when given, becomes its default as a JSON string.
    auto field = [](std::string name, std::string label, bool secret, std::optional<std::string> fallback) {
        TemplateField f;
        f.name = std::move(name);
        f.label = std::move(label);
        f.secret = secret;
        f.required = true;
        if (fallback)
            f.default_value = JsonBox(Json(text(*fallback)));
        return f;
    };
    auto builtin = [](std::string id, std::string name, std::vector<TemplateField> fields, InjectRule inject) {
        CredentialTemplate t;
        t.id = std::move(id);
        t.name = std::move(name);
        t.source = "builtin";
        t.kind = "static";
        t.fields = std::move(fields);
        t.inject = std::move(inject);
        return t;
    };
    std::vector<CredentialTemplate> out;
    // The name inside the braces has to equal a field's name, here `token`, as that is the only
    // link between the value a user enters and the place in the rule.
    out.push_back(builtin("bearer", "Generic Bearer token (Authorization: Bearer <token>)",
                          {field("token", "Token", true, std::nullopt)},
                          InjectRule{{{"Authorization", "Bearer {{token}}"}}, {}, std::nullopt}));
    // The map key is a placeholder too, so looking for placeholders in the header values alone
    // would miss headerName.
    out.push_back(builtin("header", "Generic header auth (custom header name, e.g. X-Api-Key)",
                          {field("headerName", "Header name", false, "X-Api-Key"), field("key", "Key", true, std::nullopt)},
                          InjectRule{{{"{{headerName}}", "{{key}}"}}, {}, std::nullopt}));
    // InjectRule is filled by position: headers, query, basic. The empty braces hold the place of
    // headers, and without them the parameter would become a header.
    out.push_back(builtin("query", "Generic query parameter auth (e.g. ?api_key=...)",
                          {field("paramName", "Parameter name", false, "api_key"), field("key", "Key", true, std::nullopt)},
                          InjectRule{{}, {{"{{paramName}}", "{{key}}"}}, std::nullopt}));
    out.push_back(builtin("basic", "Generic HTTP Basic auth (username + password)",
                          {field("user", "Username", false, std::nullopt), field("password", "Password", true, std::nullopt)},
                          InjectRule{{}, {}, BasicAuth{"{{user}}", "{{password}}"}}));
    return out;
}

std::vector<CredentialTemplate> read_catalog_file(const fs::path& folder, std::string_view file_name,
                                                  const ct::platform::PathTrustCheck& trusted) {
    const auto input = ct::platform::read_trusted_data_file(folder / fs::path(std::string(file_name)), trusted);
    // An unreadable file and an unparsable one both end as an empty list, so the catalog is still
    // built from the remaining sources and the caller is not told of the failure.
    if (!input)
        return {};
    auto catalog = parse_catalog(*input);
    if (!catalog)
        return {};
    // A hint given in the file wins over the built-in table. An entry with id "openai" and no hint
    // gets 600, while an id outside the table stays without one. The id is looked up as written,
    // without lowering.
    for (CredentialTemplate& entry : catalog->templates)
        if (!entry.client_timeout_hint_s)
            entry.client_timeout_hint_s = timeout_hint(entry.id);
    // A member of a local is not moved implicitly on return; without std::move the whole vector
    // would be copied.
    return std::move(catalog->templates);
}

std::vector<CredentialTemplate> build_template_catalog(const fs::path& folder,
                                                       const ct::platform::PathTrustCheck& trusted) {
    std::vector<CredentialTemplate> catalog;
    std::set<std::string> seen;
    // insert reports false in `second` when the lowered id is already known, so the later entry is
    // skipped. This covers duplicates within one file as well as between sources.
    auto take = [&](std::vector<CredentialTemplate> entries) {
        for (CredentialTemplate& entry : entries)
            if (seen.insert(lowered_id(entry.id)).second)
                catalog.push_back(std::move(entry));
    };
    // The order of these three calls is the precedence. A file entry with id "Bearer" lowers to
    // "bearer", meets the built-in one and is dropped, and catalog.json wins over n8n-catalog.json
    // in the same way.
    take(builtin_templates());
    take(read_catalog_file(folder, "catalog.json", trusted));
    take(read_catalog_file(folder, "n8n-catalog.json", trusted));
    return catalog;
}

const std::vector<CredentialTemplate>& template_catalog() {
    // Built on the first call and kept until the process ends, so later changes to the files are
    // not picked up. Since the vector is const and never rebuilt, pointers into it stay valid as
    // well.
    static const std::vector<CredentialTemplate> catalog = build_template_catalog(ct::base::paths::templates_dir());
    return catalog;
}

const CredentialTemplate* find_template(const std::vector<CredentialTemplate>& catalog, std::string_view id) {
    // The requested id is trimmed and lowered once, so " Bearer " finds "bearer". The result
    // points into the catalog that was passed in and is valid only while that vector lives
    // unchanged; no match gives nullptr.
    const std::string key = ct::base::unicode_lower(ct::base::trim_white_space(id));
    for (const CredentialTemplate& entry : catalog)
        if (lowered_id(entry.id) == key)
            return &entry;
    return nullptr;
}

const CredentialTemplate* find_template(std::string_view id) { return find_template(template_catalog(), id); }

const re2::RE2& PLACEHOLDER_RE() {
    // The white-space class is joined in as a literal on both sides of the name, each time
    // followed by a star. "{{ token }}" matches and captures "token"; "{{api-key}}" does not, as a
    // hyphen is not allowed in a name. There must be exactly one capture group for the single
    // string that template_placeholders receives.
    static const re2::RE2 pattern(R"(\{\{)" CT_WHITE_SPACE R"(*([A-Za-z0-9_]+))" CT_WHITE_SPACE R"(*\}\})");
    return pattern;
}
#undef CT_WHITE_SPACE

const re2::RE2& HOST_NAME_RE() {
    static const re2::RE2 pattern(R"(^(\*\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,62}$)");
    return pattern;
}

bool is_template_host_name(std::string_view host) {
    // Pointer and length are passed together, so the view need not end in a null character. The
    // host is not lowered first: a caller with mixed-case input has to do that.
    return re2::RE2::FullMatch(re2::StringPiece(host.data(), host.size()), HOST_NAME_RE());
}

std::vector<std::string> template_placeholders(const std::vector<std::optional<std::string>>& texts) {
    // Names come back in order of first appearance, without repeats and with case kept. The texts
    // "Bearer {{token}}", an unset one and "{{ key }}{{token}}" give token, key.
    std::vector<std::string> names;
    for (const auto& item : texts) {
        if (!item)
            continue;
        // Only a view of the item's text. FindAndConsume moves its start past each match, which is
        // what lets the loop reach the next placeholder and finally end.
        re2::StringPiece rest(item->data(), item->size());
        std::string name;
        while (re2::RE2::FindAndConsume(&rest, PLACEHOLDER_RE(), &name))
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    return names;
}

}  // namespace ct::mcp
