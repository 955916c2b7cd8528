/*
 * Turns the JSON arguments of a tool call into typed argument structs, and builds the JSON Schema
 * that describes those arguments. Constant tables of fields, one per struct, drive both
 * directions, so a key, its kind and its description are written once. On the reading side,
 * read_args passes the table to read_fields, which checks the members and keeps pointers to them;
 * a Values object wraps these, and Record<R>::fill copies them into the struct. On the schema
 * side, args_schema calls schema_of, which goes through build_args_schema and property_schema and
 * is cached per struct. The ArgKind switches in check_value and property_schema must stay in step,
 * as must the keys in a table and those named in its fill.
 */
#include "ct-mcp/args.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;

// Written as `$schema` at the root of each schema that build_args_schema makes.
constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Descriptions that several records share.
constexpr std::string_view kShared1Zh = "本次操作的目的（必填）：记入审计日志（Corsanth Hello 弹窗只显示凭证与授权范围，不显示此文字）。例如“读取订单 #6 的测试邮件”";
// Goes with the `purpose` rows of kind text. Rows where `purpose` is optional use the kShared2
// pair instead, so a row whose kind changes needs its text pair changed too.
constexpr std::string_view kShared1En = "Purpose of this operation (required): recorded in the audit log (the Corsanth Hello prompt shows the credential and scope, not this text). E.g. \"Read the test email for order #6\"";
constexpr std::string_view kShared2Zh = "本次操作的目的（可选）：记入审计日志";
constexpr std::string_view kShared2En = "Purpose of this operation (optional): recorded in the audit log";
// Also describes the key `name` in kCreateTypeArgs and kDeleteTypeArgs, because the name given
// there is that of a type and not of a credential. An edit here therefore shows up under two
// different keys.
constexpr std::string_view kShared3Zh = "凭证类型，如 api_key、password、token、ssh_key（小写，不存在时自动创建）";
constexpr std::string_view kShared3En = "Credential type, e.g. api_key, password, token, ssh_key (lowercase; created automatically if missing)";
constexpr std::string_view kShared4Zh = "凭证名，如 openai、github、aws-prod（小写）";
constexpr std::string_view kShared4En = "Credential name, e.g. openai, github, aws-prod (lowercase)";

// A row holds key, kind, Chinese text and English text. The table's name must be `k` plus the
// struct's name, since CT_ARGS_RECORD pastes it together. A new argument needs a row here, a
// member in the struct and a read in the struct's fill; a row alone would be published and checked
// but its value dropped. Rows of kind text are the required ones, and their order decides the
// order of `required` in the schema and which missing key is reported first.
constexpr ArgField kUnlockArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::optional_text,
     "要授权使用的凭证名",
     "Name of the credential to grant use of"},
    {"type", ArgKind::optional_text,
     "凭证类型；省略时按名字查找",
     "Credential type; looked up by name if omitted"},
};
// With no row of kind text, this record can be read from a call without arguments: the result is a
// LockArgs whose flag is empty, and the schema has no `required` member.
constexpr ArgField kLockArgs[] = {
    {"forget", ArgKind::optional_flag,
     "同时清除“记住”状态",
     "Also clear the remembered authorization"},
};
constexpr ArgField kListTypesArgs[] = {
    {"purpose", ArgKind::optional_text, kShared2Zh, kShared2En},
};
constexpr ArgField kCreateTypeArgs[] = {
    {"name", ArgKind::text, kShared3Zh, kShared3En},
    {"description", ArgKind::optional_text,
     "类型说明",
     "Type description"},
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
};
constexpr ArgField kListArgs[] = {
    {"type", ArgKind::optional_text,
     "只列出该类型；省略则列出全部",
     "Only list this type; lists all if omitted"},
    {"purpose", ArgKind::optional_text, kShared2Zh, kShared2En},
};
// All three keys are required. An empty object fails with "missing field `type`", because `type`
// is the first row; {"type": "token"} fails with "missing field `name`".
constexpr ArgField kGetArgs[] = {
    {"type", ArgKind::text, kShared3Zh, kShared3En},
    {"name", ArgKind::text, kShared4Zh, kShared4En},
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
};
// Unlike kGetArgs, `type` may be left out here. The struct then carries an empty optional, which
// stays distinct from a type given as an empty string.
constexpr ArgField kExportFileArgs[] = {
    {"type", ArgKind::optional_text,
     "凭证类型；省略时按名字在 static 凭证中查找",
     "Credential type; looked up among static credentials by name if omitted"},
    {"name", ArgKind::text, kShared4Zh, kShared4En},
    {"field", ArgKind::optional_text,
     "多秘密字段的模板凭证：要导出的字段名；省略则导出主值（value）",
     "For template credentials with multiple secret fields: which field to export; omitted exports the main value"},
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
};
// Rules that tie fields together, such as the ones marked "template only" or `delete_source_file`
// going with `value_file`, stand in the descriptions. The table checks fields one by one, so a
// call with both `value` and `value_file`, or with neither, passes this stage.
constexpr ArgField kSetArgs[] = {
    {"type", ArgKind::optional_text,
     "凭证类型（不存在时自动创建）；使用模板时可省略，按模板命名",
     "Credential type (created if missing); optional with template, defaults to a name derived from the template"},
    {"name", ArgKind::text, kShared4Zh, kShared4En},
    {"template", ArgKind::optional_text,
     "模板 id，如 openai、anthropic、github、bearer、header、basic",
     "Template id, e.g. openai, anthropic, github, bearer, header, basic"},
    {"fields", ArgKind::optional_object,
     "仅模板：非敏感字段的值（如 Base URL、子域名）；秘密字段不要放这里",
     "Template only: values for non-sensitive fields (e.g. base URL, subdomain); never put secret fields here"},
    {"secret_fields", ArgKind::optional_text_list,
     "仅模板：要输入的秘密字段（默认为必填的和注入需要的）",
     "Template only: secret fields to prompt for (default: required ones and those used by injection)"},
    {"allowed_hosts", ArgKind::optional_text_list,
     "仅模板：代理允许的域名（默认按模板计算）",
     "Template only: hosts the proxy may send to (default: derived from the template)"},
    {"proxy_only", ArgKind::optional_flag,
     "仅模板：只能代理调用，禁止 credential_get 读出原值",
     "Template only: proxy-only - credential_get cannot read the raw value"},
    {"verify", ArgKind::optional_flag,
     "仅模板：保存后立即验证（默认 true）",
     "Template only: verify right after saving (default true)"},
    {"value", ArgKind::optional_text,
     "凭证值；省略则由用户在弹窗中输入。用户已在对话中给出密钥时直接传入（配合模板时，模板须只有一个秘密字段）",
     "Credential value; if omitted, the user enters it in a dialog. Pass it when the user already gave the secret in the chat (with a template, the template must have a single secret field)"},
    {"value_file", ArgKind::optional_text,
     "从该文件读取凭证值（内容不会进入 AI 上下文），如 ~/.ssh/id_ed25519",
     "Read the credential value from this file (content never enters the AI context), e.g. ~/.ssh/id_ed25519"},
    {"delete_source_file", ArgKind::optional_flag,
     "配合 value_file：保存成功后删除原文件（会弹窗请用户单独确认，不可恢复）。默认 false，即原文件原样保留",
     "With value_file: delete the original file after a successful save (the user is asked to confirm separately; cannot be undone). Default false - the original file is left in place"},
    {"description", ArgKind::optional_text,
     "凭证说明，例如用途",
     "Credential description, e.g. what it is used for"},
    {"attributes", ArgKind::optional_object,
     "非敏感附加信息，如 {\"username\": \"...\", \"url\": \"...\"}；不要把秘密放在这里",
     "Non-sensitive extra info, e.g. {\"username\": \"...\", \"url\": \"...\"}; never put secrets here"},
    {"type_description", ArgKind::optional_text,
     "类型不存在需要新建时，类型的说明",
     "Description for the type, if it has to be created"},
    {"overwrite", ArgKind::optional_flag,
     "已存在时是否覆盖，默认 false",
     "Overwrite if it already exists (default false)"},
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
};
constexpr ArgField kDeleteArgs[] = {
    {"type", ArgKind::text, kShared3Zh, kShared3En},
    {"name", ArgKind::text, kShared4Zh, kShared4En},
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
};
constexpr ArgField kDeleteTypeArgs[] = {
    {"name", ArgKind::text, kShared3Zh, kShared3En},
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
};
// The default of 50 and the maximum of 500 for `limit` are text for the client. Reading yields no
// value for an absent limit and hands on a given one as it is, for instance 800 as 800.
constexpr ArgField kAuditLogArgs[] = {
    {"this_session_only", ArgKind::optional_flag,
     "只看本会话的记录",
     "Only entries from this session"},
    {"session", ArgKind::optional_text,
     "指定会话 ID",
     "Filter by session ID"},
    {"type", ArgKind::optional_text,
     "凭证类型",
     "Credential type"},
    {"name", ArgKind::optional_text,
     "凭证名",
     "Credential name"},
    {"op", ArgKind::optional_text,
     "操作，如 unlock、get、accessToken、set、delete",
     "Operation, e.g. unlock, get, accessToken, set, delete"},
    {"since", ArgKind::optional_text,
     "起始时间（ISO 8601），如 2026-10-06T00:00:00Z",
     "Start time (ISO 8601), e.g. 2026-10-06T00:00:00Z"},
    {"limit", ArgKind::optional_integer,
     "最多返回条数，默认 50，最多 500",
     "Maximum entries to return (default 50, max 500)"},
    {"purpose", ArgKind::optional_text, kShared2Zh, kShared2En},
};
// `grant_mode` is checked for being a string and not against a set of modes. `remember_hours` is a
// number, not an integer, so both 1.5 and 8 are taken.
constexpr ArgField kSettingsArgs[] = {
    {"grant_mode", ArgKind::optional_text,
     "省略则只查看（all 等同 per_session）",
     "Omit to only view (all = per_session)"},
    {"remember_hours", ArgKind::optional_number,
     "remember 模式的时长（小时），0 表示永久",
     "Duration for remember mode in hours; 0 = forever"},
    {"forget", ArgKind::optional_flag,
     "清除当前的“记住”状态",
     "Clear the current remembered authorization"},
    {"purpose", ArgKind::optional_text, kShared2Zh, kShared2En},
};

