// The argument records of the vault tools, the HTTP tools, the protocol tools and credential_wait_approval: each record's
// input schema (built once per process, descriptions in the process language) and its reader
// from a tools/call `arguments` object. The reader's failure texts are those an MCP client
// expects after "failed to deserialize parameters: ".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"

namespace ct::mcp {

using ct::base::json::Json;
using ct::base::json::JsonBox;

enum class ArgKind {
    text,                // a string; required
    optional_text,       // a string or null
    optional_flag,       // a boolean or null
    optional_number,     // any number (as f64) or null
    optional_integer,    // an integer that fits i64, or null
    optional_text_list,  // an array of strings, or null
    optional_object,     // an object, or null
    optional_count,      // an integer that fits u64, or null (the wait tool's seconds)
    optional_text_map,   // an object whose values are strings, or null
    optional_value,      // any JSON value; null reads as absent, and the schema names no type
    optional_u16,        // an integer from 0 to 65535, or null
    optional_u32,        // an integer from 0 to 4294967295, or null
};

struct ArgField {
    std::string_view key;
    ArgKind kind;
    std::string_view zh;  // descriptions; both empty: none
    std::string_view en;
};

struct UnlockArgs {
    std::string purpose;
    std::optional<std::string> name;
    std::optional<std::string> type;
};

struct LockArgs {
    std::optional<bool> forget;
};

struct ListTypesArgs {
    std::optional<std::string> purpose;
};

struct CreateTypeArgs {
    std::string name;
    std::optional<std::string> description;
    std::string purpose;
};

struct ListArgs {
    std::optional<std::string> type;
    std::optional<std::string> purpose;
};

struct GetArgs {
    std::string type;
    std::string name;
    std::string purpose;
};

struct ExportFileArgs {
    std::optional<std::string> type;
    std::string name;
    std::optional<std::string> field;
    std::string purpose;
};

struct SetArgs {
    std::optional<std::string> type;
    std::string name;
    std::optional<std::string> template_id;  // key "template"
    std::optional<JsonBox> fields;
    std::optional<std::vector<std::string>> secret_fields;
    std::optional<std::vector<std::string>> allowed_hosts;
    std::optional<bool> proxy_only;
    std::optional<bool> verify;
    std::optional<ct::base::json::String> value;  // the secret itself: wiped storage
    std::optional<std::string> value_file;
    std::optional<bool> delete_source_file;
    std::optional<std::string> description;
    std::optional<JsonBox> attributes;
    std::optional<std::string> type_description;
    std::optional<bool> overwrite;
    std::string purpose;
};

struct DeleteArgs {
    std::string type;
    std::string name;
    std::string purpose;
};

struct DeleteTypeArgs {
    std::string name;
    std::string purpose;
};

struct AuditLogArgs {
    std::optional<bool> this_session_only;
    std::optional<std::string> session;
    std::optional<std::string> type;
    std::optional<std::string> name;
    std::optional<std::string> op;
    std::optional<std::string> since;
    std::optional<std::int64_t> limit;
    std::optional<std::string> purpose;
};

struct SettingsArgs {
    std::optional<std::string> grant_mode;
    std::optional<double> remember_hours;
    std::optional<bool> forget;
    std::optional<std::string> purpose;
};

struct WaitArgs {
    std::string approval_id;
    std::optional<std::uint64_t> max_wait_s;
};

// The HTTP tools' records; their schemas carry the record's name as `title`.
struct HttpRequestArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> method;
    std::string url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> query;
    std::optional<JsonBox> body;
};

struct TestArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
};

struct ConfigureHttpArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::vector<std::string>> allowed_hosts;
    std::optional<JsonBox> inject;
    std::optional<JsonBox> test;
    std::optional<bool> proxy_only;
    std::optional<bool> remove;
};

struct GatewayArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
};

struct TemplatesArgs {
    std::optional<std::string> query;
    std::optional<std::string> id;
    std::optional<std::string> kind;
    std::optional<std::int64_t> limit;
};

// The protocol tools' records.
struct SetupJwtArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::string algorithm;
    std::optional<std::string> key_file;
    std::optional<std::string> issuer;
    std::optional<std::string> subject;
    std::optional<JsonBox> audience;
    std::optional<std::string> key_id;
    std::optional<std::int64_t> lifetime_seconds;
    std::optional<JsonBox> claims;
    std::optional<JsonBox> header;
    std::optional<std::string> description;
    std::optional<bool> overwrite;
};

struct SetupGsaArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::string key_file;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> subject;
    std::optional<std::string> description;
    std::optional<bool> overwrite;
};

struct SetupGithubAppArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::string app_id;
    std::string private_key_file;
    std::optional<std::string> installation_id;
    std::optional<std::string> api_base_url;
    std::optional<std::string> description;
    std::optional<bool> overwrite;
};

struct SetupTotpArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> issuer;
    std::optional<std::string> account;
    std::optional<std::int64_t> digits;
    std::optional<std::int64_t> period;
    std::optional<std::string> algorithm;
    std::optional<std::string> description;
    std::optional<bool> overwrite;
};

struct SetupAwsArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::string access_key_id;
    std::optional<ct::base::json::String> secret_access_key;  // a secret: wiped storage
    std::optional<std::string> region;
    std::optional<std::string> role_arn;
    std::optional<std::string> external_id;
    std::optional<std::string> role_session_name;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::string> mfa_serial;
    std::optional<std::string> mfa_totp_name;
    std::optional<std::string> description;
    std::optional<bool> overwrite;
};

struct TotpCodeArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
};

struct AccessTokenArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::vector<std::string>> repositories;
    std::optional<std::map<std::string, std::string>> permissions;
    std::optional<bool> force_refresh;
    std::optional<std::string> format;
    std::optional<std::string> username;
};

struct AwsCredentialsArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::int64_t> duration_seconds;
    std::optional<bool> force_refresh;
};

struct OauthLoginArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> provider;
    std::optional<std::string> flow;
    std::optional<std::string> client_id;
    std::optional<bool> public_client;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> tenant;
    std::optional<std::string> issuer;
    std::optional<std::string> authorization_url;
    std::optional<std::string> token_url;
    std::optional<std::string> device_authorization_url;
    std::optional<std::string> redirect_uri;
    std::optional<std::map<std::string, std::string>> extra_auth_params;
    std::optional<std::string> token_auth_method;
    std::optional<std::string> description;
};

// The mail tools' records.
struct ImapTestArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
};

struct GraphMailArgs {
    std::string purpose;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> folder;
    std::optional<std::uint32_t> top;
};

// The keys of a record that names one credential: `purpose`, `name` and `type`; every other
// key is none (skipped by the reader).
enum class TargetKey { purpose, name, type };
std::optional<TargetKey> visit_target_key(std::string_view key);

// The fields of record R in declaration order, and its name for start-up errors.
template <typename R>
std::span<const ArgField> args_fields();
template <typename R>
std::string_view args_record_name();

// The input schema of record R: built on first use, then the same object every time.
template <typename R>
const Json& args_schema();

// Reads record R from a tools/call `arguments` object (null: none given). The failure's
// message is the reader's text, e.g. "missing field `purpose`".
template <typename R>
ct::base::Result<R> read_args(const Json* arguments);

// The schema of a record given by its fields (what args_schema builds once), with the root
// `title` when one is given.
Json build_args_schema(std::span<const ArgField> fields, std::string_view title = {});

}  // namespace ct::mcp
