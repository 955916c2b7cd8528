/*
 * Builds the dialog texts in Chinese and English, with pick_text choosing between the two.
 * describe_operation switches on the operation: several have a fixed sentence, accessToken and aws
 * add details from `params` through label_with_details, and httpRequest and httpTest describe the
 * HTTP request. describe_capability depends on the record alone. grant_prompt_text puts a label
 * under its title line, and takes that label as finished text rather than calling the describing
 * functions itself.
 */
#include "ct-core/prompt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/sanitize_text.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-core/summarize.hpp"
#include "ct-base/text_join.hpp"
#include "ct-i18n/language.hpp"
#include "ct-net/url.hpp"
#include "ct-proxy/proxy_checks.hpp"

namespace ct::core {

namespace {

using ct::base::Error;
using ct::i18n::pick_text;
using ct::vault::Kind;

constexpr std::string_view kApiKeyPrefix = "api_key/";
constexpr std::string_view kDetailSeparator = " \xC2\xB7 ";  // " · "

// A record without a kind counts as static here, the same default describe_capability uses.
bool is_static_record(const ct::vault::CredentialRecord& record) {
    return record.kind.value_or(Kind::static_) == Kind::static_;
}

// Collects the entries in a fixed order and leaves out lists that are empty. Cleaning and cutting
// wait until label_with_details has joined them.
std::vector<std::string> access_token_details(const Json& params) {
    std::vector<std::string> details;
    if (const auto scopes = read_str_list_param(params, "scopes"); !scopes.empty())
        details.push_back("scopes: " + ct::base::join_texts(scopes, " "));
    if (const auto repos = read_str_list_param(params, "repositories"); !repos.empty())
        details.push_back("repos: " + ct::base::join_texts(repos, ", "));
    const auto permissions = params.is_object() ? params.find("permissions") : params.end();
    if (params.is_object() && permissions != params.end() && permissions->is_object()) {
        std::vector<std::string> entries;
        // A value that is not a string shows as `?`, so the permission's name still appears:
        // {"issues": "read", "pages": 1} gives `issues=read, pages=?`.
        for (const auto& [name, value] : permissions->items())
            entries.push_back(std::string(view(name)) + "=" +
                              (value.is_string() ? std::string(view(value.get_ref<const String&>())) : "?"));
        // Sorting the finished entries makes the text independent of the order in which the object
        // yields its members.
        std::sort(entries.begin(), entries.end());
        details.push_back("permissions: " + ct::base::join_texts(entries, ", "));
    }
    return details;
}

// A JSON number as whole seconds: the fraction cut toward zero, NaN 0, the range saturated.
std::int64_t whole_seconds(double value) {
    // NaN has to be caught first: it makes both comparisons below false and would reach the cast,
    // which is undefined for it.
    if (std::isnan(value))
        return 0;
    // 2^63 - 1 has no exact double, so this literal is 2^63. With >= the test catches the smallest
    // double that no longer fits, and the cast at the end sees only values in range.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Nothing is returned for a missing or non-numeric duration, which makes label_with_details show
// the label alone. A duration of 3600.9 reads as `valid 3600 s`.
std::vector<std::string> validity_details(const Json& params) {
    const auto seconds = read_number_param(params, "duration_seconds");
    if (!seconds)
        return {};
    const std::string n = std::to_string(whole_seconds(*seconds));
    return {pick_text("有效期 " + n + " 秒", "valid " + n + " s")};
}

std::string describe_test(const ct::vault::CredentialRecord& record) {
    if (!record.http || !record.http->test)
        return pick_text("验证凭证", "Test credential");
    const auto& test = *record.http->test;
    const auto summary = ct::proxy::summarize_http_request(test.method, test.url);
    // The summary of the stored method and URL is cleaned before display; when there is no
    // summary, a fixed phrase stands in for it.
    const std::string shown = summary ? ct::base::sanitize_prompt_text(*summary) : pick_text("已保存的验证请求", "saved verification request");
    return pick_text("验证凭证 · " + shown, "Test credential · " + shown);
}

// Describes the request as the proxy rules resolved it, not as `params` spelled it: the checks run
// first, and their refusal is returned at once in place of a label.
ct::base::Result<std::string> describe_request(const Json& params, const ct::vault::CredentialRecord& record) {
    CT_ASSIGN_OR_RETURN(ct::proxy::ProxyTarget target,
                        ct::proxy::check_proxy_method(record, read_str_param(params, "method"),
                                                      read_str_param(params, "url").value_or(std::string())));
    HeaderList headers;
    std::optional<std::string> body;
    if (params.is_object()) {
        // Query members are added to the checked URL, so the label covers them as part of its
        // query. Members that are not strings are skipped, here and in the headers.
        if (const auto query = params.find("query"); query != params.end() && query->is_object())
            for (const auto& [name, value] : query->items())  // sorted by name already
                if (value.is_string())
                    ct::net::append_query_pair(target.url, view(name), view(value.get_ref<const String&>()));
        if (const auto given = params.find("headers"); given != params.end() && given->is_object())
            for (const auto& [name, value] : given->items())
                if (value.is_string())
                    headers.emplace_back(std::string(view(name)), std::string(view(value.get_ref<const String&>())));
        // A string body is taken as its own text, without JSON quotes; other values are written as
        // compact JSON, so {"a": 1} becomes {"a":1}. A null leaves `body` unset, the same as no
        // member.
        if (const auto given = params.find("body"); given != params.end() && !given->is_null())
            body = given->is_string() ? std::string(view(given->get_ref<const String&>()))
                                      : to_std(ct::base::json::write_compact(*given));
    }
    const BodySummary summary = summarize_request_body(target.url.host, headers, body);
    return describe_http_request(target.method, target.url.host + target.url.path, target.url.query, headers, summary);
}

}  // namespace

std::string grant_prompt_text(std::string_view reference, bool per_use, std::optional<std::string_view> label) {
    // `api_key/openai` shortens to `openai`; `work/api-key` keeps its type because only the start
    // is compared.
    if (reference.starts_with(kApiKeyPrefix))
        reference.remove_prefix(kApiKeyPrefix.size());
    const std::string ref(reference);
    std::string text = per_use ? pick_text("使用 " + ref + "（仅此一次）", "use " + ref + " once")
                               : pick_text("使用 " + ref + "（本会话）", "use " + ref + " for this session");
    if (label && !label->empty()) {
        text += '\n';  // piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"\n" + string`
        text += *label;
    }
    return text;
}

std::string describe_capability(const ct::vault::CredentialRecord& record) {
    switch (record.kind.value_or(Kind::static_)) {
        case Kind::static_:
            if (record.http && record.http->proxy_only)
                return pick_text("仅代理请求（AI 看不到明文）", "Proxied requests only; value hidden from AI");
            return pick_text("可读取明文凭证（AI 可见）", "Can read the plaintext credential (visible to AI)");
        case Kind::totp:
            return pick_text("生成一次性验证码（AI 可见）", "Generate one-time codes (visible to AI)");
        case Kind::aws:
            return pick_text("获取 AWS 临时凭证或请求签名（AI 可见）",
                             "Get AWS temporary credentials or signatures (visible to AI)");
        // These kinds share the token text after the switch. With no default label, a compiler can
        // warn when a new kind is not listed.
        case Kind::oauth2:
        case Kind::google_service_account:
        case Kind::github_app:
        case Kind::jwt:
            break;
    }
    return pick_text("获取访问令牌（AI 可见）", "Get access tokens (visible to AI)");
}

ct::base::Result<std::string> describe_operation(DispatchOp op, const Json& params,
                                                 const ct::vault::CredentialRecord& record) {
    switch (op) {
        case DispatchOp::get:
            return is_static_record(record) ? pick_text("读取明文凭证（AI 可见）", "Read plaintext credential (visible to AI)")
                                     : pick_text("查看凭证信息（不含秘密）", "View credential info (no secrets)");
        case DispatchOp::oauthExchange:
            return pick_text("交换 OAuth 授权码", "Exchange an OAuth authorization code");
        case DispatchOp::oauthDeviceStart:
            return pick_text("开始 OAuth 设备登录", "Start OAuth device sign-in");
        case DispatchOp::oauthDevicePoll:
            return pick_text("完成 OAuth 设备登录", "Complete OAuth device sign-in");
        case DispatchOp::accessToken:
            return label_with_details(pick_text("获取访问令牌", "Get an access token"), access_token_details(params));
        case DispatchOp::totp:
            return pick_text("生成一次性验证码", "Generate a one-time code");
        case DispatchOp::aws:
            return label_with_details(
                pick_text("获取 AWS 访问凭证或请求签名", "Get AWS credentials or a request signature"),
                validity_details(params));
        case DispatchOp::httpConfigure:
            return pick_text("修改代理请求设置", "Change proxy request settings");
        case DispatchOp::httpRequest:
            return describe_request(params, record);
        case DispatchOp::httpTest:
            return describe_test(record);
        case DispatchOp::gatewayOpen:
            return pick_text("开启本地代理网关", "Open local proxy gateway");
        default:
            // An operation without a text of its own shows its bare name, the same in both
            // languages.
            return std::string(op_name(op));
    }
}

std::string label_with_details(std::string_view label, const std::vector<std::string>& details) {
    if (details.empty())
        return std::string(label);
    // Cleaning comes before cutting, so the limit applies to the text that is shown. The label and
    // the line feed are outside both steps and do not use up the limit.
    return std::string(label) + "\n" +
           ct::base::truncate_with_ellipsis(
               ct::base::sanitize_prompt_text(ct::base::join_texts(details, kDetailSeparator)), kLabelDetailChars);
}

std::string describe_settings_change(std::string_view text) {
    return pick_text("修改授权设置", "change credential approvals") + "\n" + std::string(text);
}

}  // namespace ct::core