// Both rows lack descriptions, so build_args_schema writes none for them. The `max_wait_s` entry
// gets its bounds afterwards, in schema_of<WaitArgs>.
constexpr ArgField kWaitArgs[] = {
    {"approval_id", ArgKind::text, {}, {}},
    {"max_wait_s", ArgKind::optional_count, {}, {}},
};
// The two bounds go into the published schema. Reading checks `max_wait_s` as a count alone, so 1
// or 1000 still arrives in WaitArgs as given.
constexpr std::int64_t kWaitSecondsMin = 5;
constexpr std::int64_t kWaitSecondsMax = 600;

// These four texts serve several of the records below; other rows write out similar wording
// themselves, so a change here does not reach those.
constexpr std::string_view kCredentialNameZh = "凭证名";
constexpr std::string_view kCredentialNameEn = "Credential name";
constexpr std::string_view kLookedUpTypeZh = "凭证类型；省略时按名字自动查找";
constexpr std::string_view kLookedUpTypeEn = "Credential type; looked up by name if omitted";

// `body` is of kind optional_value, which accepts any JSON type, because a string and an object
// are both meaningful bodies. A null body counts as absent, like null for the other optional
// kinds. `headers` and `query` take string values only: {"page": 2} in `query` is refused and
// {"page": "2"} is taken.
constexpr ArgField kHttpRequestArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, kCredentialNameZh, kCredentialNameEn},
    {"type", ArgKind::optional_text, kLookedUpTypeZh, kLookedUpTypeEn},
    {"method", ArgKind::optional_text,
     "默认 GET",
     "Default GET"},
    {"url", ArgKind::text,
     "完整 https URL",
     "Full https URL"},
    {"headers", ArgKind::optional_text_map,
     "额外请求头（认证头由凭证库注入，不要自己传）",
     "Extra request headers (auth headers are injected by the vault; do not pass them yourself)"},
    {"query", ArgKind::optional_text_map, {}, {}},
    {"body", ArgKind::optional_value,
     "请求体：字符串原样发送；对象/数组按 JSON 发送",
     "Request body: strings are sent as-is; objects/arrays are sent as JSON"},
};
constexpr ArgField kTestArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, kLookedUpTypeZh, kLookedUpTypeEn},
};
// `inject` and `test` are of kind optional_value, so their inner shape is not checked here and a
// plain string would pass as well. `allowed_hosts` must be an array, and every element a string.
constexpr ArgField kConfigureHttpArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, kLookedUpTypeZh, kLookedUpTypeEn},
    {"allowed_hosts", ArgKind::optional_text_list,
     "允许发往的域名，如 [\"api.example.com\"]；*.example.com 匹配子域名",
     "Hosts requests may be sent to, e.g. [\"api.example.com\"]; *.example.com matches subdomains"},
    {"inject", ArgKind::optional_value,
     "注入规则。static 凭证用 {{字段名}}；oauth2 等 token 类凭证默认注入 Bearer，也可用 {{access_token}} 自定义，如 GitHub git 推送：{\"basic\": {\"username\": \"x-access-token\", \"password\": \"{{access_token}}\"}}",
     "Injection rule. Static credentials use {{field}}; token credentials (oauth2 etc.) inject a Bearer token by default or can use {{access_token}}, e.g. for GitHub git pushes: {\"basic\": {\"username\": \"x-access-token\", \"password\": \"{{access_token}}\"}}"},
    {"test", ArgKind::optional_value,
     "验证请求，如 {\"url\": \"https://api.example.com/me\"}",
     "Verification request, e.g. {\"url\": \"https://api.example.com/me\"}"},
    {"proxy_only", ArgKind::optional_flag,
     "true：只能代理调用，credential_get 不再返回原值",
     "true: proxy-only; credential_get no longer returns the raw value"},
    {"remove", ArgKind::optional_flag,
     "删除代理配置",
     "Remove the proxy configuration"},
};
// The English text of `type` is written out here and differs by a word from kLookedUpTypeEn, while
// the Chinese one is shared. Changing the shared pair would alter just one language of this row.
constexpr ArgField kGatewayArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, kCredentialNameZh, kCredentialNameEn},
    {"type", ArgKind::optional_text, kLookedUpTypeZh, "Credential type; looked up by name when omitted"},
};
constexpr ArgField kTemplatesArgs[] = {
    {"query", ArgKind::optional_text,
     "服务名关键词，如 openai、github、notion",
     "Service name keyword, e.g. openai, github, notion"},
    {"id", ArgKind::optional_text,
     "模板 id，返回完整模板",
     "Template id; returns the full template"},
    {"kind", ArgKind::optional_text, {}, {}},
    {"limit", ArgKind::optional_integer,
     "默认 20，最多 100",
     "Default 20, max 100"},
};
// The protocol tools' records.
constexpr ArgField kSetupJwtArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
    {"algorithm", ArgKind::text, {}, {}},
    {"key_file", ArgKind::optional_text,
     "私钥 PEM/.p8 文件路径（非 HS* 算法必填）",
     "Path to the private key PEM/.p8 file (required for non-HS* algorithms)"},
    {"issuer", ArgKind::optional_text, {}, {}},
    {"subject", ArgKind::optional_text, {}, {}},
    {"audience", ArgKind::optional_value, {}, {}},
    {"key_id", ArgKind::optional_text,
     "header 中的 kid",
     "kid in the header"},
    {"lifetime_seconds", ArgKind::optional_integer,
     "有效期，默认 1200（20 分钟）",
     "Lifetime in seconds, default 1200 (20 minutes)"},
    {"claims", ArgKind::optional_object,
     "其他固定声明",
     "Additional fixed claims"},
    {"header", ArgKind::optional_object,
     "其他 header 字段",
     "Additional header fields"},
    {"description", ArgKind::optional_text, {}, {}},
    {"overwrite", ArgKind::optional_flag, {}, {}},
};
// `key_file` is required here but optional in kSetupJwtArgs, where the need for it depends on the
// algorithm. A kind is either required or not; it cannot express a condition on another field.
constexpr ArgField kSetupGsaArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
    {"key_file", ArgKind::text,
     "服务账号 JSON 密钥文件路径",
     "Path to the service account JSON key file"},
    {"scopes", ArgKind::optional_text_list,
     "默认 scope，省略则为 cloud-platform",
     "Default scopes; cloud-platform if omitted"},
    {"subject", ArgKind::optional_text,
     "域范围授权时要模拟的 Workspace 用户邮箱",
     "Workspace user email to impersonate with domain-wide delegation"},
    {"description", ArgKind::optional_text, {}, {}},
    {"overwrite", ArgKind::optional_flag, {}, {}},
};
// Both ids are of kind text or optional_text, so they must be sent as strings: "12345" is taken,
// while the bare number 12345 fails with "invalid type: integer `12345`, expected a string".
constexpr ArgField kSetupGithubAppArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
    {"app_id", ArgKind::text,
     "App ID（数字）或 Client ID",
     "App ID (numeric) or Client ID"},
    {"private_key_file", ArgKind::text,
     "App 私钥 .pem 文件路径",
     "Path to the App private key .pem file"},
    {"installation_id", ArgKind::optional_text,
     "installation ID；App 只装在一个账号上时可省略",
     "Installation ID; may be omitted if the App is installed on only one account"},
    {"api_base_url", ArgKind::optional_text,
     "GitHub Enterprise Server 的 API 地址，默认 https://api.github.com",
     "API base URL for GitHub Enterprise Server, default https://api.github.com"},
    {"description", ArgKind::optional_text, {}, {}},
    {"overwrite", ArgKind::optional_flag, {}, {}},
};
// The defaults named for `digits` and `period` are not filled in by the reading. SetupTotpArgs
// holds empty optionals when they are left out.
constexpr ArgField kSetupTotpArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
    {"issuer", ArgKind::optional_text,
     "服务名，如 GitHub",
     "Service name, e.g. GitHub"},
    {"account", ArgKind::optional_text, {}, {}},
    {"digits", ArgKind::optional_integer,
     "位数，默认 6",
     "Number of digits, default 6"},
    {"period", ArgKind::optional_integer,
     "周期秒数，默认 30",
     "Period in seconds, default 30"},
    {"algorithm", ArgKind::optional_text, {}, {}},
    {"description", ArgKind::optional_text, {}, {}},
    {"overwrite", ArgKind::optional_flag, {}, {}},
};
// `secret_access_key` is optional so that a call without it can be read. Its value is fetched with
// secret_text and not optional_text, see the fill of SetupAwsArgs.
constexpr ArgField kSetupAwsArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
    {"access_key_id", ArgKind::text,
     "Access key ID（AKIA 开头）",
     "Access key ID (starts with AKIA)"},
    {"secret_access_key", ArgKind::optional_text,
     "仅当用户已在对话中给出时传入；否则省略，由用户在弹窗输入",
     "Pass only if the user already gave it in the chat; otherwise omit and the user enters it in a dialog"},
    {"region", ArgKind::optional_text,
     "STS 所用区域，默认 us-east-1",
     "Region used for STS, default us-east-1"},
    {"role_arn", ArgKind::optional_text,
     "要扮演的 IAM 角色 ARN",
     "ARN of the IAM role to assume"},
    {"external_id", ArgKind::optional_text, {}, {}},
    {"role_session_name", ArgKind::optional_text, {}, {}},
    {"duration_seconds", ArgKind::optional_integer,
     "临时凭证有效期，默认 3600",
     "Lifetime of temporary credentials in seconds, default 3600"},
    {"mfa_serial", ArgKind::optional_text,
     "MFA 设备 ARN",
     "MFA device ARN"},
    {"mfa_totp_name", ArgKind::optional_text,
     "用于生成 MFA 验证码的 TOTP 凭证名",
     "Name of the TOTP credential used to generate MFA codes"},
    {"description", ArgKind::optional_text, {}, {}},
    {"overwrite", ArgKind::optional_flag, {}, {}},
};
// Indexed by TargetKey.
constexpr ArgField kTotpCodeArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
};
// Several rows are meant for one kind of credential or one `format`, which the descriptions say.
// The reading accepts them in any combination.
constexpr ArgField kAccessTokenArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text,
     "凭证类型；省略时按名字自动查找",
     "Credential type; looked up by name if omitted"},
    {"scopes", ArgKind::optional_text_list,
     "仅 google_service_account：本次请求的 scope（默认用设置时的）",
     "google_service_account only: scopes for this request (defaults to those set at setup)"},
    {"repositories", ArgKind::optional_text_list,
     "仅 github_app：把 token 限制到这些仓库名",
     "github_app only: restrict the token to these repository names"},
    {"permissions", ArgKind::optional_text_map,
     "仅 github_app：收窄权限，如 {\"contents\": \"read\"}",
     "github_app only: narrow the permissions, e.g. {\"contents\": \"read\"}"},
    {"force_refresh", ArgKind::optional_flag,
     "忽略缓存，强制获取新 token",
     "Ignore the cache and force a new token"},
    {"format", ArgKind::optional_text,
     "xoauth2：额外返回 IMAP/SMTP/POP 的 SASL XOAUTH2 认证字符串（Gmail、Outlook 邮箱用）",
     "xoauth2: also return the SASL XOAUTH2 auth string for IMAP/SMTP/POP (for Gmail and Outlook mail)"},
    {"username", ArgKind::optional_text,
     "仅 format=xoauth2：邮箱地址；省略则使用授权时识别出的账号",
     "format=xoauth2 only: email address; defaults to the account identified during authorization"},
};
constexpr ArgField kAwsCredentialsArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text, {}, {}},
    {"type", ArgKind::optional_text, {}, {}},
    {"duration_seconds", ArgKind::optional_integer,
     "有效期（秒）；指定时不使用缓存",
     "Lifetime in seconds; bypasses the cache when specified"},
    {"force_refresh", ArgKind::optional_flag, {}, {}},
};
// `client_id` is described as required when creating, yet its kind is optional, since the table
// cannot tell creating from renewing. Leaving it out is no error at this stage.
constexpr ArgField kOauthLoginArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text,
     "凭证名（小写），如 google-work、github-bot",
     "Credential name (lowercase), e.g. google-work, github-bot"},
    {"type", ArgKind::optional_text,
     "凭证类型，默认 \"oauth2\"（不存在时自动创建）",
     "Credential type, default \"oauth2\" (created automatically if missing)"},
    {"provider", ArgKind::optional_text,
     "服务商：内置预设（google、github、microsoft、outlook、outlook_graph、gitlab、dropbox）或模板库中的 OAuth2 模板 id；自定义服务省略",
     "Provider: a built-in preset (google, github, microsoft, outlook, outlook_graph, gitlab, dropbox) or an OAuth2 template id from the template library; omit for custom services"},
    {"flow", ArgKind::optional_text, {}, {}},
    {"client_id", ArgKind::optional_text,
     "OAuth client ID（新建时必填）",
     "OAuth client ID (required when creating)"},
    {"public_client", ArgKind::optional_flag,
     "公共客户端（无 client secret，仅靠 PKCE）",
     "Public client (no client secret, PKCE only)"},
    {"scopes", ArgKind::optional_text_list,
     "授权范围，如 [\"https://www.googleapis.com/auth/gmail.readonly\"]",
     "Scopes, e.g. [\"https://www.googleapis.com/auth/gmail.readonly\"]"},
    {"tenant", ArgKind::optional_text,
     "Microsoft 租户 ID 或域名，默认 common",
     "Microsoft tenant ID or domain, default common"},
    {"issuer", ArgKind::optional_text,
     "OIDC issuer URL，用于自动发现端点",
     "OIDC issuer URL, used to discover endpoints automatically"},
    {"authorization_url", ArgKind::optional_text, {}, {}},
    {"token_url", ArgKind::optional_text, {}, {}},
    {"device_authorization_url", ArgKind::optional_text, {}, {}},
    {"redirect_uri", ArgKind::optional_text,
     "固定回调地址（必须是本机回环地址）；默认随机端口 http://127.0.0.1:<port>/callback",
     "Fixed redirect URI (must be a local loopback address); default is a random port http://127.0.0.1:<port>/callback"},
    {"extra_auth_params", ArgKind::optional_text_map,
     "授权请求附加参数",
     "Extra parameters for the authorization request"},
    {"token_auth_method", ArgKind::optional_text, {}, {}},
    {"description", ArgKind::optional_text, {}, {}},
};
// The kind of `port` limits it to 0 through 65535, and the fill relies on that limit when it
// narrows the value to 16 bits.
constexpr ArgField kImapTestArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text,
     "oauth2 凭证名",
     "Name of the oauth2 credential"},
    {"type", ArgKind::optional_text, kLookedUpTypeZh, kLookedUpTypeEn},
    {"host", ArgKind::optional_text,
     "IMAP 服务器；省略则按 provider 选择",
     "IMAP server; chosen from the provider if omitted"},
    {"port", ArgKind::optional_u16,
     "默认 993（TLS）",
     "Defaults to 993 (TLS)"},
    {"username", ArgKind::optional_text,
     "邮箱地址；省略则使用授权时识别出的账号",
     "Email address; defaults to the account identified during authorization"},
};
// The kind of `top` allows anything from 0 to 4294967295. The maximum of 20 is part of the
// description and is not applied by the reading.
constexpr ArgField kGraphMailArgs[] = {
    {"purpose", ArgKind::text, kShared1Zh, kShared1En},
    {"name", ArgKind::text,
     "oauth2 凭证名（provider=outlook_graph 或 microsoft，scope 含 Mail.Read）",
     "Name of the oauth2 credential (provider=outlook_graph or microsoft, scope includes Mail.Read)"},
    {"type", ArgKind::optional_text, kLookedUpTypeZh, kLookedUpTypeEn},
    {"folder", ArgKind::optional_text,
     "邮件夹，默认 inbox；也可用 junkemail、sentitems 等或文件夹 ID",
     "Mail folder, default inbox; also junkemail, sentitems, etc., or a folder ID"},
    {"top", ArgKind::optional_u32,
     "列出最近几封，默认 5，最多 20",
     "Number of recent messages to list, default 5, max 20"},
};

