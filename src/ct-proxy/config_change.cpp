/*
 * Carries a session's request to change or remove a proxy configuration through to the vault, with
 * the owner's consent in between where it is needed. The record is read once, and that snapshot is
 * the base of the new configuration, the measure of what the owner must be asked and the expected
 * value of the conditional write. The write reports success even when it left a differing
 * configuration alone, so the record is read again and compared. A vault step that yields no
 * result ends the request as abandoned.
 */
#include "ct-proxy/config_change.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_equal.hpp"
#include "ct-base/result.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/http_config.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::json::Json;
using i18n::pick_text;
using vault::fill;
using vault::HttpConfig;

namespace {

constexpr std::size_t kPurposeChars = 200;

Json text(std::string_view s) { return Json(base::json::String(s.data(), s.size())); }

Error denied() { return Error::denied(pick_text("用户拒绝了该修改", "The user denied this change")); }

// Shares its text with denied(); only the code tells a caller that let go from an owner who said
// no.
Error abandoned() {
    return Error::with_code(std::string(kConfigChangeAbandoned),
                            pick_text("用户拒绝了该修改", "The user denied this change"));
}

Error modified_meanwhile() {
    return Error::other(pick_text("配置在确认期间被修改，请重试",
                                  "The configuration was modified during confirmation; please retry"));
}

// The hook is optional, and calling an empty std::function throws, so it is tested first; without
// it a request is never abandoned.
bool let_go(const ConfigChangeHooks& hooks) { return hooks.abandoned && hooks.abandoned(); }

// Awaiting the step gives an optional around what `fn` returns, and the callers take an empty one
// as abandonment. They keep `fn` in a coroutine frame that lasts until the step they await is
// over.
template <typename Fn>
auto vault_step(const ConfigChangeHooks& hooks, bool writes, const Fn& fn) {
    return async::run_blocking_step(hooks.blocking, writes ? async::LaneWork::write : async::LaneWork::read, fn);
}

// The owner's answer: true only for a confirmation; a cancelled wait is a no, and an owner
// who could not be asked gives the error that says so.
asio::awaitable<base::Result<bool>> ask_owner(const ConfigChangeHooks& hooks, const std::string& message,
                                              const std::string& button) {
    // Starts as a plain "no", not as an error.
    base::Result<bool> confirmed = false;
    try {
        // The hook gets strings of its own, so its coroutine does not depend on the caller's.
        std::string owned_message = message;
        std::string owned_button = button;
        confirmed = co_await hooks.confirm(std::move(owned_message), std::move(owned_button));
    } catch (const std::exception&) {
        confirmed = false;
    }
    co_return confirmed;
}

// The owner's permission: nothing when allowed, else the denial (or the abandonment when the
// caller let go meanwhile; the owner's answer then changes nothing).
asio::awaitable<base::Status> owner_allows(const ConfigChangeHooks& hooks, const std::string& message,
                                           const std::string& button) {
    // Asked before the prompt, so the owner is not bothered for a caller who has gone, and again
    // after it, since the wait may be long. On the second check even a "yes" leads to no write.
    if (let_go(hooks))
        co_return abandoned();
    const base::Result<bool> confirmed = co_await ask_owner(hooks, message, button);
    if (let_go(hooks))
        co_return abandoned();
    // Has to precede the next test: a failed Result holds no answer to read, and its own error
    // must reach the caller instead of a denial.
    if (!confirmed)
        co_return confirmed.error();
    if (!*confirmed)
        co_return denied();
    co_return base::Status();
}

// Runs the conditional write, then reads back what is stored now.
template <typename Write>
asio::awaitable<Result<std::optional<HttpConfig>>> write_then_read_back(const vault::Vault& vault,
                                                                        const ConfigChangeHooks& hooks,
                                                                        const vault::FoundCredential& found,
                                                                        const Write& write) {
    // Two layers of failure: an empty optional means the step gave no result, while an error
    // inside it is the vault's own and is passed on by the next macro.
    auto written = co_await vault_step(hooks, true, write);
    if (!written)
        co_return abandoned();
    CT_CO_TRY(std::move(*written));
    // Uses the type and name of the record found, not those of the request. The result is empty
    // when the credential has no HTTP configuration now.
    const auto reread = [&] { return vault::get_credential(vault, found.type, found.name); };
    auto after = co_await vault_step(hooks, false, reread);
    if (!after)
        co_return abandoned();
    CT_CO_ASSIGN_OR_RETURN(vault::FoundCredential now, std::move(*after));
    co_return std::move(now.record.http);
}

// Keeps the order of the list. Starting from an array matters: a default Json is null, so an empty
// list would otherwise read as "none given".
Json hosts_value(const std::vector<std::string>& hosts) {
    Json out = Json::array();
    for (const std::string& host : hosts)
        out.push_back(text(host));
    return out;
}

Json answer(const std::string& type, const std::string& name, Json http) {
    Json out = Json::object();
    out["type"] = text(type);
    out["name"] = text(name);
    out["http"] = std::move(http);
    return out;
}

// The injection appears only as a description with header and parameter names, so the injected
// values do not enter the answer.
Json change_answer(const std::string& type, const std::string& name, const HttpConfig& config) {
    Json http = Json::object();
    http["allowed_hosts"] = hosts_value(config.allowed_hosts);
    http["proxy_only"] = config.proxy_only;
    http["inject"] = text(describe_injection(config));
    http["can_test"] = config.test.has_value();
    return answer(type, name, std::move(http));
}

// The change object: each member from the request when given, else the stored one's value
// form, else null (proxy_only false).
Json change_object(const ConfigChangeRequest& request, const std::optional<HttpConfig>& current) {
    // A member that is present as null still beats the stored one, so a request can clear a rule.
    // With only `allowed_hosts` given, the injection rule, test and proxy_only are carried over
    // from `current`.
    Json change = Json::object();
    change["inject"] = request.inject ? *request.inject : current ? inject_rule_value(current->inject) : Json();
    change["allowed_hosts"] =
        request.allowed_hosts ? *request.allowed_hosts : current ? hosts_value(current->allowed_hosts) : Json();
    change["test"] = request.test                      ? *request.test
                     : current && current->test ? Json(vault::test_request_to_json(*current->test))
                                                       : Json();
    change["proxy_only"] = request.proxy_only ? *request.proxy_only : current ? current->proxy_only : false;
    return change;
}

// Builds the text the owner decides on, with one bullet per widening. An empty
// `injection_changed_to` means the rule stays as it is, not that it is removed.
std::string change_message(const std::string& display, const std::vector<std::string>& new_hosts,
                           const std::optional<HttpConfig>& injection_changed_to, bool proxy_only_off,
                           const std::string& purpose) {
    std::vector<std::string> lines;
    lines.push_back(fill(pick_text("AI 会话请求修改凭证 {} 的代理调用配置：",
                                   "An AI session is requesting to change the proxy configuration of credential {}:"),
                         {display}));
    // An empty entry turns into a blank line when the lines are joined.
    lines.emplace_back();
    if (!new_hosts.empty())
        lines.push_back(fill(pick_text("• 新增允许发往的域名：{}", "• New allowed hosts: {}"),
                             {base::join_texts(new_hosts, pick_text("、", ", "))}));
    if (injection_changed_to)
        lines.push_back(fill(pick_text("• 注入方式：{}", "• Injection: {}"), {describe_injection(injection_changed_to)}));
    if (proxy_only_off)
        lines.push_back(pick_text("• 关闭「只能代理调用」：之后可以读出原始秘密",
                                  "• Turn off \"proxy only\": the raw secret will then be readable"));
    lines.emplace_back();
    lines.push_back(fill(pick_text("目的：{}", "Purpose: {}"), {purpose}));
    return base::join_texts(lines, "\n");
}

}  // namespace

