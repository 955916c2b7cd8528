/*
 * Converts the whole vault document between bytes and records. Each direction tries a direct path
 * first and falls back to one that goes through a JSON tree. The tree reader descends from the
 * document through types and credentials to their nested parts, and the first error ends the
 * entire read; the tree writer builds the same shape from the records. Member names are spelled
 * out on both sides, so a change to one side has to be made on the other.
 */
#include "ct-vault/records.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-vault/document_reader.hpp"
#include "ct-vault/document_writer.hpp"
#include "ct-vault/record_fields.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::json::Document;
using base::json::Json;
using base::json::OrderedJson;
using base::json::RecordReader;
using base::json::String;

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enumeration. These spellings
// are also what is stored, so a changed name would make existing records fail to read.
constexpr std::string_view kKindNames[] = {"static", "oauth2", "google_service_account", "github_app",
                                           "jwt",    "totp",   "aws"};

// ---- writing ----

OrderedJson text_map_json(const TextMap& map) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : map)
        out[fields::json_text(k)] = fields::json_text(v);
    return out;
}

// Objects inside JSON values come out in ascending key order: the source is a sorted map.
OrderedJson json_value_json(const base::json::JsonBox& value) { return OrderedJson(value.get()); }

// Members come out in the order they are inserted, so the order of these lines is the order in the
// stored text.
OrderedJson type_record_json(const TypeRecord& t) {
    OrderedJson out = OrderedJson::object();
    out["description"] = fields::json_text(t.description);
    out["createdAt"] = fields::json_text(t.created_at);
    out["updatedAt"] = fields::json_text(t.updated_at);
    return out;
}

// ---- reading ----

Result<TextMap> read_text_map(const RecordReader& r, std::string_view member, const Json& value) {
    if (!value.is_object())
        return r.invalid_type(member, "a map");
    TextMap out;
    for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        // One value that is not a string fails the whole map: {"a":"x","b":1} gives an error, not
        // a map holding only a. The error names the member, not the key inside it.
        if (!v.is_string())
            return r.invalid_type(member, "a map of strings");
        out.emplace(base::json::to_std(k), base::json::to_std(v.get_ref<const String&>()));
    }
    return out;
}

Result<std::optional<TextMap>> read_optional_text_map(const RecordReader& r, std::string_view member) {
    const Json* v = fields::optional(r, member);
    // A missing or null member stays absent while {} becomes a present, empty map. The writers
    // test presence rather than emptiness, so the difference survives a round trip.
    if (!v)
        return std::optional<TextMap>();
    CT_ASSIGN_OR_RETURN(TextMap m, read_text_map(r, member, *v));
    return std::optional<TextMap>(std::move(m));
}

// Both parts are required, but either may be an empty text; only a missing, null or non-string
// member fails.
Result<BasicAuth> read_basic_auth(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct BasicAuth", {"username", "password"}));
    BasicAuth out;
    CT_ASSIGN_OR_RETURN(out.username, fields::required_text(r, "username"));
    CT_ASSIGN_OR_RETURN(out.password, fields::required_text(r, "password"));
    return out;
}

Result<InjectRule> read_inject_rule(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct InjectRule", {"headers", "query", "basic"}, 0));
    InjectRule out;
    CT_ASSIGN_OR_RETURN(out.headers, read_optional_text_map(r, "headers"));
    CT_ASSIGN_OR_RETURN(out.query, read_optional_text_map(r, "query"));
    // All three parts may be absent at once, so {} reads as a rule that has nothing set.
    if (const Json* v = fields::optional(r, "basic")) {
        CT_ASSIGN_OR_RETURN(out.basic, read_basic_auth(doc, *v));
    }
    return out;
}

Result<TestRequest> read_test_request(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct TestRequest",
                                                   {"method", "url", "headers", "query"}, 2));
    TestRequest out;
    CT_ASSIGN_OR_RETURN(out.method, fields::required_text(r, "method"));
    CT_ASSIGN_OR_RETURN(out.url, fields::required_text(r, "url"));
    CT_ASSIGN_OR_RETURN(out.headers, read_optional_text_map(r, "headers"));
    CT_ASSIGN_OR_RETURN(out.query, read_optional_text_map(r, "query"));
    return out;
}