// The values read for the fields present (null counts as absent), by key.
using ReadValues = std::map<std::string_view, const Json*>;

// Puts a string in double quotes and escapes it so that a failure text stays on one line and shows
// control characters visibly. Bytes from 0x80 up are copied unchanged, which leaves UTF-8
// sequences whole.
std::string quoted(const ct::base::json::String& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xe4 would be negative
            // there, compare below 0x20 and be escaped as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u{";
                // The high digit is written for codes from 0x10 up, so a small code gets one digit
                // and not a padded two.
                if (static_cast<unsigned char>(c) >= 0x10)
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                out += kHex[static_cast<unsigned char>(c) & 0xf];
                out += "}";
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// How a value the field does not take is named in the failure text.
std::string found_text(const Json& value) {
    // The library keeps signed, unsigned and floating numbers as separate types. The two integer
    // cases read the value with the matching width, so 18446744073709551615 is printed as such and
    // not as -1.
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + ct::base::json::to_std(ct::base::json::write_compact(value)) + "`";
    case nlohmann::json::value_t::string:
        return "string " + quoted(value.get_ref<const ct::base::json::String&>());
    case nlohmann::json::value_t::array:
        return "sequence";
    // Covers objects, and with them the library's remaining types, so that every value gets some
    // name.
    default:
        return "map";
    }
}