std::string describe_injection(const std::optional<HttpConfig>& config) {
    // A missing configuration and one without a rule read the same, since both leave the injection
    // to the automatic token.
    if (!config || !config->inject)
        return pick_text("（自动注入 access token）", "(access token injected automatically)");
    const vault::InjectRule& rule = *config->inject;
    // Takes only the names from the rule, never the values, because this text is shown to the
    // owner and returned to the session.
    std::vector<std::string> items;
    if (rule.headers)
        for (const auto& entry : *rule.headers)
            items.push_back(fill(pick_text("请求头 {}", "header {}"), {entry.first}));
    if (rule.query)
        for (const auto& entry : *rule.query)
            items.push_back(fill(pick_text("查询参数 {}", "query parameter {}"), {entry.first}));
    if (rule.basic)
        items.push_back(pick_text("Basic 认证", "Basic auth"));
    return base::join_texts(items, pick_text("、", ", "));
}

base::Status replace_http_config_if_unchanged(const vault::Vault& vault, std::string_view type, std::string_view name,
                                              const std::optional<HttpConfig>& expected, const HttpConfig& next) {
    // The comparison runs inside the callback, on the value the update hands it, not on one read
    // earlier. Returning `stored` keeps what is there, and the status does not say which way it
    // went; callers must read back to know.
    auto updated = vault::update_credential_http(vault, type, name, [&](const std::optional<HttpConfig>& stored) {
        return same_http_config(stored, expected) ? std::optional<HttpConfig>(next) : stored;
    });
    if (!updated.ok())
        return std::move(updated).error();
    return base::Status();
}

