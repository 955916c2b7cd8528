/*
 * Validates the JSON that configures a credential's proxied calls, turns it into an HttpConfig,
 * and expands {{field}} references in texts. Checking has two stages: the shape functions judge
 * what the JSON alone shows, and the validate functions then resolve references against the
 * TemplateValues taken from the credential's record. A change can be checked by shape alone before
 * the record is at hand, while validate_http_config runs both stages. The first error found ends
 * the check and is returned with its message. Validation and expand_template share one reference
 * scanner and one lookup, so they agree on what a reference is.
 */
#include "ct-proxy/http_config.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/text.hpp"

namespace ct::proxy {

using base::ascii_lower;
using base::ascii_upper;
using base::Error;
using base::Result;
using base::Status;
using base::json::Json;
using base::json::String;
using base::json::to_std;
using i18n::pick_text;
using vault::fill;
using vault::HttpConfig;
using vault::InjectRule;
using vault::Kind;
using vault::TestRequest;
using vault::TextMap;

using ct::base::json::find_member;

namespace {

constexpr std::size_t kMaxAllowedHosts = 20;
// The limits of 20 for hosts and for map entries are also written out in the error texts of
// validate_allowed_hosts and string_map, so they have to change together.
constexpr std::size_t kMaxMapEntries = 20;
constexpr std::size_t kMaxMapValueBytes = 2000;
constexpr std::size_t kMaxTestUrlBytes = 2000;
constexpr std::size_t kMaxHeaderNameLength = 100;
constexpr std::size_t kMaxQueryNameLength = 100;

// {{ field }}: white space inside the braces is Unicode White_Space (RE2's \s is ASCII only).
constexpr const char* kWhiteSpaceClass =
    "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// Compiled on first use and then shared by all callers. Group 1 is the field name, of ASCII
// letters, digits and underscores only: "{{ region }}" is a reference, while "{{a-b}}" does not
// match and stays ordinary text.
const re2::RE2& field_template_pattern() {
    static const re2::RE2 pattern(std::string("\\{\\{") + kWhiteSpaceClass + "*([A-Za-z0-9_]+)" + kWhiteSpaceClass +
                                  "*\\}\\}");
    return pattern;
}

const re2::RE2& host_pattern() {
    static const re2::RE2 pattern("(\\*\\.)?([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z][a-z0-9-]{0,62}");
    return pattern;
}

// Copies nothing: the view is valid only as long as the string it was made from.
std::string_view view(const String& s) { return {s.data(), s.size()}; }


bool is_header_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The punctuation that HTTP allows in a token. Braces are not among them, so a malformed
    // reference in a header name is refused.
    return std::string_view("!#$%&'*+.^_`|~-").find(c) != std::string_view::npos;
}

// Square brackets are allowed for names such as "filter[name]".
bool is_query_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '[' || c == ']';
}

template <typename Allowed>
bool all_of(std::string_view text, std::size_t max, Allowed allowed) {
    // An empty text fails, so no caller needs its own test for a missing name.
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (!allowed(c))
            return false;
    return true;
}

bool header_name_ok(std::string_view name) { return all_of(name, kMaxHeaderNameLength, is_header_name_char); }
bool query_name_ok(std::string_view name) { return all_of(name, kMaxQueryNameLength, is_query_name_char); }