// For a value of the wrong JSON type. The flag `forget` given as "yes" yields: invalid type:
// string "yes", expected a boolean.
Error invalid_type(const Json& value, std::string_view expected) {
    return Error::invalid("invalid type: " + found_text(value) + ", expected " + std::string(expected));
}

// For a value of the right JSON type that is out of range. `port` given as 70000 yields: invalid
// value: integer `70000`, expected u16.
Error invalid_value(const Json& value, std::string_view expected) {
    return Error::invalid("invalid value: " + found_text(value) + ", expected " + std::string(expected));
}

// A JSON integer from 0 to `max`; a float, a string or any other type is of the wrong type.
ct::base::Status check_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    // True for signed and unsigned integers alike, false for floats. A port written as 993.0 is
    // thus a wrong type although its value is whole.
    if (!value.is_number_integer())
        return invalid_type(value, expected);
    // The sign is tested first because reading a negative number as unsigned wraps it: -1 would
    // become 18446744073709551615. A non-negative number may also be stored as signed, for
    // instance when the JSON was built in C++ from an int, so the stored type alone does not
    // settle it.
    if ((!value.is_number_unsigned() && value.get<std::int64_t>() < 0) || value.get<std::uint64_t>() > max)
        return invalid_value(value, expected);
    return ct::base::ok_status();
}

