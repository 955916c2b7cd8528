#include "ct-mcp/tools/store.hpp"

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "ct-base/secret.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/import_file.hpp"
#include "ct-mcp/tools/replies.hpp"
#include "ct-net/url.hpp"
#include "ct-platform/os/files.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::Json;
using ct::base::json::text;
using ct::base::json::to_std;
using ct::i18n::pick_text;

constexpr std::string_view kUnknownHostMark = "zzsecretzz";
constexpr std::size_t kTypeNameChars = 64;

// Both languages of a text, built apart where the parts themselves are language-bound.
struct Bilingual {
    std::string zh;
    std::string en;
    std::string picked() const { return pick_text(zh, en); }
};

Error failure(const Bilingual& text) { return Error::invalid(text.picked()); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A field value as stored: a JSON text gives its text, any other value its compact JSON.
std::string field_text(const Json& value) {
    if (value.is_string())
        return to_std(value.get_ref<const ct::base::json::String&>());
    return to_std(ct::base::json::write_compact(value));
}

bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_ascii_lower_or_digit(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_upper(c) || is_ascii_lower_or_digit(c); }

const TemplateField* secret_field(const CredentialTemplate& tpl, const std::string& name) {
    for (const TemplateField& field : tpl.fields)
        if (field.secret && field.name == name)
            return &field;
    return nullptr;
}

// The placeholders of the injection rule's values: headers, query, then the basic pair.
std::vector<std::string> inject_variables(const CredentialTemplate& tpl) {
    if (!tpl.inject)
        return {};
    std::vector<std::optional<std::string>> texts;
    for (const auto& [header, value] : tpl.inject->headers)
        texts.emplace_back(value);
    for (const auto& [parameter, value] : tpl.inject->query)
        texts.emplace_back(value);
    if (tpl.inject->basic) {
        texts.emplace_back(tpl.inject->basic->username);
        texts.emplace_back(tpl.inject->basic->password);
    }
    return template_placeholders(texts);
}

// The agent's field values over the template's defaults; every key a non-secret field.
Result<std::map<std::string, std::string>> field_values(const CredentialTemplate& tpl, const Json& fields) {
    std::map<std::string, const TemplateField*> index;
    std::map<std::string, std::string> values;
    for (const TemplateField& field : tpl.fields) {
        index.emplace(field.name, &field);
        if (!field.secret && field.default_value)
            values[field.name] = field_text(field.default_value->get());
    }
    if (!fields.is_object())
        return values;
    for (const auto& [key_text, value] : fields.items()) {
        const std::string key(key_text.data(), key_text.size());
        const auto found = index.find(key);
        if (found == index.end()) {
            std::vector<std::string> names;
            for (const TemplateField& field : tpl.fields)
                names.push_back(field.name);
            return failure(
                {"模板 " + tpl.id + " 没有字段 " + key + "（可用：" + ct::base::join_texts(names, "、") + "）",
                 "Template " + tpl.id + " has no field " + key + " (available: " + ct::base::join_texts(names, ", ") +
                     ")"});
        }
        if (found->second->secret)
            return failure(
                {key + " 是秘密字段，不能通过参数传入，会弹窗让用户输入",
                 key +
                     " is a secret field; it cannot be passed as a parameter - the user will be prompted in a dialog"});
        values[key] = field_text(value);
    }
    return values;
}

// The secret fields the owner is asked for, in order.
Result<std::vector<std::string>> prompt_list(const CredentialTemplate& tpl, const TemplateStoreInput& input,
                                             const std::vector<std::string>& injected) {
    std::vector<std::string> names;
    if (input.secret_fields && !input.secret_fields->empty()) {
        names = *input.secret_fields;
    } else {
        for (const TemplateField& field : tpl.fields)
            if (field.secret && (field.required || contains(injected, field.name)))
                names.push_back(field.name);
        if (names.empty())
            for (const TemplateField& field : tpl.fields)
                if (field.secret)
                    names.push_back(field.name);
    }
    for (const std::string& variable : injected)
        if (secret_field(tpl, variable) != nullptr && !contains(names, variable))
            names.push_back(variable);
    for (const std::string& name : names)
        if (secret_field(tpl, name) == nullptr)
            return failure(
                {name + " 不是模板 " + tpl.id + " 的秘密字段", name + " is not a secret field of template " + tpl.id});
    return names;
}

// The hosts the proxy may send the credential to: the agent's, or those the template gives.
Result<std::vector<std::string>> allowed_hosts(const CredentialTemplate& tpl, const TemplateStoreInput& input,
                                               const std::map<std::string, std::string>& values) {
    std::vector<std::string> hosts;
    if (input.allowed_hosts && !input.allowed_hosts->empty()) {
        for (const std::string& host : *input.allowed_hosts)
            hosts.push_back(type_name_key(host));
    } else {
        if (tpl.test) {
            if (auto host = template_url_host(tpl.test->url, values))
                hosts.push_back(std::move(*host));
        } else {
            hosts = tpl.hosts;
        }
        std::sort(hosts.begin(), hosts.end());
        hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    }
    for (const std::string& host : hosts)
        if (!is_template_host_name(host))
            return failure({"非法的域名 " + host, "Invalid host " + host});
    if (tpl.inject && hosts.empty())
        return failure({"无法从模板确定 API 域名，请通过 allowed_hosts 指定（如 [\"api.example.com\"]）",
                        "Cannot determine the API host from the template; specify it with allowed_hosts (e.g. "
                        "[\"api.example.com\"])"});
    return hosts;
}

Bilingual cancelled_text() { return {"用户取消了输入，未保存。", "The user cancelled input; nothing was saved."}; }

// Whether every placeholder of the verification request has a value to fill it.
bool test_is_complete(const TestRequest& test, const std::map<std::string, std::string>& values, const Json& secrets) {
    std::vector<std::optional<std::string>> texts{test.url};
    for (const auto& [header, value] : test.headers)
        texts.emplace_back(value);
    for (const auto& [parameter, value] : test.query)
        texts.emplace_back(value);
    for (const std::string& name : template_placeholders(texts))
        if (!values.contains(name) && !secrets.contains(text(name)))
            return false;
    return true;
}

Json text_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const std::string& item : items)
        out.push_back(text(item));
    return out;
}

