#include "ct-mcp/tools/http_calls.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-proxy/http_config.hpp"

namespace ct::mcp {

namespace {

using ct::base::Result;
using ct::base::json::OrderedJson;
using ct::base::json::text;

Json header_map_json(const std::map<std::string, std::string>& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map)
        object[text(key)] = text(value);
    return object;
}

}  // namespace

Result<TestOutcome> read_test_outcome(const Json& value) {
    if (!value.is_object())
        return ct::base::Error::invalid("invalid type: expected struct TestOutcome");
    CT_ASSIGN_OR_RETURN(const auto reader,
                        ct::base::json::RecordReader::open(nullptr, value, "struct TestOutcome", {"ok", "status"}));
    TestOutcome outcome;
    *outcome.others = Json::object();
    CT_ASSIGN_OR_RETURN(outcome.ok, reader.boolean("ok"));
    CT_ASSIGN_OR_RETURN(outcome.status, reader.u64("status"));
    for (const auto& [key, member] : value.items())
        if (key != "ok" && key != "status")
            (*outcome.others)[key] = member;
    return outcome;
}

std::string write_test_outcome(const TestOutcome& outcome) {
    OrderedJson ordered = OrderedJson::object();
    ordered["ok"] = outcome.ok;
    ordered["status"] = outcome.status;
    for (const auto& [key, member] : outcome.others->items())
        ordered[key] = OrderedJson(member);
    const auto written = ordered.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    return std::string(written.data(), written.size());
}

boost::asio::awaitable<ToolOutcome> credential_http_request(const ToolCall& call, HttpRequestArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kHttpKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    Json params = credential_params(*type);
    if (args.method)
        params["method"] = text(*args.method);
    params["url"] = text(args.url);
    if (args.headers)
        params["headers"] = header_map_json(*args.headers);
    if (args.query)
        params["query"] = header_map_json(*args.query);
    if (args.body)
        params["body"] = **args.body;
    const std::string op = "httpRequest";
    auto reply = co_await call_helper_decoded(tool, op, params);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    co_return json_text_result(ct::i18n::pick_text("响应：", "Response:"), **reply);
}

boost::asio::awaitable<ToolOutcome> credential_test(const ToolCall& call, TestArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kHttpKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    const Json params = credential_params(*type);
    const std::string op = "httpTest";
    auto outcome = co_await call_helper_decoded(tool, op, params, read_test_outcome);
    if (!outcome)
        co_return finish_tool_result(outcome.error().message);
    const std::string status = std::to_string(outcome->status);
    const std::string verdict =
        outcome->ok ? ct::i18n::pick_text("凭证有效（HTTP " + status + "）。", "Credential is valid (HTTP " + status + ").")
                    : ct::i18n::pick_text("凭证验证未通过（HTTP " + status + "）。",
                                          "Credential verification failed (HTTP " + status + ").");
    co_return layer::text_result(verdict + "\n" + write_test_outcome(*outcome), !outcome->ok);
}

boost::asio::awaitable<ToolOutcome> credential_configure_http(const ToolCall& call, ConfigureHttpArgs args) {
    Json params = Json::object();
    if (args.allowed_hosts) {
        Json hosts = Json::array();
        for (const std::string& host : *args.allowed_hosts)
            hosts.push_back(text(host));
        params["allowed_hosts"] = std::move(hosts);
    }
    if (args.inject)
        params["inject"] = **args.inject;
    if (args.test) {
        Json test = **args.test;
        // A verification request names no method when it means GET; the helper wants it said.
        if (test.is_object() && !test.contains("method"))
            test["method"] = "GET";
        params["test"] = std::move(test);
    }
    if (args.proxy_only)
        params["proxy_only"] = *args.proxy_only;
    // A change the helper's own check refuses is refused here, before the lookup, the unlock
    // and the grant ask the owner anything; the helper still checks all of it. A removal
    // takes none of the other members.
    if (!args.remove.value_or(false))
        if (auto shape = ct::proxy::check_http_config_change_shape(params); !shape.ok())
            co_return finish_tool_result(shape.error().message);
    if (args.remove)
        params["remove"] = *args.remove;
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kHttpKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    params.update(credential_params(*type));
    const std::string op = "httpConfigure";
    auto reply = co_await call_helper_decoded(tool, op, params);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    co_return json_text_result(ct::i18n::pick_text("代理配置已更新：", "Proxy configuration updated:"), **reply);
}

}  // namespace ct::mcp