// Decides whether a non-null value, or a null for a required text, fits the kind. The accessors of
// Values read without further checks, so what passes here must be exactly what the accessor for
// that kind can read. The switch has no default: a kind without a case would reach the end and be
// accepted unchecked.
ct::base::Status check_value(ArgKind kind, const Json& value) {
    switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
        if (!value.is_string())
            return invalid_type(value, "a string");
        break;
    case ArgKind::optional_flag:
        if (!value.is_boolean())
            return invalid_type(value, "a boolean");
        break;
    // Integers pass as well as floats; Values::number converts either to double.
    case ArgKind::optional_number:
        if (!value.is_number())
            return invalid_type(value, "f64");
        break;
    case ArgKind::optional_integer:
        // The upper limit must be tested before the general integer test, which an unsigned number
        // above it would also pass. 9223372036854775808 is one more than an int64 holds and would
        // turn negative in Values::integer; here it is reported as an invalid value. Negative
        // integers are accepted.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid_value(value, "i64");
        if (!value.is_number_integer())
            return invalid_type(value, "i64");
        break;
    case ArgKind::optional_count:
        // A negative integer is singled out first so that it is reported as out of range: -5 gives
        // an invalid value, while 2.5 or "5" falls through to the next test and gives an invalid
        // type. There is no upper limit beyond what a uint64 holds.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            return invalid_value(value, "u64");
        if (!value.is_number_integer())
            return invalid_type(value, "u64");
        break;
    case ArgKind::optional_text_list:
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        // The message names the element and not the list or its index: ["a", 3] fails with
        // "invalid type: integer `3`, expected a string". Null elements fail too, since null means
        // absent only for a whole field. An empty list is accepted.
        for (const Json& element : value)
            if (!element.is_string())
                return invalid_type(element, "a string");
        break;
    case ArgKind::optional_object:
        if (!value.is_object())
            return invalid_type(value, "a map");
        break;
    case ArgKind::optional_text_map:
        if (!value.is_object())
            return invalid_type(value, "a map");
        // The same rule as for lists: member values must be strings, and null is not one of them.
        // An empty object is accepted.
        for (const auto& [key, element] : value.items())
            if (!element.is_string())
                return invalid_type(element, "a string");
        break;
    // Any JSON type is taken, so the code that uses the value has to look at its type.
    case ArgKind::optional_value:
        break;
    case ArgKind::optional_u16:
        return check_unsigned(value, 65535, "u16");
    case ArgKind::optional_u32:
        return check_unsigned(value, 4294967295u, "u32");
    }
    return ct::base::ok_status();
}

// Members in byte order of their keys (the order of an object here); the first value a field
// does not take ends the reading, then the first required key not seen.
// The field a key names, compared byte for byte; null for none.
using KeyMatcher = const ArgField* (*)(std::span<const ArgField> fields, std::string_view key);

// A linear search through the table, case-sensitive and without trimming. The result points into
// the table that was passed in, so it stays valid as long as that table does.
const ArgField* exact_key(std::span<const ArgField> fields, std::string_view key) {
    const auto field = std::find_if(fields.begin(), fields.end(), [key](const ArgField& f) { return f.key == key; });
    return field != fields.end() ? &*field : nullptr;
}

// For the records laid out as kTotpCodeArgs: purpose, name, type.
const ArgField* target_key(std::span<const ArgField> fields, std::string_view key) {
    // Uses the enumerator's number as an index into the table. That holds only while the rows
    // stand in the order of TargetKey; with rows swapped, a value would be filed under another
    // field's key without any error.
    const auto visited = visit_target_key(key);
    return visited ? &fields[static_cast<std::size_t>(*visited)] : nullptr;
}

// Checks the arguments against a table and returns pointers to the accepted values, keyed by
// field. Wrong values are reported before missing ones: for kGetArgs, {"name": 5} fails on the
// integer 5 although `type` and `purpose` are missing too. With {"type": 1, "name": 2} the failure
// names 2, since `name` sorts before `type`.
Result<ReadValues> read_fields(std::span<const ArgField> fields, const Json* arguments,
                               KeyMatcher match = exact_key) {
    // Stands in for arguments that are absent or not an object. Being a named object of the same
    // const type, it lets the choice below bind a reference without copying. A temporary there
    // would make `object` a local copy, and the returned pointers would dangle.
    static const Json kEmpty = Json::object();
    const Json& object = arguments != nullptr && arguments->is_object() ? *arguments : kEmpty;
    ReadValues values;
    for (const auto& [key, value] : object.items()) {
        const ArgField* field = match(fields, std::string_view(key.data(), key.size()));
        // Unknown keys are skipped without an error, whatever their value.
        if (field == nullptr)
            continue;
        // Null means absent for optional kinds. For a required text it goes on to check_value and
        // fails as "invalid type: null, expected a string", which tells it apart from a key that
        // was not sent.
        if (value.is_null() && field->kind != ArgKind::text)
            continue;
        if (auto checked = check_value(field->kind, value); !checked)
            return std::move(checked).error();
        // Filed under the table's key and not the one from the loop: the map holds views, and the
        // table's text outlives this function. The address is that of the value inside the
        // caller's JSON, so the caller must keep that JSON alive and unchanged while the map is in
        // use.
        values[field->key] = &value;
    }
    // Runs after all members were checked, in row order. An empty string counts as present, so
    // {"purpose": ""} satisfies a required field.
    for (const ArgField& field : fields)
        if (field.kind == ArgKind::text && !values.contains(field.key))
            return Error::invalid("missing field `" + std::string(field.key) + "`");
    return values;
}

// Typed access to what read_fields accepted.
class Values {
  public:
    // Expects the result of read_fields for the same record. The accessors assume that each value
    // already has the type its kind demands; get_ref with another type throws.
    explicit Values(ReadValues values) : values_(std::move(values)) {}