Json optional_text_json(const std::optional<std::string>& value) { return value ? Json(text(*value)) : Json(nullptr); }

// The tool result of a template store: the message, then the result object.
layer::ToolResult template_saved_result(const Json& result) {
    const auto text_of = [&result](std::string_view key) {
        return std::string(ct::base::json::text_member(result, key).value_or(""));
    };
    const auto is_true = [&result](std::string_view key) {
        const Json* value = ct::base::json::find_member(result, key);
        return value != nullptr && value->is_boolean() && value->get<bool>();
    };
    const std::string type = text_of("type");
    const std::string target = "\"" + type + "/" + text_of("name") + "\"";
    const std::string id = text_of("template");
    Bilingual message;
    if (is_true("typeCreated"))
        message = {"凭证类型 \"" + type + "\" 不存在，已先创建；",
                   "Credential type \"" + type + "\" did not exist and was created; "};
    const bool replaced = is_true("replaced");
    message.zh += std::string(replaced ? "已覆盖" : "已保存") + "凭证 " + target + "（模板 " + id + "）。";
    message.en += std::string(replaced ? "Overwrote" : "Saved") + " credential " + target + " (template " + id + ").";
    return json_text_result(message.picked(), result);
}

// What the owner sees for a credential an agent named.
std::string credential_label(const std::string& type, const std::string& name) {
    return prompt_agent_text(type_name_key(type) + "/" + type_name_key(name));
}

}  // namespace

std::string derive_type_name(std::string_view template_id) {
    std::string out;
    char32_t before = 0;
    for (std::size_t pos = 0; pos < template_id.size();) {
        const ct::base::Utf8Char c = ct::base::decode_utf8_char(template_id, pos);
        if (pos > 0 && is_ascii_upper(c.code_point) && is_ascii_alnum(before))
            out.push_back('_');
        const char32_t lowered = is_ascii_upper(c.code_point) ? c.code_point - U'A' + U'a' : c.code_point;
        const bool kept = is_ascii_lower_or_digit(lowered) || lowered == U'-' || lowered == U'.' || lowered == U'_';
        out.push_back(kept ? static_cast<char>(lowered) : '_');
        before = c.code_point;
        pos += c.length;
    }
    const auto start = std::find_if(out.begin(), out.end(),
                                    [](char c) { return is_ascii_lower_or_digit(static_cast<unsigned char>(c)); });
    out.erase(out.begin(), start);
    if (out.size() > kTypeNameChars)
        out.resize(kTypeNameChars);
    return out.empty() ? std::string("api_key") : out;
}

