// The decrypted vault document and every record inside it, with their stored JSON form.
// Members follow the stored key order. Maps are std::map: an unordered map of the stored
// form may be written in any order, and sorted output keeps tests and diffs deterministic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::vault {

// The credential kinds, in declaration order.
enum class Kind { static_, oauth2, google_service_account, github_app, jwt, totp, aws };

inline constexpr Kind kAllKinds[] = {Kind::static_, Kind::oauth2, Kind::google_service_account, Kind::github_app,
                                     Kind::jwt,     Kind::totp,   Kind::aws};

std::string_view kind_name(Kind kind);
// Exact (case-sensitive) match of one of the seven names.
std::optional<Kind> parse_kind(std::string_view text);

using TextMap = std::map<std::string, std::string>;

struct TypeRecord {
    std::string description;
    std::string created_at;  // "createdAt"
    std::string updated_at;  // "updatedAt"
    bool operator==(const TypeRecord&) const = default;
};

struct BasicAuth {
    std::string username;  // template text
    std::string password;  // template text
    bool operator==(const BasicAuth&) const = default;
};

struct InjectRule {
    std::optional<TextMap> headers;
    std::optional<TextMap> query;
    std::optional<BasicAuth> basic;
    bool operator==(const InjectRule&) const = default;
};

struct TestRequest {
    std::string method;
    std::string url;
    std::optional<TextMap> headers;
    std::optional<TextMap> query;
    bool operator==(const TestRequest&) const = default;
};

struct HttpConfig {
    std::optional<InjectRule> inject;
    std::vector<std::string> allowed_hosts;
    bool proxy_only = false;
    std::optional<TestRequest> test;
    bool operator==(const HttpConfig&) const = default;
};

// Secret material (`value`, the secret fields' texts, everything in `state`) lives in wiping
// storage and is zeroed when the record is released.
struct CredentialRecord {
    std::optional<Kind> kind;  // absent reads as static everywhere
    base::SecretString value;
    std::optional<base::json::JsonBox> config;
    std::optional<std::map<std::string, base::SecretString>> secrets;
    std::optional<base::json::JsonBox> state;
    std::optional<std::string> generation;
    std::optional<HttpConfig> http;
    std::optional<std::string> template_id;  // "template"
    std::string description;
    TextMap attributes;
    std::string created_at;  // "createdAt"
    std::string updated_at;  // "updatedAt"
};

struct VaultData {
    std::uint8_t version = 1;
    std::map<std::string, TypeRecord> types;
    // type name -> credential name -> record
    std::map<std::string, std::map<std::string, CredentialRecord>> credentials;
    // namespace -> value; written only when it holds an entry. Values live in wiping
    // storage (every text and member name is zeroed on release).
    std::map<std::string, base::json::JsonBox> private_metadata;
};

// The compact JSON text of the document. Never fails. Written straight into the buffer; text
// that is not UTF-8 goes through the JSON tree, whose writer replaces it.
base::SecretBuffer encode_vault_data(const VaultData& data);
// The same text built through the generic JSON tree (the reference the direct writer matches).
base::SecretBuffer encode_vault_data_through_tree(const VaultData& data);

// Reads exactly one JSON document (white space around it allowed). Errors are the reader's
// texts, which name positions and members but never a value. The text is read directly; only
// what the direct reader leaves open (every refusal among it) goes through the JSON tree.
base::Result<VaultData> decode_vault_data(std::string_view bytes);
// The same through the generic JSON tree only (the reference the direct reader matches).
base::Result<VaultData> decode_vault_data_through_tree(std::string_view bytes);

// The stored form of one record as a JSON value (same keys, order and omissions). The
// full JSON library is needed to use the result.
base::json::OrderedJson serialize_credential_record(const CredentialRecord& record);
base::json::OrderedJson http_config_to_json(const HttpConfig& config);
base::json::OrderedJson inject_rule_to_json(const InjectRule& rule);
base::json::OrderedJson basic_auth_to_json(const BasicAuth& basic);
base::json::OrderedJson test_request_to_json(const TestRequest& test);

}  // namespace ct::vault