    // Meant for fields of kind text, which read_fields has made sure are present. The empty
    // fallback would otherwise hide an absent field or a misspelled key.
    std::string text(std::string_view key) const { return optional_text(key).value_or(std::string()); }
    // Keeps absent apart from empty: no value for a key that was left out or null, an empty string
    // for one given as "".
    std::optional<std::string> optional_text(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<std::string>(ct::base::json::to_std(v->get_ref<const ct::base::json::String&>()))
                 : std::nullopt;
    }
    // Like optional_text, but the text stays in the JSON library's string type and does not pass
    // through to_std into a std::string. Secret values are read this way.
    std::optional<ct::base::json::String> secret_text(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<ct::base::json::String>(v->get_ref<const ct::base::json::String&>()) : std::nullopt;
    }
    std::optional<bool> flag(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
    }
    std::optional<double> number(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<double>(v->get<double>()) : std::nullopt;
    }
    // The range was checked for kind optional_integer, so the conversion cannot overflow. Using it
    // on a field of kind optional_count would let values above the int64 maximum turn negative.
    std::optional<std::int64_t> integer(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<std::int64_t>(v->get<std::int64_t>()) : std::nullopt;
    }
    // Serves the kinds optional_count, optional_u16 and optional_u32, whose checks rule out
    // negatives. The narrower two are cut down to size in the fill.
    std::optional<std::uint64_t> count(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<std::uint64_t>(v->get<std::uint64_t>()) : std::nullopt;
    }
    // An absent list and an empty one differ: the first gives no value, the second an empty
    // vector. Order and duplicates are kept.
    std::optional<std::vector<std::string>> text_list(std::string_view key) const {
        const Json* v = find(key);
        if (!v)
            return std::nullopt;
        std::vector<std::string> list;
        for (const Json& element : *v)
            list.push_back(ct::base::json::to_std(element.get_ref<const ct::base::json::String&>()));
        return list;
    }
    // Despite its name it does not require an object. Fields of kind optional_value come through
    // here too, so the box can hold a string, a number or an array.
    std::optional<JsonBox> object(std::string_view key) const {
        const Json* v = find(key);
        return v ? std::optional<JsonBox>(JsonBox(*v)) : std::nullopt;
    }
    // As with lists, an empty object gives an empty map and not an absent value.
    std::optional<std::map<std::string, std::string>> text_map(std::string_view key) const {
        const Json* v = find(key);
        if (!v)
            return std::nullopt;
        std::map<std::string, std::string> map;
        for (const auto& [name, element] : v->items())
            map.emplace(std::string(name.data(), name.size()),
                        ct::base::json::to_std(element.get_ref<const ct::base::json::String&>()));
        return map;
    }

  private:
    // The one lookup behind all accessors. A key that is not in the record's table is
    // indistinguishable from one the client left out, so a typo in a fill shows up as a value that
    // stays absent and not as an error.
    const Json* find(std::string_view key) const {
        auto found = values_.find(key);
        return found != values_.end() ? found->second : nullptr;
    }
    // Holds pointers into the caller's JSON and owns none of the values.
    ReadValues values_;
};

// Gives the schema of one field from its kind; the description is added by build_args_schema. It
// has to describe what check_value accepts, because clients form their calls from it. A kind
// without a case would be published as an empty schema, which allows anything.
Json property_schema(ArgKind kind) {
    Json schema = Json::object();
    // Makes a pair such as ["string", "null"]. Optional fields list null because read_fields
    // treats it as absent.
    const auto nullable = [](const char* type) { return Json::array({type, "null"}); };
    switch (kind) {
    case ArgKind::text:
        schema["type"] = "string";
        break;
    case ArgKind::optional_text:
        schema["type"] = nullable("string");
        break;
    case ArgKind::optional_flag:
        schema["type"] = nullable("boolean");
        break;
    // The type is "number", which in JSON Schema includes integers, in line with check_value.
    case ArgKind::optional_number:
        schema["type"] = nullable("number");
        schema["format"] = "double";
        break;
    case ArgKind::optional_integer:
        schema["type"] = nullable("integer");
        schema["format"] = "int64";
        break;
    case ArgKind::optional_count:
        schema["type"] = nullable("integer");
        schema["format"] = "uint64";
        schema["minimum"] = 0;
        break;
    case ArgKind::optional_text_list:
        schema["type"] = nullable("array");
        schema["items"] = Json::object({{"type", "string"}});
        break;
    case ArgKind::optional_object:
        schema["type"] = nullable("object");
        // Members of any name and type are allowed, unlike optional_text_map below, where the
        // values must be strings.
        schema["additionalProperties"] = true;
        break;
    case ArgKind::optional_text_map:
        schema["type"] = nullable("object");
        schema["additionalProperties"] = Json::object({{"type", "string"}});
        break;
    // The schema stays an empty object, which in JSON Schema accepts every value.
    case ArgKind::optional_value:
        break;
    case ArgKind::optional_u16:
        schema["type"] = nullable("integer");
        schema["format"] = "uint16";
        schema["minimum"] = 0;
        schema["maximum"] = 65535;
        break;
    case ArgKind::optional_u32:
        schema["type"] = nullable("integer");
        schema["format"] = "uint32";
        schema["minimum"] = 0;
        schema["maximum"] = 4294967295u;
        break;
    }
    return schema;
}

// Ties a struct to its table, its name and its fill. The general template has no body, so using a
// struct without a CT_ARGS_RECORD entry fails to compile.
template <typename R>
struct Record;