// Calls fn(begin, end, field name) for each {{field}} of the text, in order.
void for_each_field_reference(std::string_view text,
                              const std::function<void(std::size_t, std::size_t, std::string_view)>& fn) {
    // The groups point into the text itself, so subtracting data pointers gives offsets, and the
    // name passed to fn lives only as long as the text.
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[2];
    std::size_t at = 0;
    while (at <= text.size() &&
           field_template_pattern().Match(input, at, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
        const auto begin = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = begin + groups[0].size();
        fn(begin, end, std::string_view(groups[1].data(), groups[1].size()));
        // The search goes on behind the match, so references never overlap. A match has at least
        // five characters, as in "{{a}}", which makes the loop end.
        at = end;
    }
}

// The field names referenced anywhere in the texts, each once, in order of first appearance.
std::vector<std::string> referenced_fields(const std::vector<std::string_view>& texts) {
    std::vector<std::string> names;
    for (std::string_view text : texts)
        for_each_field_reference(text, [&](std::size_t, std::size_t, std::string_view name) {
            // The return leaves only the callback for this one reference; the scan goes on with
            // the next.
            for (const std::string& seen : names)
                if (seen == name)
                    return;
            names.emplace_back(name);
        });
    return names;
}

bool has_value(const TemplateValues& values, const std::string& name) {
    return lookup_template_value(values, name).has_value();
}

// validate_string_map: absent, null and an empty object give none.
Result<std::optional<TextMap>> string_map(const Json* value, std::string_view label, bool (*name_ok)(std::string_view)) {
    if (!value || value->is_null())
        return std::optional<TextMap>();
    if (!value->is_object())
        return Error::invalid(fill(pick_text("{} 必须是对象", "{} must be an object"), {label}));
    if (value->size() > kMaxMapEntries)
        return Error::invalid(fill(pick_text("{} 最多 20 项", "{} may have at most 20 entries"), {label}));
    TextMap out;
    for (const auto& [key, entry] : value->items()) {
        const std::string name = to_std(key);
        // Each reference counts as one "x" while the name is checked, so "X-{{region}}" is judged
        // as "X-x". The length limit, too, applies to this shortened form and not to the expanded
        // name.
        std::string shape = name;
        re2::RE2::GlobalReplace(&shape, field_template_pattern(), "x");
        if (!name_ok(shape))
            return Error::invalid(pick_text(std::string(label) + " 的名称 \"" + name + "\" 非法",
                                            "Invalid " + std::string(label) + " name \"" + name + "\""));
        // is_string has to be tested first, as get_ref throws for a value of another type. The
        // limit counts bytes, not characters.
        if (!entry.is_string() || entry.get_ref<const String&>().size() > kMaxMapValueBytes)
            return Error::invalid(fill(pick_text("{}.{} 必须是字符串", "{}.{} must be a string"), {label, name}));
        out.emplace(name, to_std(entry.get_ref<const String&>()));
    }
    // An empty object becomes none here, so an inject rule with only "headers": {} is refused as
    // having nothing to inject.
    if (out.empty())
        return std::optional<TextMap>();
    return std::optional<TextMap>(std::move(out));
}

// Names may carry {{field}} references to non-secret fields only; they are expanded here.
// Of two names that expand alike, the first in byte order is kept.
Result<std::optional<TextMap>> expand_field_names(std::optional<TextMap> map, const TemplateValues& values,
                                                  std::string_view label) {
    if (!map)
        return map;
    TextMap out;
    for (const auto& entry : *map) {
        // Named, not a structured binding: the lambda below captures it.
        const std::string& name = entry.first;
        const auto& value = entry.second;
        std::string expanded;
        std::size_t copied = 0;
        std::optional<std::string> missing;
        // For "X-{{region}}-Id" with region "eu", the reference spans 2 to 12: "X-" and "eu" are
        // appended, copied becomes 12, and the tail "-Id" follows after the loop, giving
        // "X-eu-Id".
        for_each_field_reference(name, [&](std::size_t begin, std::size_t end, std::string_view field) {
            if (missing)
                return;
            // Looks in the plain fields only, not through lookup_template_value. A secret field is
            // therefore reported like an unknown one, which keeps secret texts out of names, since
            // those are stored expanded in the config.
            const auto found = values.fields.find(std::string(field));
            if (found == values.fields.end()) {
                missing = std::string(field);
                return;
            }
            expanded.append(name, copied, begin - copied);
            expanded.append(found->second);
            copied = end;
        });
        if (missing)
            return Error::invalid(fill(pick_text("{} 的名称只能引用非敏感字段（{}）",
                                                 "{} names may only reference non-secret fields ({})"),
                                       {label, *missing}));
        expanded.append(name, copied);
        // emplace leaves an existing entry alone, which is what keeps the first of two names that
        // expand alike.
        out.emplace(std::move(expanded), value);
    }
    return std::optional<TextMap>(std::move(out));
}

// Header names checked as they will be sent: valid, and none that controls the connection.
Status check_injected_header_names(const std::optional<TextMap>& headers) {
    if (!headers)
        return {};
    for (const auto& [name, header_value] : *headers) {
        // Needed although string_map checked the shape: a field's text may bring in a space or
        // line break, or expand the name to nothing.
        if (!header_name_ok(name))
            return Error::invalid(pick_text("请求头名称 \"" + name + "\" 非法", "Invalid header name \"" + name + "\""));
        // Compared in lower case, so "HOST" is refused like "host".
        const std::string lower = ascii_lower(name);
        if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding")
            return Error::invalid(fill(pick_text("不能注入请求头 {}", "Header {} cannot be injected"), {name}));
    }
    return {};
}

// The rule as written, its names not yet expanded: what can be checked without the credential.
Result<std::optional<InjectRule>> inject_shape(const Json* value) {
    if (!value || value->is_null())
        return std::optional<InjectRule>();
    if (!value->is_object())
        return Error::invalid(pick_text("inject 必须是对象", "inject must be an object"));
    InjectRule rule;
    CT_ASSIGN_OR_RETURN(rule.headers, string_map(find_member(*value, "headers"), "inject.headers", header_name_ok));
    CT_ASSIGN_OR_RETURN(rule.query, string_map(find_member(*value, "query"), "inject.query", query_name_ok));
    if (const Json* basic = find_member(*value, "basic"); basic && !basic->is_null()) {
        // A basic that is not an object leaves both pointers null and ends in the same error as a
        // missing member. Empty strings are accepted for either.
        const Json* username = basic->is_object() ? find_member(*basic, "username") : nullptr;
        const Json* password = basic->is_object() ? find_member(*basic, "password") : nullptr;
        if (!username || !username->is_string() || !password || !password->is_string())
            return Error::invalid(
                pick_text("inject.basic 需要 username 和 password", "inject.basic requires username and password"));
        rule.basic = vault::BasicAuth{to_std(username->get_ref<const String&>()),
                                      to_std(password->get_ref<const String&>())};
    }
    // Checked after the maps are reduced to none when empty, so a rule that passes has something
    // to inject.
    if (!rule.headers && !rule.query && !rule.basic)
        return Error::invalid(pick_text("inject 至少要有 headers、query 或 basic 之一",
                                        "inject must have at least one of headers, query, or basic"));
    return std::optional<InjectRule>(std::move(rule));
}

// The order matters: names are expanded first, then checked as they will be sent, and only then
// are the references in the values looked up. The values themselves stay unexpanded in the rule;
// they may name secret fields, which must not end up in the stored config.
Result<std::optional<InjectRule>> validate_inject(const Json* value, const TemplateValues& values) {
    CT_ASSIGN_OR_RETURN(std::optional<InjectRule> shaped, inject_shape(value));
    if (!shaped)
        return shaped;
    InjectRule rule = std::move(*shaped);
    CT_ASSIGN_OR_RETURN(rule.headers, expand_field_names(std::move(rule.headers), values, pick_text("请求头", "Header")));
    CT_ASSIGN_OR_RETURN(rule.query, expand_field_names(std::move(rule.query), values, pick_text("查询参数", "Query parameter")));
    CT_TRY(check_injected_header_names(rule.headers));
    // Views into rule, which must not change until the loop over the references is done.
    std::vector<std::string_view> templates;
    for (const auto* map : {&rule.headers, &rule.query})
        if (*map)
            for (const auto& entry : **map)
                templates.push_back(entry.second);
    if (rule.basic) {
        templates.push_back(rule.basic->username);
        templates.push_back(rule.basic->password);
    }
    for (const std::string& name : referenced_fields(templates))
        if (!has_value(values, name))
            return Error::invalid(fill(pick_text("注入规则引用了不存在的字段 {}", "Injection rule references nonexistent field {}"),
                                       {name}));
    return std::optional<InjectRule>(std::move(rule));
}

Result<std::vector<std::string>> validate_allowed_hosts(const Json* value) {
    // Unlike inject and test, the list is required: absent and null are errors. The limit counts
    // the elements as given, so 21 equal hosts are refused although one would remain.
    if (!value || !value->is_array() || value->empty() || value->size() > kMaxAllowedHosts)
        return Error::invalid(pick_text("allowed_hosts 必须是 1~20 个域名", "allowed_hosts must contain 1-20 domain names"));
    std::vector<std::string> hosts;
    for (const Json& element : *value) {
        // An element that is not a string becomes an empty text, which the pattern below refuses.
        const std::string given = element.is_string() ? to_std(element.get_ref<const String&>()) : std::string();
        // Brings spellings of one host to one form: " API.Example.com. " becomes
        // "api.example.com", so the duplicates are found below.
        std::string host = ascii_lower(base::trim_white_space(given));
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        if (!re2::RE2::FullMatch(host, host_pattern()))
            return Error::invalid(fill(pick_text("非法的域名 \"{}\"（只接受域名，如 api.example.com 或 *.example.com）",
                                                 "Invalid domain \"{}\" (only domain names are accepted, e.g. "
                                                 "api.example.com or *.example.com)"),
                                       {given}));
        hosts.push_back(std::move(host));
    }
    // unique removes only neighbours that are equal, so the sort has to come first. The result is
    // in byte order, not in the order given.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

// The request as written: its method, URL and maps, without what its references name.
Result<std::optional<TestRequest>> test_request_shape(const Json& value) {
    if (value.is_null())
        return std::optional<TestRequest>();
    const Json* method = value.is_object() ? find_member(value, "method") : nullptr;
    TestRequest test;
    // A missing method, or one that is not a string, means GET; "post" is taken as "POST".
    test.method = method && method->is_string() ? ascii_upper(view(method->get_ref<const String&>())) : "GET";
    static constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};
    if (std::find(kMethods.begin(), kMethods.end(), test.method) == kMethods.end())
        return Error::invalid(pick_text("test.method 非法", "Invalid test.method"));
    const Json* url = value.is_object() ? find_member(value, "url") : nullptr;
    // A value that is not an object has a null url and ends here, so the find_member calls below
    // see objects only.
    if (!url || !url->is_string() || url->get_ref<const String&>().size() > kMaxTestUrlBytes)
        return Error::invalid(pick_text("test.url 必须是字符串", "test.url must be a string"));
    test.url = to_std(url->get_ref<const String&>());
    CT_ASSIGN_OR_RETURN(test.headers, string_map(find_member(value, "headers"), "test.headers", header_name_ok));
    CT_ASSIGN_OR_RETURN(test.query, string_map(find_member(value, "query"), "test.query", query_name_ok));
    return std::optional<TestRequest>(std::move(test));
}

Result<std::optional<TestRequest>> validate_test_request(const Json& value, const TemplateValues& values,
                                                         bool unrestricted) {
    CT_ASSIGN_OR_RETURN(std::optional<TestRequest> shaped, test_request_shape(value));
    if (!shaped)
        return shaped;
    TestRequest test = std::move(*shaped);
    // Without the unrestricted flag only methods that read are accepted for the test.
    if (!unrestricted && test.method != "GET" && test.method != "HEAD")
        return Error::invalid(pick_text("自定义验证请求只能是 GET 或 HEAD", "A custom test request must be GET or HEAD"));
    // Collects the URL and the names and values of both maps, as views into test. Names are
    // included because, unlike those of an inject rule, they are kept here with their references
    // unexpanded.
    std::vector<std::string_view> texts{test.url};
    for (const auto* map : {&test.headers, &test.query}) {
        if (!*map)
            continue;
        for (const auto& entry : **map)
            texts.push_back(entry.first);
        for (const auto& entry : **map)
            texts.push_back(entry.second);
    }
    for (const std::string& name : referenced_fields(texts)) {
        if (!has_value(values, name))
            return Error::invalid(fill(pick_text("验证请求引用了不存在的字段 {}", "Test request references nonexistent field {}"),
                                       {name}));
        // The main value is tested by its name because it is not in secret_fields. The
        // access_token that validate_http_config adds is in there, so it is refused for a
        // restricted test as well.
        if (!unrestricted && (values.secret_fields.contains(name) || name == "value"))
            return Error::invalid(fill(pick_text("自定义验证请求不能引用秘密字段 {}（认证由注入规则完成）",
                                                 "A custom test request cannot reference secret field {} "
                                                 "(authentication is handled by the injection rule)"),
                                       {name}));
    }
    return std::optional<TestRequest>(std::move(test));
}

}  // namespace

