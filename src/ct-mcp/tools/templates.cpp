/*
 * Answers template lookups from the in-memory catalogue: one id gives the full view of that
 * template, and anything else runs a ranked search that lists short views. A search scores each
 * entry, sorts the hits and cuts them to the limit, passing around pointers into the catalogue
 * rather than copies. The full view is the short view with further members added, so a change to
 * the short one shows in both answers.
 */
#include "ct-mcp/tools/templates.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/common.hpp"

namespace ct::mcp {

using ct::base::json::Json;
using ct::base::json::text;

namespace {

// Used when the call gives no limit; a given one is clamped to 1..kMaxLimit instead.
constexpr std::size_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 100;

// Scores in tenths, so that ties compare exactly: base 1, 10, 50 or 100, plus 0.6 for a
// built-in template and 0.5 for one of the bundled catalogue.
int score_of(const CredentialTemplate& entry, const std::string& query) {
    // The query must already be lower-cased, since only the entry's side is folded here. For
    // "git", a built-in template with id "github" scores 500 + 6 = 506. The source bonus stays
    // below 10, so it orders entries within a match tier and cannot lift one into the next.
    int base = 0;
    if (query.empty()) {
        // Without a query every entry gets a positive score, so all stay in the list and the
        // source bonus decides: 16, 15 or 10.
        base = 10;
    } else {
        const std::string id = ct::base::unicode_lower(entry.id);
        const std::string name = ct::base::unicode_lower(entry.name);
        if (id == query || name == query)
            base = 1000;
        else if (id.starts_with(query) || name.starts_with(query))
            base = 500;
        else if (id.find(query) != std::string::npos || name.find(query) != std::string::npos)
            base = 100;
        else
            return 0;
    }
    // Reached only after a match; a miss returned 0 above, because a bonus on it would let it pass
    // the caller's "score > 0" test.
    if (entry.source == "builtin")
        return base + 6;
    if (entry.source == "catalog")
        return base + 5;
    return base;
}

Json template_text_array(const std::vector<std::string>& items) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    Json array = Json::array();
    for (const std::string& item : items)
        array.push_back(text(item));
    return array;
}

std::string proxy_text(const CredentialTemplate& entry) {
    // Tested before the inject rule, so an oauth2 template without one is not reported as storage
    // only.
    if (entry.kind == "oauth2")
        return ct::i18n::pick_text("授权后可代理（需设置允许的域名）",
                                   "Proxyable after authorization (allowed hosts must be set)");
    if (!entry.inject)
        return ct::i18n::pick_text("不可代理（仅存储）", "Not proxyable (storage only)");
    return ct::i18n::pick_text("可代理调用", "Proxyable");
}

std::string how_to_use(const CredentialTemplate& entry) {
    // The id is put in as it stands, to give a call the agent can copy.
    const std::string quoted = "\"" + entry.id + "\"";
    if (entry.kind == "oauth2")
        return "credential_oauth_login { provider: " + quoted + ", client_id: ..., name: ... }";
    return "credential_set { template: " + quoted +
           ct::i18n::pick_text(", name: ..., fields: { 非敏感字段 } }（秘密字段会弹窗输入）",
                               ", name: ..., fields: { non-sensitive fields } } (secret fields are entered in a dialog)");
}

}  // namespace

// The pointers returned point into `catalog`, which must outlive them and stay unchanged while
// they are used.
std::vector<const CredentialTemplate*> search_templates(const std::vector<CredentialTemplate>& catalog,
                                                        const std::optional<std::string>& query,
                                                        const std::optional<std::string>& kind, std::size_t limit) {
    // An absent query and one of blanks only both become the empty key, which matches everything.
    const std::string key = query ? type_name_key(*query) : std::string();
    std::vector<std::pair<int, const CredentialTemplate*>> hits;
    for (const CredentialTemplate& entry : catalog) {
        if (kind && entry.kind != *kind)
            continue;
        if (const int score = score_of(entry, key); score > 0)
            hits.emplace_back(score, &entry);
    }
    // Equal scores fall back to the name by bytes, so "Zed" comes before "abc"; the stable sort
    // keeps catalogue order when the names are equal too.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second->name < b.second->name;
    });
    std::vector<const CredentialTemplate*> out;
    // The cut comes after the sort, so the hits dropped are the lowest ranked.
    for (std::size_t i = 0; i < hits.size() && i < limit; ++i)
        out.push_back(hits[i].second);
    return out;
}

Json template_summary(const CredentialTemplate& entry) {
    Json out = Json::object();
    out["can_test"] = entry.test.has_value();
    out["hosts"] = template_text_array(entry.hosts);
    out["id"] = text(entry.id);
    out["kind"] = text(entry.kind);
    out["name"] = text(entry.name);
    out["proxy"] = text(proxy_text(entry));
    std::vector<std::string> secrets;
    // Only the names of secret fields are listed; the other fields appear in the full view.
    for (const TemplateField& field : entry.fields)
        if (field.secret)
            secrets.push_back(field.name);
    out["secret_fields"] = template_text_array(secrets);
    return out;
}

Json template_detail(const CredentialTemplate& entry) {
    Json out = template_summary(entry);
    out["source"] = text(entry.source);
    // Absent parts are written as null, so the full view has the same members for every template.
    out["docs"] = entry.docs ? Json(text(*entry.docs)) : Json(nullptr);
    Json fields = Json::array();
    for (const TemplateField& field : entry.fields)
        fields.push_back(template_field_json(field));
    out["fields"] = std::move(fields);
    out["inject"] = entry.inject ? inject_rule_json(*entry.inject) : Json(nullptr);
    out["test"] = entry.test ? test_request_json(*entry.test) : Json(nullptr);
    out["oauth2"] = entry.oauth2 ? oauth_template_json(*entry.oauth2) : Json(nullptr);
    out["how_to_use"] = text(how_to_use(entry));
    return out;
}

layer::ToolResult show_template(const std::vector<CredentialTemplate>& catalog, const std::string& id) {
    if (const CredentialTemplate* found = find_template(catalog, id))
        return json_text_result(ct::i18n::pick_text("模板：", "Template:"), template_detail(*found));
    const std::string quoted = "\"" + id + "\"";
    return message_error_result(
        ct::i18n::pick_text("找不到模板 " + quoted, "Template " + quoted + " not found"));
}

layer::ToolResult templates_result(const std::vector<CredentialTemplate>& catalog, const TemplatesArgs& args) {
    // An id wins: query, kind and limit are then ignored.
    if (args.id)
        return show_template(catalog, *args.id);
    // Clamping happens while the value is still signed, so -3 becomes 1 and not a huge size_t; 500
    // becomes 100.
    const std::size_t limit =
        args.limit ? static_cast<std::size_t>(std::clamp<std::int64_t>(*args.limit, 1, kMaxLimit)) : kDefaultLimit;
    const auto found = search_templates(catalog, args.query, args.kind, limit);
    Json summaries = Json::array();
    for (const CredentialTemplate* entry : found)
        summaries.push_back(template_summary(*entry));
    // Counts the templates listed, after the limit: 35 matches under the default limit are
    // announced as 20.
    const std::string count = std::to_string(found.size());
    return json_text_result(ct::i18n::pick_text("找到 " + count + " 个模板：", "Found " + count + " template(s):"),
                            summaries);
}

boost::asio::awaitable<ToolOutcome> credential_templates(const ToolCall&, TemplatesArgs args) {
    co_return templates_result(template_catalog(), args);
}

}  // namespace ct::mcp