// CT_ARGS_RECORD(LockArgs) specializes Record with the name "LockArgs" and the table kLockArgs,
// then opens the definition of fill, so the braces after the macro are the body of fill and `v` is
// its parameter.
#define CT_ARGS_RECORD(R) \
    template <>           \
    struct Record<R> {    \
        static constexpr std::string_view name = #R; \
        static std::span<const ArgField> fields() { return k##R; } \
        static R fill(const Values& v); \
    }; \
    R Record<R>::fill(const Values& v)

// The values in the braces go to the struct's members by position, so they follow the order of the
// struct and not that of the table. Two neighbours of the same type, such as name and type here,
// can be swapped without a compile error.
CT_ARGS_RECORD(UnlockArgs) { return UnlockArgs{v.text("purpose"), v.optional_text("name"), v.optional_text("type")}; }
CT_ARGS_RECORD(LockArgs) { return LockArgs{v.flag("forget")}; }
CT_ARGS_RECORD(ListTypesArgs) { return ListTypesArgs{v.optional_text("purpose")}; }
CT_ARGS_RECORD(CreateTypeArgs) {
    return CreateTypeArgs{v.text("name"), v.optional_text("description"), v.text("purpose")};
}
CT_ARGS_RECORD(ListArgs) { return ListArgs{v.optional_text("type"), v.optional_text("purpose")}; }
CT_ARGS_RECORD(GetArgs) { return GetArgs{v.text("type"), v.text("name"), v.text("purpose")}; }
CT_ARGS_RECORD(ExportFileArgs) {
    return ExportFileArgs{v.optional_text("type"), v.text("name"), v.optional_text("field"), v.text("purpose")};
}
// Assigns by member name, which avoids counting positions among sixteen fields, many of them of
// the same type.
CT_ARGS_RECORD(SetArgs) {
    SetArgs a;
    a.type = v.optional_text("type");
    a.name = v.text("name");
    // The key is `template`, which is a C++ keyword and cannot name a member.
    a.template_id = v.optional_text("template");
    a.fields = v.object("fields");
    a.secret_fields = v.text_list("secret_fields");
    a.allowed_hosts = v.text_list("allowed_hosts");
    a.proxy_only = v.flag("proxy_only");
    a.verify = v.flag("verify");
    // Read with secret_text, as is `secret_access_key` of SetupAwsArgs; the other texts here go
    // through text or optional_text.
    a.value = v.secret_text("value");
    a.value_file = v.optional_text("value_file");
    a.delete_source_file = v.flag("delete_source_file");
    a.description = v.optional_text("description");
    a.attributes = v.object("attributes");
    a.type_description = v.optional_text("type_description");
    a.overwrite = v.flag("overwrite");
    a.purpose = v.text("purpose");
    return a;
}
CT_ARGS_RECORD(DeleteArgs) { return DeleteArgs{v.text("type"), v.text("name"), v.text("purpose")}; }
CT_ARGS_RECORD(DeleteTypeArgs) { return DeleteTypeArgs{v.text("name"), v.text("purpose")}; }
CT_ARGS_RECORD(AuditLogArgs) {
    return AuditLogArgs{v.flag("this_session_only"), v.optional_text("session"), v.optional_text("type"),
                        v.optional_text("name"),         v.optional_text("op"),      v.optional_text("since"),
                        v.integer("limit"),              v.optional_text("purpose")};
}
CT_ARGS_RECORD(SettingsArgs) {
    return SettingsArgs{v.optional_text("grant_mode"), v.number("remember_hours"), v.flag("forget"),
                        v.optional_text("purpose")};
}
CT_ARGS_RECORD(WaitArgs) { return WaitArgs{v.text("approval_id"), v.count("max_wait_s")}; }
// `body` is read with object() although it may be a string or an array; object() wraps whatever
// JSON value was accepted.
CT_ARGS_RECORD(HttpRequestArgs) {
    return HttpRequestArgs{v.text("purpose"),        v.text("name"),         v.optional_text("type"),
                           v.optional_text("method"), v.text("url"),          v.text_map("headers"),
                           v.text_map("query"),       v.object("body")};
}
CT_ARGS_RECORD(TestArgs) { return TestArgs{v.text("purpose"), v.text("name"), v.optional_text("type")}; }
CT_ARGS_RECORD(ConfigureHttpArgs) {
    return ConfigureHttpArgs{v.text("purpose"),          v.text("name"),    v.optional_text("type"),
                             v.text_list("allowed_hosts"), v.object("inject"), v.object("test"),
                             v.flag("proxy_only"),         v.flag("remove")};
}
CT_ARGS_RECORD(GatewayArgs) { return GatewayArgs{v.text("purpose"), v.text("name"), v.optional_text("type")}; }
CT_ARGS_RECORD(TemplatesArgs) {
    return TemplatesArgs{v.optional_text("query"), v.optional_text("id"), v.optional_text("kind"), v.integer("limit")};
}

// The protocol tools' records.
CT_ARGS_RECORD(SetupJwtArgs) {
    SetupJwtArgs a;
    a.purpose = v.text("purpose");
    a.name = v.text("name");
    a.type = v.optional_text("type");
    a.algorithm = v.text("algorithm");
    a.key_file = v.optional_text("key_file");
    a.issuer = v.optional_text("issuer");
    a.subject = v.optional_text("subject");
    a.audience = v.object("audience");
    a.key_id = v.optional_text("key_id");
    a.lifetime_seconds = v.integer("lifetime_seconds");
    a.claims = v.object("claims");
    a.header = v.object("header");
    a.description = v.optional_text("description");
    a.overwrite = v.flag("overwrite");
    return a;
}
CT_ARGS_RECORD(SetupGsaArgs) {
    return SetupGsaArgs{v.text("purpose"),           v.text("name"),         v.optional_text("type"),
                        v.text("key_file"),          v.text_list("scopes"),  v.optional_text("subject"),
                        v.optional_text("description"), v.flag("overwrite")};
}
CT_ARGS_RECORD(SetupGithubAppArgs) {
    return SetupGithubAppArgs{v.text("purpose"),
                              v.text("name"),
                              v.optional_text("type"),
                              v.text("app_id"),
                              v.text("private_key_file"),
                              v.optional_text("installation_id"),
                              v.optional_text("api_base_url"),
                              v.optional_text("description"),
                              v.flag("overwrite")};
}
CT_ARGS_RECORD(SetupTotpArgs) {
    return SetupTotpArgs{v.text("purpose"),       v.text("name"),          v.optional_text("type"),
                         v.optional_text("issuer"), v.optional_text("account"), v.integer("digits"),
                         v.integer("period"),     v.optional_text("algorithm"), v.optional_text("description"),
                         v.flag("overwrite")};
}
CT_ARGS_RECORD(SetupAwsArgs) {
    SetupAwsArgs a;
    a.purpose = v.text("purpose");
    a.name = v.text("name");
    a.type = v.optional_text("type");
    a.access_key_id = v.text("access_key_id");
    a.secret_access_key = v.secret_text("secret_access_key");
    a.region = v.optional_text("region");
    a.role_arn = v.optional_text("role_arn");
    a.external_id = v.optional_text("external_id");
    a.role_session_name = v.optional_text("role_session_name");
    a.duration_seconds = v.integer("duration_seconds");
    a.mfa_serial = v.optional_text("mfa_serial");
    a.mfa_totp_name = v.optional_text("mfa_totp_name");
    a.description = v.optional_text("description");
    a.overwrite = v.flag("overwrite");
    return a;
}
CT_ARGS_RECORD(TotpCodeArgs) { return TotpCodeArgs{v.text("purpose"), v.text("name"), v.optional_text("type")}; }
CT_ARGS_RECORD(AccessTokenArgs) {
    return AccessTokenArgs{v.text("purpose"),         v.text("name"),
                           v.optional_text("type"),   v.text_list("scopes"),
                           v.text_list("repositories"), v.text_map("permissions"),
                           v.flag("force_refresh"),   v.optional_text("format"),
                           v.optional_text("username")};
}
CT_ARGS_RECORD(AwsCredentialsArgs) {
    return AwsCredentialsArgs{v.text("purpose"), v.text("name"), v.optional_text("type"),
                              v.integer("duration_seconds"), v.flag("force_refresh")};
}
CT_ARGS_RECORD(OauthLoginArgs) {
    OauthLoginArgs a;
    a.purpose = v.text("purpose");
    a.name = v.text("name");
    a.type = v.optional_text("type");
    a.provider = v.optional_text("provider");
    a.flow = v.optional_text("flow");
    a.client_id = v.optional_text("client_id");
    a.public_client = v.flag("public_client");
    a.scopes = v.text_list("scopes");
    a.tenant = v.optional_text("tenant");
    a.issuer = v.optional_text("issuer");
    a.authorization_url = v.optional_text("authorization_url");
    a.token_url = v.optional_text("token_url");
    a.device_authorization_url = v.optional_text("device_authorization_url");
    a.redirect_uri = v.optional_text("redirect_uri");
    a.extra_auth_params = v.text_map("extra_auth_params");
    a.token_auth_method = v.optional_text("token_auth_method");
    a.description = v.optional_text("description");
    return a;
}
CT_ARGS_RECORD(ImapTestArgs) {
    // Values has no 16-bit accessor, so the port is read as a count. The cast loses nothing,
    // because check_value has refused anything above 65535; it depends on the row keeping the kind
    // optional_u16.
    const auto port = v.count("port");
    return ImapTestArgs{v.text("purpose"), v.text("name"), v.optional_text("type"), v.optional_text("host"),
                        port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port)) : std::nullopt,
                        v.optional_text("username")};
}
CT_ARGS_RECORD(GraphMailArgs) {
    // The same pattern with 32 bits: the kind optional_u32 guarantees that the cast keeps the
    // value.
    const auto top = v.count("top");
    return GraphMailArgs{v.text("purpose"), v.text("name"), v.optional_text("type"), v.optional_text("folder"),
                         top ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*top)) : std::nullopt};
}