Result<HttpConfig> read_http_config(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct HttpConfig",
                                                   {"inject", "allowed_hosts", "proxy_only", "test"}, 3));
    HttpConfig out;
    if (const Json* v = fields::optional(r, "inject")) {
        CT_ASSIGN_OR_RETURN(out.inject, read_inject_rule(doc, *v));
    }
    // The list may be empty but not left out: [] is accepted, while a missing or null member
    // fails. The writer therefore has to write it in every case.
    CT_ASSIGN_OR_RETURN(const Json* hosts, fields::required(r, "allowed_hosts"));
    if (!hosts->is_array())
        return r.invalid_type("allowed_hosts", "a sequence");
    for (const Json& h : *hosts) {
        if (!h.is_string())
            return r.invalid_type("allowed_hosts", "a sequence of strings");
        out.allowed_hosts.push_back(base::json::to_std(h.get_ref<const String&>()));
    }
    // There is no default here, so a record without this member fails instead of quietly reading
    // as false.
    CT_ASSIGN_OR_RETURN(const Json* proxy_only, fields::required(r, "proxy_only"));
    CT_ASSIGN_OR_RETURN(out.proxy_only, fields::boolean(r, "proxy_only", *proxy_only));
    if (const Json* v = fields::optional(r, "test")) {
        CT_ASSIGN_OR_RETURN(out.test, read_test_request(doc, *v));
    }
    return out;
}

Result<TypeRecord> read_type_record(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct TypeRecord",
                                                   {"description", "createdAt", "updatedAt"}));
    TypeRecord out;
    CT_ASSIGN_OR_RETURN(out.description, fields::required_text(r, "description"));
    CT_ASSIGN_OR_RETURN(out.created_at, fields::required_text(r, "createdAt"));
    CT_ASSIGN_OR_RETURN(out.updated_at, fields::required_text(r, "updatedAt"));
    return out;
}

// Three presence rules meet in this record. The two timestamps must be there; value, description
// and attributes may be missing but not null; the other members may be missing or null, and both
// read as absent. A null among those last ones is therefore gone after the next save, because the
// writer leaves absent members out.
Result<CredentialRecord> read_credential_record(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct CredentialRecord",
                                                   {"kind", "value", "config", "secrets", "state", "generation",
                                                    "http", "template", "description", "attributes", "createdAt",
                                                    "updatedAt"}));
    CredentialRecord out;
    if (const Json* v = fields::optional(r, "kind")) {
        if (!v->is_string())
            return r.invalid_type("kind", "a string");
        const auto& name = v->get_ref<const String&>();
        // The match is exact, so "AWS" is unknown although "aws" is a kind.
        out.kind = parse_kind(std::string_view(name.data(), name.size()));
        // The error lists the accepted names one by one, so a kind added to the table has to be
        // added to this list too.
        if (!out.kind)
            return base::json::unknown_variant(std::string_view(name.data(), name.size()),
                                               {kKindNames[0], kKindNames[1], kKindNames[2], kKindNames[3],
                                                kKindNames[4], kKindNames[5], kKindNames[6]});
    }
    {
        // A missing value leaves the secret as the record was created with it, which is not an
        // error.
        CT_ASSIGN_OR_RETURN(const Json* v, fields::defaulted(r, "value"));
        if (v) {
            CT_ASSIGN_OR_RETURN(out.value, fields::secret_text(r, "value", *v));
        }
    }
    // Any JSON except null is accepted; the shape of the configuration is not checked at this
    // level.
    if (const Json* v = fields::optional(r, "config"))
        out.config.emplace(*v);
    if (const Json* v = fields::optional(r, "secrets")) {
        if (!v->is_object())
            return r.invalid_type("secrets", "a map");
        std::map<std::string, base::SecretString> secrets;
        for (const auto& [k, s] : v->get_ref<const Json::object_t&>()) {
            // A field of the wrong type is reported under "secrets", without its own key.
            CT_ASSIGN_OR_RETURN(auto text, fields::secret_text(r, "secrets", s));
            secrets.emplace(base::json::to_std(k), std::move(text));
        }
        // An empty object still sets the member, so a record with an empty secret map differs from
        // one without secrets.
        out.secrets = std::move(secrets);
    }
    if (const Json* v = fields::optional(r, "state"))
        out.state.emplace(*v);
    CT_ASSIGN_OR_RETURN(out.generation, fields::optional_text(r, "generation"));
    if (const Json* v = fields::optional(r, "http")) {
        CT_ASSIGN_OR_RETURN(out.http, read_http_config(doc, *v));
    }
    CT_ASSIGN_OR_RETURN(out.template_id, fields::optional_text(r, "template"));
    // A missing description reads as an empty text, and since the writer puts the member out every
    // time, the next save adds it.
    CT_ASSIGN_OR_RETURN(out.description, fields::defaulted_text(r, "description"));
    {
        CT_ASSIGN_OR_RETURN(const Json* v, fields::defaulted(r, "attributes"));
        if (v) {
            CT_ASSIGN_OR_RETURN(out.attributes, read_text_map(r, "attributes", *v));
        }
    }
    CT_ASSIGN_OR_RETURN(out.created_at, fields::required_text(r, "createdAt"));
    CT_ASSIGN_OR_RETURN(out.updated_at, fields::required_text(r, "updatedAt"));
    return out;
}