TemplateValues template_values(const vault::CredentialRecord& record) {
    TemplateValues values;
    // A record without a kind counts as static. For other kinds the value and the secrets are left
    // out, so a reference to them does not resolve, and only the attributes remain.
    if (record.kind.value_or(Kind::static_) == Kind::static_) {
        values.value = record.value;
        if (record.secrets)
            values.secret_fields = *record.secrets;
    }
    values.fields = record.attributes;
    return values;
}

bool valid_header_name(std::string_view name) { return header_name_ok(name); }

// Secret fields come first, then plain fields, then the main value under the name "value"; a field
// called "value" therefore hides the main value. An empty main value counts as missing. The view
// points into `values` and is valid only while they are unchanged.
std::optional<std::string_view> lookup_template_value(const TemplateValues& values, std::string_view name) {
    if (const auto secret = values.secret_fields.find(std::string(name)); secret != values.secret_fields.end())
        return secret->second.view();
    if (const auto field = values.fields.find(std::string(name)); field != values.fields.end())
        return std::string_view(field->second);
    if (name == "value" && !values.value.empty())
        return values.value.view();
    return std::nullopt;
}

Result<base::SecretString> expand_template(std::string_view text, const TemplateValues& values) {
    // First pass: every reference must resolve, and the output's size is known before anything
    // is copied, so the secret texts land in one allocation that is never moved.
    std::size_t size = text.size();
    std::optional<std::string> missing;
    for_each_field_reference(text, [&](std::size_t begin, std::size_t end, std::string_view field) {
        if (missing)
            return;
        const auto found = lookup_template_value(values, field);
        if (!found) {
            missing = std::string(field);
            return;
        }
        // The reference's length comes off before the new text is added, and it is still part of
        // size, so the unsigned number cannot wrap. "Bearer {{value}}" has 16 characters; with a
        // value of 40 bytes, 16 - 9 + 40 gives 47.
        size = size - (end - begin) + found->size();
    });
    if (missing)
        return Error::invalid(fill(pick_text("缺少字段 {}", "Missing field {}"), {*missing}));
    base::SecretString out;
    out.reserve(size);
    std::size_t copied = 0;
    // The lookup needs no test here, as the first pass has resolved each reference. Only the
    // template is scanned, so a "{{x}}" inside a field's text is copied as it is and not expanded
    // again.
    for_each_field_reference(text, [&](std::size_t begin, std::size_t end, std::string_view field) {
        out.append(text.substr(copied, begin - copied));
        out.append(*lookup_template_value(values, field));
        copied = end;
    });
    out.append(text.substr(copied));
    return out;
}