#undef CT_ARGS_RECORD

// Records whose schema carries its name as the root `title`.
template <typename R>
constexpr bool kTitled = false;
// The specializations must stand before schema_of is first instantiated for these structs. A
// struct not listed gets a schema without `title`.
template <>
constexpr bool kTitled<HttpRequestArgs> = true;
template <>
constexpr bool kTitled<TestArgs> = true;
template <>
constexpr bool kTitled<ConfigureHttpArgs> = true;
template <>
constexpr bool kTitled<GatewayArgs> = true;
template <>
constexpr bool kTitled<TemplatesArgs> = true;
template <>
constexpr bool kTitled<ImapTestArgs> = true;
template <>
constexpr bool kTitled<GraphMailArgs> = true;

// An empty title makes build_args_schema leave the member out, which is how untitled records are
// expressed.
template <typename R>
Json schema_of() {
    return build_args_schema(Record<R>::fields(), kTitled<R> ? Record<R>::name : std::string_view());
}

// The wait tool publishes its bounds; the tool list shows them in their final form.
template <>
Json schema_of<WaitArgs>() {
    // Starts from the ordinary schema and then changes one property. The reference stays valid
    // because nothing is added to or removed from `properties` after it is taken.
    Json schema = build_args_schema(Record<WaitArgs>::fields());
    Json& seconds = schema["properties"]["max_wait_s"];
    // Replaces the minimum of 0 that property_schema gives a count, so the published range is 5 to
    // 600. The default is an explicit null, which the reading treats as absent.
    seconds["minimum"] = kWaitSecondsMin;
    seconds["maximum"] = kWaitSecondsMax;
    seconds["default"] = nullptr;
    return schema;
}

}  // namespace

// Maps a key to its place in tables laid out as purpose, name, type. The comparison is exact, so
// "Name" gives no value, and target_key turns that into an unknown key.
std::optional<TargetKey> visit_target_key(std::string_view key) {
    if (key == "purpose")
        return TargetKey::purpose;
    if (key == "name")
        return TargetKey::name;
    if (key == "type")
        return TargetKey::type;
    return std::nullopt;
}

// Builds the root object schema from a table. The entries of `properties` are ordered by the JSON
// object, whereas `required` is an array and keeps the row order: kGetArgs gives ["type", "name",
// "purpose"].
Json build_args_schema(std::span<const ArgField> fields, std::string_view title) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const ArgField& field : fields) {
        Json property = property_schema(field.kind);
        // One text is enough for a description to be written; a field with neither is published
        // without one.
        if (!field.zh.empty() || !field.en.empty())
            property["description"] = ct::i18n::pick_text(field.zh, field.en);
        properties[ct::base::json::String(field.key)] = std::move(property);
        // The same test as in read_fields, so what the schema calls required is what the reading
        // insists on.
        if (field.kind == ArgKind::text)
            required.push_back(std::string(field.key));
    }
    Json schema = Json::object();
    schema["$schema"] = std::string(kSchemaDialect);
    schema["properties"] = std::move(properties);
    // Left out when no field is required, as for kLockArgs, in place of an empty array.
    if (!required.empty())
        schema["required"] = std::move(required);
    if (!title.empty())
        schema["title"] = ct::base::json::text(title);
    schema["type"] = "object";
    return schema;
}

template <typename R>
std::span<const ArgField> args_fields() {
    return Record<R>::fields();
}

template <typename R>
std::string_view args_record_name() {
    return Record<R>::name;
}

// Built on the first call for a struct and kept for the life of the process; initialization of the
// static is thread-safe. The descriptions are those pick_text chose at that moment, so a later
// change of language does not reach a schema already built. Callers share the one object by
// reference.
template <typename R>
const Json& args_schema() {
    static const Json schema = schema_of<R>();
    return schema;
}

template <typename R>
Result<R> read_args(const Json* arguments) {
    // Picks the lookup by struct. TestArgs and GatewayArgs have the same layout as TotpCodeArgs
    // but use exact_key, which does not depend on the order of rows.
    const KeyMatcher match = std::is_same_v<R, TotpCodeArgs> ? target_key : exact_key;
    auto values = read_fields(Record<R>::fields(), arguments, match);
    if (!values)
        return std::move(values).error();
    // fill runs after the whole input was accepted, so a failed call yields an error and no partly
    // filled struct. The Values object and its pointers into `arguments` last until the end of
    // this statement.
    return Record<R>::fill(Values(std::move(*values)));
}

// The templates above are defined in a source file, so other source files cannot instantiate them.
// This macro creates the four functions for one struct here, where Record and its tables are
// visible.
#define CT_ARGS_INSTANTIATE(R)                                  \
    template std::span<const ArgField> args_fields<R>();        \
    template std::string_view args_record_name<R>();            \
    template const Json& args_schema<R>();                      \
    template Result<R> read_args<R>(const Json* arguments);

// A new record needs a line in this list as well as its table and its CT_ARGS_RECORD entry.
// Without the line this file still compiles, and a caller in another source file fails at link
// time.
CT_ARGS_INSTANTIATE(UnlockArgs)
CT_ARGS_INSTANTIATE(LockArgs)
CT_ARGS_INSTANTIATE(ListTypesArgs)
CT_ARGS_INSTANTIATE(CreateTypeArgs)
CT_ARGS_INSTANTIATE(ListArgs)
CT_ARGS_INSTANTIATE(GetArgs)
CT_ARGS_INSTANTIATE(ExportFileArgs)
CT_ARGS_INSTANTIATE(SetArgs)
CT_ARGS_INSTANTIATE(DeleteArgs)
CT_ARGS_INSTANTIATE(DeleteTypeArgs)
CT_ARGS_INSTANTIATE(AuditLogArgs)
CT_ARGS_INSTANTIATE(SettingsArgs)
CT_ARGS_INSTANTIATE(WaitArgs)
CT_ARGS_INSTANTIATE(HttpRequestArgs)
CT_ARGS_INSTANTIATE(TestArgs)
CT_ARGS_INSTANTIATE(ConfigureHttpArgs)
CT_ARGS_INSTANTIATE(GatewayArgs)
CT_ARGS_INSTANTIATE(TemplatesArgs)
CT_ARGS_INSTANTIATE(SetupJwtArgs)
CT_ARGS_INSTANTIATE(SetupGsaArgs)
CT_ARGS_INSTANTIATE(SetupGithubAppArgs)
CT_ARGS_INSTANTIATE(SetupTotpArgs)
CT_ARGS_INSTANTIATE(SetupAwsArgs)
CT_ARGS_INSTANTIATE(TotpCodeArgs)
CT_ARGS_INSTANTIATE(AccessTokenArgs)
CT_ARGS_INSTANTIATE(AwsCredentialsArgs)
CT_ARGS_INSTANTIATE(OauthLoginArgs)
CT_ARGS_INSTANTIATE(ImapTestArgs)
CT_ARGS_INSTANTIATE(GraphMailArgs)

#undef CT_ARGS_INSTANTIATE

}  // namespace ct::mcp