Result<VaultData> read_vault_data(const Document& doc, const Json& value) {
    CT_ASSIGN_OR_RETURN(auto r, RecordReader::open(&doc, value, "struct VaultData",
                                                   {"version", "types", "credentials", "private_metadata"}, 1));
    VaultData out;
    // The limit of 255 is the largest value of the 8-bit field, so the cast below cannot lose
    // bits; a version of 256 fails here instead of becoming 0.
    CT_ASSIGN_OR_RETURN(const auto version, fields::required_unsigned(r, "version", 255, "u8"));
    out.version = static_cast<std::uint8_t>(version);
    {
        CT_ASSIGN_OR_RETURN(const Json* v, fields::defaulted(r, "types"));
        if (v) {
            if (!v->is_object())
                return r.invalid_type("types", "a map");
            for (const auto& [name, t] : v->get_ref<const Json::object_t&>()) {
                CT_ASSIGN_OR_RETURN(auto record, read_type_record(doc, t));
                out.types.emplace(base::json::to_std(name), std::move(record));
            }
        }
    }
    {
        CT_ASSIGN_OR_RETURN(const Json* v, fields::defaulted(r, "credentials"));
        if (v) {
            if (!v->is_object())
                return r.invalid_type("credentials", "a map");
            // Credentials nest two levels deep: the outer key is the type and the inner key the
            // credential's name.
            for (const auto& [type, inner] : v->get_ref<const Json::object_t&>()) {
                if (!inner.is_object())
                    return r.invalid_type("credentials", "a map of maps");
                // The bucket is created before its records are read, so a type stored as {} is
                // kept as an empty bucket and written back as {}.
                auto& bucket = out.credentials[base::json::to_std(type)];
                for (const auto& [name, c] : inner.get_ref<const Json::object_t&>()) {
                    // One unreadable credential fails the whole document. Skipping it would give
                    // the caller incomplete data, and a later save of that data would lose the
                    // credential.
                    CT_ASSIGN_OR_RETURN(auto record, read_credential_record(doc, c));
                    bucket.emplace(base::json::to_std(name), std::move(record));
                }
            }
        }
    }
    {
        CT_ASSIGN_OR_RETURN(const Json* v, fields::defaulted(r, "private_metadata"));
        if (v) {
            if (!v->is_object())
                return r.invalid_type("private_metadata", "a map");
            // A null entry is kept as a value here, unlike a null config or state, which reads as
            // absent.
            for (const auto& [ns, m] : v->get_ref<const Json::object_t&>())
                out.private_metadata.emplace(base::json::to_std(ns), base::json::JsonBox(m));
        }
    }
    return out;
}

}  // namespace