// An absent config becomes JSON null, which lets same_http_config compare absent and present
// configs in the same way.
Json http_config_value(const std::optional<HttpConfig>& config) {
    return config ? Json(vault::http_config_to_json(*config)) : Json();
}

Json inject_rule_value(const std::optional<InjectRule>& rule) {
    return rule ? Json(vault::inject_rule_to_json(*rule)) : Json();
}

bool same_http_config(const std::optional<HttpConfig>& a, const std::optional<HttpConfig>& b) {
    return base::json::same_json_value(http_config_value(a), http_config_value(b));
}

// Only finds errors; the parsed results are dropped. Whether referenced fields exist, and what the
// credential's kind permits, is left to validate_http_config.
Status check_http_config_change_shape(const Json& change) {
    if (!change.is_object())
        return Error::invalid(pick_text("http 配置必须是对象", "http config must be an object"));
    if (const Json* inject = find_member(change, "inject")) {
        CT_ASSIGN_OR_RETURN(const std::optional<InjectRule> rule, inject_shape(inject));
        // Names without a reference are sent as written.
        if (rule && rule->headers) {
            TextMap plain;
            // A name with a reference is passed over, since what it expands to depends on the
            // record. "Host" is refused here, while "{{name}}" is checked only after its
            // expansion.
            for (const auto& [name, value] : *rule->headers)
                if (referenced_fields({name}).empty())
                    plain.emplace(name, value);
            CT_TRY(check_injected_header_names(std::optional<TextMap>(std::move(plain))));
        }
    }
    // Members that are absent are skipped, as a change need not carry them all. A null
    // allowed_hosts is still an error, while a null inject or test passes.
    if (const Json* hosts = find_member(change, "allowed_hosts"))
        CT_TRY(validate_allowed_hosts(hosts));
    if (const Json* test = find_member(change, "test"))
        CT_TRY(test_request_shape(*test));
    return {};
}