std::optional<std::string> template_url_host(std::string_view url, const std::map<std::string, std::string>& values) {
    std::string filled;
    const re2::StringPiece input(url.data(), url.size());
    re2::StringPiece groups[2];
    std::size_t pos = 0;
    while (pos < url.size() && PLACEHOLDER_RE().Match(input, pos, url.size(), re2::RE2::UNANCHORED, groups, 2)) {
        const auto start = static_cast<std::size_t>(groups[0].data() - url.data());
        filled.append(url.substr(pos, start - pos));
        const auto value = values.find(std::string(groups[1].data(), groups[1].size()));
        filled += value != values.end() ? value->second : std::string(kUnknownHostMark);
        pos = start + groups[0].size();
    }
    filled.append(url.substr(std::min(pos, url.size())));
    const auto parsed = ct::net::parse_url(filled);
    if (!parsed || !parsed->has_host || parsed->host.empty() || parsed->scheme != "https")
        return std::nullopt;
    std::string host = ct::base::unicode_lower(parsed->host);
    if (host.find(kUnknownHostMark) != std::string::npos || !is_template_host_name(host))
        return std::nullopt;
    return host;
}

std::vector<std::string> missing_required_fields(const std::vector<TemplateField>& fields,
                                                 const std::map<std::string, std::string>& values) {
    std::vector<std::string> missing;
    for (const TemplateField& field : fields)
        if (field.required && !field.secret && !values.contains(field.name))
            missing.push_back(field.name + "（" + field.label + "）");
    return missing;
}

boost::asio::awaitable<Result<Json>> store_from_template(const ToolContext& tool, const TemplateStoreInput& input,
                                                         const SecretDialog& prompt,
                                                         const std::vector<CredentialTemplate>& catalog) {
    const CredentialTemplate* found = find_template(catalog, input.template_id);
    if (found == nullptr)
        co_return failure({"找不到模板 \"" + input.template_id + "\"，可用 credential_templates 搜索",
                           "Template \"" + input.template_id + "\" not found; search with credential_templates"});
    const CredentialTemplate& tpl = *found;
    if (tpl.kind == "oauth2")
        co_return failure(
            {"\"" + tpl.id + "\" 是 OAuth2 模板，请用 credential_oauth_login（provider: \"" + tpl.id + "\"）",
             "\"" + tpl.id + "\" is an OAuth2 template; use credential_oauth_login (provider: \"" + tpl.id + "\")"});
    const std::string type = input.type ? *input.type : derive_type_name(tpl.id);
    const std::string label = credential_label(type, input.name);

    const Json no_fields = Json::object();
    auto values = field_values(tpl, input.fields ? input.fields->get() : no_fields);
    if (!values)
        co_return std::move(values).error();
    const std::vector<std::string> missing = missing_required_fields(tpl.fields, *values);
    if (!missing.empty()) {
        const Bilingual missing_text{
            "缺少必填字段：" + ct::base::join_texts(missing, "、") + "，请通过 fields 传入",
            "Missing required fields: " + ct::base::join_texts(missing, ", ") + "; pass them via fields"};
        co_return failure(missing_text);
    }
    const std::vector<std::string> injected = inject_variables(tpl);
    auto names = prompt_list(tpl, input, injected);
    if (!names)
        co_return std::move(names).error();
    auto hosts = allowed_hosts(tpl, input, *values);
    if (!hosts)
        co_return std::move(hosts).error();
    if (input.value) {
        if (input.value->empty())
            co_return failure({"value 为空", "value is empty"});
        if (names->size() != 1) {
            const std::string count = std::to_string(names->size());
            co_return failure(
                {"模板 " + tpl.id + " 需要 " + count + " 个秘密字段（" + ct::base::join_texts(*names, "、") +
                     "），不能只用 value；请省略 value 让用户在弹窗中逐个输入",
                 "Template " + tpl.id + " needs " + count + " secret fields (" + ct::base::join_texts(*names, ", ") +
                     "), so value alone is not enough; omit value and let the user enter them in dialogs"});
        }
    }

    auto exists = co_await check_credential_exists(tool, type, input.name, input.overwrite.value_or(false));
    if (!exists)
        co_return std::move(exists).error();
    const bool replacing = *exists;

    Json secrets = Json::object();  // wiped storage
    Bilingual hosts_line;
    if (tpl.inject) {
        hosts_line.zh = "\n该凭证只会被代理发送到：" + ct::base::join_texts(*hosts, "、");
        hosts_line.en = "\nThis credential will only be sent by the proxy to: " + ct::base::join_texts(*hosts, ", ");
    }
    const std::string shown_name = prompt_template_text(tpl.name);
    for (const std::string& name : *names) {
        if (input.value) {
            secrets[text(name)] = *input.value;
            continue;
        }
        const TemplateField& field = *secret_field(tpl, name);
        const std::string shown_label = prompt_template_text(field.label);
        const std::string question = pick_text(
            "请输入「" + shown_name + "」的 " + shown_label + "\n\n凭证：" + label + hosts_line.zh,
            "Enter the " + shown_label + " for \"" + shown_name + "\"\n\nCredential: " + label + hosts_line.en);
        auto typed = co_await prompt_secret(question, prompt);
        if (!typed) {
            if (field.required || contains(injected, name))
                co_return failure(cancelled_text());
            continue;
        }
        secrets[text(name)] = ct::base::json::String(typed->data(), typed->size());
    }

    const bool test_included = tpl.test && test_is_complete(*tpl.test, *values, secrets);
    Json http = nullptr;
    if (tpl.inject) {
        http = Json::object();
        http["inject"] = inject_rule_json(*tpl.inject);
        http["allowed_hosts"] = text_array(*hosts);
        http["proxy_only"] = input.proxy_only.value_or(false);
        http["test"] = test_included ? test_request_json(*tpl.test) : Json(nullptr);
    }
    Json secret_names = Json::array();
    for (const auto& [name, secret] : secrets.items())
        secret_names.push_back(text(std::string_view(name.data(), name.size())));
    Json attributes = Json::object();
    for (const auto& [name, value] : *values)
        attributes[text(name)] = text(value);

    Json params = credential_params(type, input.name);
    params["secrets"] = std::move(secrets);
    params["attributes"] = std::move(attributes);
    params["http"] = http;
    params["template"] = text(tpl.id);
    params["description"] = text(input.description ? *input.description : tpl.name);
    params["type_description"] = text(tpl.name);
    params["overwrite"] = replacing;
    const std::string set_op = "set";
    auto saved = co_await call_helper_decoded(tool, set_op, params, read_raw_reply);
    params = nullptr;
    if (!saved)
        co_return std::move(saved).error();

    Json verify = text(pick_text("模板没有验证请求", "Template has no verification request"));
    if (http.is_object() && test_included && input.verify.value_or(true)) {
        Json test_params = Json::object();
        test_params["type"] = text(saved->type);
        test_params["name"] = text(saved->name);
        const std::string test_op = "httpTest";
        auto answer = co_await call_helper_decoded(tool, test_op, test_params);
        if (answer) {
            verify = **answer;
        } else {
            verify = Json::object();
            verify["error"] = text(answer.error().message);
            verify["ok"] = false;
        }
    }

    Json result = Json::object();
    result["type"] = text(saved->type);
    result["name"] = text(saved->name);
    result["typeCreated"] = saved->type_created;
    result["replaced"] = saved->replaced;
    result["template"] = text(tpl.id);
    result["secret_fields"] = std::move(secret_names);
    if (http.is_object()) {
        Json proxy = Json::object();
        proxy["allowed_hosts"] = http["allowed_hosts"];
        proxy["proxy_only"] = http["proxy_only"];
        result["proxy"] = std::move(proxy);
    } else {
        result["proxy"] =
            text(pick_text("不可代理（模板没有注入规则）", "Not proxyable (template has no injection rule)"));
    }
    result["verify"] = std::move(verify);
    co_return result;
}