// The cast is used as an index without a range check, so the argument must be one of the kinds
// that the table covers.
std::string_view kind_name(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// Searches by calling kind_name, so both directions share one table. A new kind must also be in
// kAllKinds, or its stored name would not be recognized.
std::optional<Kind> parse_kind(std::string_view text) {
    for (Kind k : kAllKinds)
        if (kind_name(k) == text)
            return k;
    return std::nullopt;
}

// The password goes in as readable text, so the result has to be handled as a secret.
OrderedJson basic_auth_to_json(const BasicAuth& basic) {
    OrderedJson out = OrderedJson::object();
    out["username"] = fields::json_text(basic.username);
    out["password"] = fields::json_text(basic.password);
    return out;
}

// Writes only the parts that are set: a rule with no headers and an empty query map gives
// {"query":{}}, which reads back as the same rule.
OrderedJson inject_rule_to_json(const InjectRule& rule) {
    OrderedJson out = OrderedJson::object();
    if (rule.headers)
        out["headers"] = text_map_json(*rule.headers);
    if (rule.query)
        out["query"] = text_map_json(*rule.query);
    if (rule.basic)
        out["basic"] = basic_auth_to_json(*rule.basic);
    return out;
}

OrderedJson test_request_to_json(const TestRequest& test) {
    OrderedJson out = OrderedJson::object();
    // Method and URL are written without a condition because the reader fails without them; the
    // two maps follow only when set.
    out["method"] = fields::json_text(test.method);
    out["url"] = fields::json_text(test.url);
    if (test.headers)
        out["headers"] = text_map_json(*test.headers);
    if (test.query)
        out["query"] = text_map_json(*test.query);
    return out;
}

OrderedJson http_config_to_json(const HttpConfig& config) {
    OrderedJson out = OrderedJson::object();
    if (config.inject)
        out["inject"] = inject_rule_to_json(*config.inject);
    // Built and stored even when there are no hosts, giving [], since the reader requires the
    // member.
    OrderedJson hosts = OrderedJson::array();
    for (const auto& h : config.allowed_hosts)
        hosts.push_back(fields::json_text(h));
    out["allowed_hosts"] = std::move(hosts);
    out["proxy_only"] = config.proxy_only;
    if (config.test)
        out["test"] = test_request_to_json(*config.test);
    return out;
}

OrderedJson serialize_credential_record(const CredentialRecord& c) {
    OrderedJson out = OrderedJson::object();
    // An absent kind is left out rather than written as a default, so it is still absent after the
    // record is read back.
    if (c.kind)
        out["kind"] = fields::json_text(kind_name(*c.kind));
    // Written even when empty, as for a protocol credential, whose value is never set at creation.
    // The same holds for the description and attributes below.
    out["value"] = fields::json_text(c.value.view());
    if (c.config)
        out["config"] = json_value_json(*c.config);
    if (c.secrets) {
        // The secrets appear here in readable form; this function hides nothing, so its result is
        // not fit for display.
        OrderedJson secrets = OrderedJson::object();
        for (const auto& [k, v] : *c.secrets)
            secrets[fields::json_text(k)] = fields::json_text(v.view());
        out["secrets"] = std::move(secrets);
    }
    if (c.state)
        out["state"] = json_value_json(*c.state);
    if (c.generation)
        out["generation"] = fields::json_text(*c.generation);
    if (c.http)
        out["http"] = http_config_to_json(*c.http);
    if (c.template_id)
        out["template"] = fields::json_text(*c.template_id);
    out["description"] = fields::json_text(c.description);
    out["attributes"] = text_map_json(c.attributes);
    out["createdAt"] = fields::json_text(c.created_at);
    out["updatedAt"] = fields::json_text(c.updated_at);
    return out;
}

base::SecretBuffer encode_vault_data(const VaultData& data) {
    base::SecretBuffer out;
    // When the direct writer returns false, whatever it has put in the buffer is dropped and the
    // tree path starts again from the records. The caller cannot tell which path ran, so both must
    // produce a document that reads back the same.
    if (write_vault_document(data, out))
        return out;
    return encode_vault_data_through_tree(data);
}

base::SecretBuffer encode_vault_data_through_tree(const VaultData& data) {
    OrderedJson doc = OrderedJson::object();
    // The 8-bit version becomes a JSON number, not a character: version 1 is written as 1.
    doc["version"] = data.version;
    OrderedJson types = OrderedJson::object();
    for (const auto& [name, t] : data.types)
        types[fields::json_text(name)] = type_record_json(t);
    doc["types"] = std::move(types);
    OrderedJson credentials = OrderedJson::object();
    for (const auto& [type, bucket] : data.credentials) {
        OrderedJson inner = OrderedJson::object();
        for (const auto& [name, c] : bucket)
            inner[fields::json_text(name)] = serialize_credential_record(c);
        credentials[fields::json_text(type)] = std::move(inner);
    }
    doc["credentials"] = std::move(credentials);
    // Left out when empty, which the reader takes as an empty map, while types and credentials are
    // written regardless. Data of version 1 with nothing in it becomes
    // {"version":1,"types":{},"credentials":{}}.
    if (!data.private_metadata.empty()) {
        OrderedJson meta = OrderedJson::object();
        for (const auto& [ns, v] : data.private_metadata)
            meta[fields::json_text(ns)] = json_value_json(v);
        doc["private_metadata"] = std::move(meta);
    }
    // Both the tree and the text live in wiping storage.
    const String text = base::json::write_compact(doc);
    return base::SecretBuffer(std::string_view(text.data(), text.size()));
}

Result<VaultData> decode_vault_data(std::string_view bytes) {
    // If the direct reader yields nothing, for whatever reason, the same bytes are read again
    // through the tree. The result or the error of that second read is what the caller gets, so
    // error messages come from the tree path.
    if (auto direct = read_vault_document(bytes))
        return std::move(*direct);
    return decode_vault_data_through_tree(bytes);
}

Result<VaultData> decode_vault_data_through_tree(std::string_view bytes) {
    // The parsed tree and every record keep secrets in wiping storage. The parser's own
    // scratch copy of the current token (a plain std::vector inside nlohmann's lexer, kept
    // for its error messages) is outside our reach and is freed without wiping.
    CT_ASSIGN_OR_RETURN(Document doc, base::json::parse(bytes));
    // The tree is destroyed when this function returns, so the records must own what they hold;
    // the readers turn texts into strings and secrets of their own instead of keeping views into
    // the tree.
    return read_vault_data(doc, doc.root());
}

}  // namespace ct::vault