Result<HttpConfig> validate_http_config(const Json& config, const vault::CredentialRecord& record,
                                        const std::optional<TestRequest>& stored_test, bool unrestricted_test) {
    if (!config.is_object())
        return Error::invalid(pick_text("http 配置必须是对象", "http config must be an object"));
    TemplateValues values = template_values(record);
    const Kind kind = record.kind.value_or(Kind::static_);
    // Lets {{access_token}} resolve for the kinds that are not static. Only the name matters:
    // validation asks whether it exists and whether it is secret, and the text is not copied into
    // the config.
    if (kind != Kind::static_)
        values.secret_fields.insert_or_assign("access_token", base::SecretString("<access_token>"));
    HttpConfig out;
    CT_ASSIGN_OR_RETURN(out.inject, validate_inject(find_member(config, "inject"), values));
    if (kind == Kind::static_ && !out.inject)
        return Error::invalid(pick_text("static 凭证的代理调用需要注入规则（inject）",
                                        "Proxied calls with a static credential require an injection rule (inject)"));
    // Comes after the inject check, so a faulty rule on such a credential is reported first.
    if (kind == Kind::totp || kind == Kind::aws)
        return Error::invalid(
            fill(pick_text("{} 凭证不支持代理调用", "{} credentials do not support proxied calls"), {vault::kind_name(kind)}));
    CT_ASSIGN_OR_RETURN(out.allowed_hosts, validate_allowed_hosts(find_member(config, "allowed_hosts")));
    const Json* proxy_only = find_member(config, "proxy_only");
    // Only a JSON true turns it on; absent, null, 1 or "true" all give false.
    out.proxy_only = proxy_only && proxy_only->is_boolean() && proxy_only->get<bool>();
    if (const Json* test = find_member(config, "test")) {
        // A test equal to the stored one is kept without being validated again. A stored POST test
        // thus survives an edit of other members, even when the caller may only set restricted
        // tests. When the config has no test member, the result has none either, whatever was
        // stored.
        if (stored_test && base::json::same_json_value(*test, Json(vault::test_request_to_json(*stored_test)))) {
            out.test = stored_test;
        } else {
            CT_ASSIGN_OR_RETURN(out.test, validate_test_request(*test, values, unrestricted_test));
        }
    }
    return out;
}

}  // namespace ct::proxy