base::Status remove_http_config_if_unchanged(const vault::Vault& vault, std::string_view type, std::string_view name,
                                             const std::optional<HttpConfig>& expected) {
    // An empty result from the callback stands for "no configuration". If the stored one differs
    // from `expected`, it is handed back unchanged.
    auto updated = vault::update_credential_http(vault, type, name, [&](const std::optional<HttpConfig>& stored) {
        return same_http_config(stored, expected) ? std::optional<HttpConfig>() : stored;
    });
    if (!updated.ok())
        return std::move(updated).error();
    return base::Status();
}

// The order is fixed: read, validate, ask, write, compare. `request` and `hooks` are references
// used across every suspension, so the caller must keep them alive until the coroutine finishes.
asio::awaitable<Result<Json>> confirm_proxy_config_change(const vault::Vault& vault, const ConfigChangeRequest& request,
                                                          const ConfigChangeHooks& hooks) {
    const auto read = [&] { return vault::get_credential(vault, request.type, request.name); };
    auto first = co_await vault_step(hooks, false, read);
    if (!first)
        co_return abandoned();
    CT_CO_ASSIGN_OR_RETURN(const vault::FoundCredential found, std::move(*first));
    // A copy of the configuration as first read. The prompt is built from it and the write
    // compares against it, so it must not be refreshed in between.
    const std::optional<HttpConfig> current = found.record.http;
    const std::string display = found.type + "/" + found.name;
    const std::string purpose = base::truncate_chars(request.purpose.value_or(""), kPurposeChars);

    // Removal ignores the replacement members of the request. With nothing stored it answers at
    // once, without asking the owner or writing.
    if (request.remove) {
        if (!current)
            co_return answer(found.type, found.name, Json());
        // The warning appears only when proxy_only is on now, since only then does the removal
        // change whether the secret can be read.
        const std::string suffix =
            current->proxy_only ? pick_text("（之后可以读出原始秘密）", " (the raw secret will then be readable)") : "";
        const std::string message =
            pick_text("AI 会话请求删除凭证 " + display + " 的代理调用配置" + suffix + "。\n\n目的：" + purpose,
                      "An AI session is requesting to remove the proxy configuration of credential " + display +
                          suffix + ".\n\nPurpose: " + purpose);
        const std::string button = pick_text("允许删除", "Allow Removal");
        CT_CO_TRY(co_await owner_allows(hooks, message, button));
        const auto remove = [&] { return remove_http_config_if_unchanged(vault, found.type, found.name, current); };
        CT_CO_ASSIGN_OR_RETURN(const auto stored, co_await write_then_read_back(vault, hooks, found, remove));
        // A configuration still there means the conditional removal found something other than
        // `current` and kept it.
        if (stored)
            co_return modified_meanwhile();
        co_return answer(found.type, found.name, Json());
    }

    const Json change = change_object(request, current);
    const std::optional<vault::TestRequest> stored_test = current ? current->test : std::nullopt;
    // Validated before the owner is asked, so an invalid change raises no prompt and the owner
    // sees the configuration that would be stored.
    CT_CO_ASSIGN_OR_RETURN(const HttpConfig next, validate_http_config(change, found.record, stored_test, false));

    // Collects only additions: going from [a, b] to [b, c] yields c, and dropping a needs no
    // consent. Without a stored configuration every host is new.
    std::vector<std::string> new_hosts;
    for (const std::string& host : next.allowed_hosts)
        if (!current || std::find(current->allowed_hosts.begin(), current->allowed_hosts.end(), host) ==
                            current->allowed_hosts.end())
            new_hosts.push_back(host);
    // Compared as JSON values, with a missing configuration treated like one without a rule, so a
    // first configuration without a rule does not count as an injection change.
    const bool injection_changed = !base::json::same_json_value(
        inject_rule_value(next.inject), inject_rule_value(current ? current->inject : std::nullopt));
    // Only a switch from on to off counts; a first configuration with proxy_only false does not.
    const bool proxy_only_off = current && current->proxy_only && !next.proxy_only;

    // Changes that only drop hosts, turn proxy_only on or alter the test request skip the prompt
    // and go straight to the write.
    if (!new_hosts.empty() || injection_changed || proxy_only_off) {
        const std::string message = change_message(
            display, new_hosts, injection_changed ? std::optional<HttpConfig>(next) : std::nullopt, proxy_only_off,
            purpose);
        const std::string button = pick_text("允许", "Allow");
        CT_CO_TRY(co_await owner_allows(hooks, message, button));
    }

    const auto replace = [&] { return replace_http_config_if_unchanged(vault, found.type, found.name, current, next); };
    CT_CO_ASSIGN_OR_RETURN(const auto stored, co_await write_then_read_back(vault, hooks, found, replace));
    // Compared with `next`, not with `current`: if someone else stored another configuration
    // during the wait, the write kept theirs and the session is told to retry.
    if (!same_http_config(stored, next))
        co_return modified_meanwhile();
    co_return change_answer(found.type, found.name, next);
}

}  // namespace ct::proxy