boost::asio::awaitable<layer::ToolResult> store_credential(const ToolContext& tool, const SetArgs& args,
                                                           const OwnerDialogs& dialogs,
                                                           const std::vector<CredentialTemplate>& catalog) {
    const bool delete_source = args.delete_source_file.value_or(false);
    if (delete_source && !args.value_file)
        co_return message_error_result(pick_text("delete_source_file 只能配合 value_file 使用。",
                                                 "delete_source_file can only be used together with value_file."));
    if (args.template_id) {
        if (args.value_file || args.attributes)
            co_return message_error_result(pick_text(
                "使用模板时请用 fields 传非敏感字段；秘密字段会弹窗输入，或者用户已在对话中给出时通过 value 传入（不要传 value_file / attributes）。",
                "With a template, pass non-sensitive fields via fields; secret fields are entered in a dialog, or passed "
                "via value when the user already gave it in the chat (do not pass value_file / attributes)."));
        TemplateStoreInput input;
        input.template_id = *args.template_id;
        input.name = args.name;
        input.type = args.type;
        input.secret_fields = args.secret_fields;
        input.value = args.value;
        input.allowed_hosts = args.allowed_hosts;
        input.description = args.description;
        input.fields = args.fields;
        input.proxy_only = args.proxy_only;
        input.overwrite = args.overwrite;
        input.verify = args.verify;
        auto stored = co_await store_from_template(tool, input, dialogs.prompt, catalog);
        if (!stored)
            co_return finish_tool_result(stored.error().message);
        co_return template_saved_result(*stored);
    }

    if (!args.type)
        co_return message_error_result(
            pick_text("缺少 type（或改用 template）。", "Missing type (or use template instead)."));
    if (args.value && args.value_file)
        co_return message_error_result(
            pick_text("value 和 value_file 只能二选一。", "Pass either value or value_file, not both."));
    const std::string& type = *args.type;
    auto exists = co_await check_credential_exists(tool, type, args.name, args.overwrite.value_or(false));
    if (!exists)
        co_return finish_tool_result(exists.error().message);
    const bool replacing = *exists;
    const std::string label = credential_label(type, args.name);

    SecretString value;
    std::optional<ImportedFile> imported;
    if (args.value_file) {
        const std::string no_note;
        auto file = co_await import_secret_file(*args.value_file, label, dialogs.confirm, no_note);
        if (!file)
            co_return finish_tool_result(file.error().message);
        value = std::move(file->text);
        imported = std::move(*file);
    } else if (args.value) {
        value = SecretString(std::string_view(args.value->data(), args.value->size()));
    } else {
        const std::string question =
            pick_text("请输入要保存的凭证值：\n\n" + label + "\n\n注意：保存后，解锁凭证库的 AI 会话可以读取它。",
                      "Enter the credential value to save:\n\n" + label +
                          "\n\nNote: once saved, AI sessions that unlock the vault can read it.");
        auto typed = co_await prompt_secret(question, dialogs.prompt);
        if (!typed)
            co_return message_error_result(cancelled_text().picked());
        value = std::move(*typed);
    }

    Json params = credential_params(type, args.name);
    params["value"] = ct::base::json::String(value.data(), value.size());
    value.wipe();
    params["description"] = optional_text_json(args.description);
    params["attributes"] = args.attributes ? **args.attributes : Json(nullptr);
    params["type_description"] = optional_text_json(args.type_description);
    params["overwrite"] = replacing;
    const std::string set_op = "set";
    auto saved = co_await call_helper_decoded(tool, set_op, params, read_raw_reply);
    params = nullptr;
    if (!saved)
        co_return finish_tool_result(saved.error().message);

    std::vector<std::string> parts;
    if (saved->type_created)
        parts.push_back(pick_text("凭证类型 \"" + saved->type + "\" 不存在，已先创建",
                                  "Credential type \"" + saved->type + "\" did not exist and was created"));
    const std::string target = "\"" + saved->type + "/" + saved->name + "\"";
    parts.push_back(saved->replaced ? pick_text("已覆盖凭证 " + target, "Overwrote credential " + target)
                                    : pick_text("已保存凭证 " + target, "Saved credential " + target));
    if (imported && !delete_source) {
        parts.push_back(
            pick_text("内容来自 " + imported->path +
                          "（如不再需要，建议删除原文件，可传 delete_source_file: true 让我代为确认删除）",
                      "Content read from " + imported->path +
                          " (consider deleting the original file if no longer needed; pass delete_source_file: "
                          "true to have me confirm and delete it)"));
    } else if (imported) {
        // The file that was read, which is not the path given when that path is a link.
        const std::string& file = imported->resolved;
        const std::string question =
            pick_text("AI agent 请求删除刚刚导入的原文件：\n\n" + file + "\n\n此操作不可恢复。",
                      "An AI agent wants to delete the original file it just imported from:\n\n" + file +
                          "\n\nThis cannot be undone.");
        const std::string confirm_label = pick_text("确认删除", "Delete");
        const bool confirmed = co_await ask_confirmation(question, confirm_label, dialogs.confirm);
        if (confirmed && ct::platform::os::remove_if_same_file(file, imported->identity))
            parts.push_back(pick_text("内容来自 " + file + "，原文件已删除",
                                      "Content read from " + file + "; the original file was deleted"));
        else
            parts.push_back(pick_text(
                "内容来自 " + file + "（用户拒绝删除原文件，或删除失败，请自行处理）",
                "Content read from " + file +
                    " (the user declined to delete the original file, or deletion failed; handle it yourself)"));
    }
    co_return layer::text_result(ct::base::join_texts(parts, pick_text("；", "; ")) + pick_text("。", "."), false);
}

boost::asio::awaitable<ToolOutcome> credential_set(const ToolCall& call, SetArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    const OwnerDialogs dialogs{
        call.handler->prompt ? SecretDialog(call.handler->prompt) : graphical_secret_prompt(),
        call.handler->confirm ? ConfirmationDialog(call.handler->confirm) : graphical_confirmation()};
    const std::vector<CredentialTemplate>& catalog = template_catalog();
    layer::ToolResult result = co_await store_credential(tool, args, dialogs, catalog);
    co_return result;
}

}  // namespace ct::mcp
