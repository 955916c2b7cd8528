/*
 * Shapes an approved helper result into the answer the original tool would have given, working
 * only from a small record of tool, operation and options. The sending side builds that record
 * from candidate options; the receiving side reads it, validates it by the same table and rules,
 * and then switches to one finishing function per tool. A finisher gives nothing when the result
 * lacks what it needs, and an error result when its own work fails. The finishers rely on
 * validation having run first, because they dereference parsed numbers without checking them
 * again. The mailbox finishers are coroutines that borrow the options and result held by their
 * caller.
 */
#include "ct-mcp/continuation.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/gateway.hpp"
#include "ct-mcp/tools/mail.hpp"
#include "ct-mcp/tools/protocols/xoauth2.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::find_member;
using ct::base::json::text;
using ct::base::json::text_member;
using ct::i18n::pick_text;
using layer::ToolResult;

namespace {

// Counted in bytes, not characters: 100 Chinese characters of three bytes each just fit, and one
// more is refused.
constexpr std::size_t kOptionTextMaxBytes = 300;

constexpr std::string_view kAccessTokenOptions[] = {"format", "username"};
constexpr std::string_view kExportOptions[] = {"field"};
constexpr std::string_view kImapOptions[] = {"host", "port", "username"};
constexpr std::string_view kGraphOptions[] = {"folder", "top"};

// The views and the span point at literals and constant arrays with static storage, so a row, or a
// span taken from it, may be handed out without copying.
struct ContinuationRow {
    std::string_view tool;
    std::string_view op;
    ContinuationTool id;
    std::span<const std::string_view> options;
};

// One operation per tool, and the options that shape that tool's output.
constexpr std::array<ContinuationRow, 10> kContinuations = {{
    {"credential_get", "get", ContinuationTool::get, {}},
    {"credential_http_request", "httpRequest", ContinuationTool::http_request, {}},
    {"credential_test", "httpTest", ContinuationTool::test, {}},
    {"credential_totp_code", "totp", ContinuationTool::totp_code, {}},
    {"credential_aws_credentials", "aws", ContinuationTool::aws_credentials, {}},
    {"credential_access_token", "accessToken", ContinuationTool::access_token, kAccessTokenOptions},
    {"credential_export_file", "get", ContinuationTool::export_file, kExportOptions},
    {"credential_gateway", "gatewayOpen", ContinuationTool::gateway, {}},
    {"credential_imap_test", "accessToken", ContinuationTool::imap_test, kImapOptions},
    {"credential_graph_mail_test", "accessToken", ContinuationTool::graph_mail_test, kGraphOptions},
}};

// Applies the rule chosen by the key alone, whichever tool the option belongs to. Whether the tool
// may have that key at all is checked by the caller. A new numeric option needs its own branch
// here, otherwise its number falls through to the text rule and is refused.
bool option_value_valid(std::string_view key, const Json& value) {
    if (key == "top") {
        const auto top = ct::base::json::read_unsigned(value, 20);
        return top && *top >= 1;
    }
    if (key == "port") {
        // The upper bound keeps the later cast to a 16-bit port lossless. A port of 0 passes the
        // read but fails the comparison after it.
        const auto port = ct::base::json::read_unsigned(value, 65535);
        return port && *port >= 1;
    }
    if (!value.is_string())
        return false;
    // Taking a string reference from a JSON value of another type throws, so the type test above
    // has to come first.
    const auto& given = value.get_ref<const ct::base::json::String&>();
    const std::string_view view(given.data(), given.size());
    return view.size() <= kOptionTextMaxBytes && !ct::base::has_control_character(view);
}

// Whether the text is non-empty and made of ASCII letters, digits and the given marks.
bool plain_ascii(std::string_view value, std::string_view marks) {
    // The emptiness test is needed because all_of is true for an empty range.
    return !value.empty() && std::all_of(value.begin(), value.end(), [marks](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

// A missing member becomes JSON null, so the key still appears in the shown object.
Json continuation_member(const Json& object, std::string_view key) {
    const Json* found = find_member(object, key);
    return found != nullptr ? *found : Json(nullptr);
}

// The user name of a mailbox continuation: the `username` option, else the result's account.
std::optional<std::string> continuation_username(const Json& options, const Json& result) {
    if (const auto username = text_member(options, "username"))
        return std::string(*username);
    if (const auto account = text_member(result, "account"))
        return std::string(*account);
    return std::nullopt;
}

// The boolean `ok` decides between success and failure, not the status number. With status 401 and
// ok false, the answer is an error result saying HTTP 401, followed by the whole result as compact
// JSON. A status that is not an integer, or an `ok` that is not a boolean, gives nothing.
std::optional<ToolResult> finish_test(const Json& result) {
    const Json* status = find_member(result, "status");
    const Json* ok = find_member(result, "ok");
    if (status == nullptr || !status->is_number_integer() || ok == nullptr || !ok->is_boolean())
        return std::nullopt;
    const std::string code = ct::base::json::to_std(ct::base::json::write_compact(*status));
    if (ok->get<bool>())
        return json_text_result(pick_text("凭证有效（HTTP " + code + "）。", "Credential is valid (HTTP " + code + ")."),
                                result);
    const std::string failed =
        pick_text("凭证验证未通过（HTTP " + code + "）。", "Credential verification failed (HTTP " + code + ").");
    return message_error_result(failed + "\n" + ct::base::json::to_std(ct::base::json::write_compact(result)));
}

// Gives the result unchanged unless the xoauth2 format was asked for; then it adds the user name
// and the initial response built from it and the token.
std::optional<ToolResult> finish_access_token(const Json& options, const Json& result) {
    const auto token = text_member(result, "access_token");
    if (!token)
        return std::nullopt;
    // Compares optionals, so a missing format is simply unequal to "xoauth2" and takes the plain
    // path.
    if (text_member(options, "format") != std::optional<std::string_view>("xoauth2"))
        return json_text_result(pick_text("access token：", "access token:"), result);
    const auto username = continuation_username(options, result);
    // The token itself is usable here, so the caller gets an error result saying how to supply the
    // address instead of nothing.
    if (!username)
        return message_error_result(pick_text("无法确定邮箱地址：请传 username，或在授权 scope 中包含 openid email。",
                                      "Cannot determine the email address: pass username, or include openid email in "
                                      "the authorization scopes."));
    // Adding a member by key throws on a JSON value such as an array, hence the check before the
    // copy is extended.
    if (!result.is_object())
        return std::nullopt;
    Json shown = result;
    shown["username"] = text(*username);
    shown["xoauth2"] = text(xoauth2_initial_response(*username, *token));
    return json_text_result(pick_text("access token（含 XOAUTH2）：", "access token (with XOAUTH2):"), shown);
}

// Writes one credential value to a file and answers with the path. A named field is looked up only
// in `fields`; there is no fall back to `value`, so asking for an absent field ends in the error
// below rather than exporting a different secret.
std::optional<ToolResult> finish_export(const Json& options, const Json& result, const Session& session) {
    const auto type = text_member(result, "type");
    const auto name = text_member(result, "name");
    if (!type || !name)
        return std::nullopt;
    std::optional<std::string> field;
    std::optional<std::string_view> value;
    if (const auto given = text_member(options, "field")) {
        field = std::string(*given);
        const Json* fields = find_member(result, "fields");
        value = fields != nullptr ? text_member(*fields, *field) : std::nullopt;
    } else {
        value = text_member(result, "value");
    }
    // An empty value counts as a missing one, so no empty file is written.
    if (!value || value->empty())
        return message_error_result(pick_text("没有可导出的凭证字段。", "No credential field is available for export."));
    auto path = write_private_key_file(session.id, std::string(*type), std::string(*name), field, SecretString(*value));
    if (!path)
        return message_error_result(path.error().message);
    // Built from scratch instead of copied from the result, which still holds the credential
    // value.
    Json shown = Json::object();
    shown["note"] = text(pick_text("不要读取或打印文件内容；直接把路径传给需要文件的命令。",
                                   "Do not read or print the file's contents; pass its path directly to the command "
                                   "that needs a file."));
    shown["path"] = text(*path);
    return json_text_result(pick_text("已写入私有文件（内容未返回给我）：", "Written to a private file (content not returned to me):"),
                            shown);
}

// Writes the gateway's address and token, with the provider's own variables, to an environment
// script, and answers with the script's path. All five required members are checked before
// anything is written; `template` alone may be absent.
std::optional<ToolResult> finish_gateway(const Json& result, const Session& session) {
    const auto type = text_member(result, "type");
    const auto name = text_member(result, "name");
    const auto token = text_member(result, "token");
    const auto base = text_member(result, "base");
    const Json* base_urls = find_member(result, "base_urls");
    if (!type || !name || !token || !base || base_urls == nullptr || !base_urls->is_object())
        return std::nullopt;
    const SecretString secret(*token);
    std::vector<EnvEntry> entries;
    // These two entries are there for each gateway; the provider's variables are appended after
    // them, so the script and the list of names share this order.
    entries.push_back(EnvEntry{"CORSANTH_GATEWAY_URL", SecretString(*base)});
    entries.push_back(EnvEntry{"CORSANTH_GATEWAY_TOKEN", secret});
    std::optional<std::string> template_id;
    if (const auto given = text_member(result, "template"))
        template_id = std::string(*given);
    for (EnvEntry& entry : provider_env_vars(template_id, *base_urls, secret))
        entries.push_back(std::move(entry));
    auto path = write_gateway_env_script(session.id, std::string(*type), std::string(*name), entries);
    if (!path)
        return message_error_result(path.error().message);
    Json variables = Json::array();
    // Lists the names only. The values, the token among them, go into the script, and the answer
    // tells which variables it sets.
    for (const EnvEntry& entry : entries)
        variables.push_back(text(entry.name));
    Json shown = Json::object();
    shown["base_urls"] = *base_urls;
    shown["env_file"] = text(*path);
    shown["variables"] = std::move(variables);
    return json_text_result(pick_text("网关已开通：", "Gateway opened:"), shown);
}

// Signs in to the mailbox with the approved token. Two kinds of failure become error results: a
// check that could not report, with its message, and a report without authentication, with the
// report itself attached.
asio::awaitable<std::optional<ToolResult>> finish_imap(const Json& options, const Json& result,
                                                       const MailChecks& mail) {
    const auto host = text_member(options, "host");
    const auto token = text_member(result, "access_token");
    // Validation only bounds the length of the host and bars control characters; this narrows it
    // to letters, digits, "-" and ".". For example "imap.example.org" passes, while
    // "imap.example.org:993" gives nothing because of the colon. The port has its own option.
    if (!host || !plain_ascii(*host, "-.") || !token)
        co_return std::nullopt;
    // Unlike the XOAUTH2 token, a check without a user name falls back to the wait tool's
    // own answer.
    const auto username = continuation_username(options, result);
    if (!username)
        co_return std::nullopt;
    std::optional<std::uint16_t> port;
    // Dereferenced without a test because validation has already accepted the value as 1 to 65535.
    // Without the option the port stays unset and the check receives no port.
    if (const Json* given = find_member(options, "port"))
        port = static_cast<std::uint16_t>(*ct::base::json::read_unsigned(*given, 65535));
    const std::string host_text(*host);
    const SecretString secret(*token);
    const std::chrono::steady_clock::duration limit = kContinuationImapLimit;
    auto report = co_await mail.imap(limit, host_text, *username, secret, port);
    if (!report)
        co_return message_error_result(report.error().message);
    if (report->authenticated)
        co_return labelled_json_result(pick_text("IMAP 登录成功。", "IMAP login succeeded."),
                                       imap_test_result_value(*report));
    co_return message_error_result(pick_text("IMAP 登录失败。", "IMAP login failed.") + "\n" +
                                   imap_test_result_pretty(*report));
}

// Reads mail through Graph with the approved token. It needs no user name, unlike the IMAP check;
// folder and count are passed on unset when the options leave them out.
asio::awaitable<std::optional<ToolResult>> finish_graph(const Json& options, const Json& result,
                                                        const MailChecks& mail) {
    const auto token = text_member(result, "access_token");
    if (!token)
        co_return std::nullopt;
    std::optional<std::string> folder;
    // Presence is tested apart from content, so an unfit folder gives nothing instead of silently
    // reading without a folder. "Inbox" passes; "Sent Items" does not, because of the space.
    if (find_member(options, "folder") != nullptr) {
        const auto name = text_member(options, "folder");
        if (!name || !plain_ascii(*name, "-=_"))
            co_return std::nullopt;
        folder = std::string(*name);
    }
    std::optional<std::uint32_t> top;
    // Relies on validation having accepted a number from 1 to 20.
    if (const Json* given = find_member(options, "top"))
        top = static_cast<std::uint32_t>(*ct::base::json::read_unsigned(*given, 20));
    const SecretString secret(*token);
    auto report = co_await mail.graph(secret, folder, top);
    if (!report)
        co_return message_error_result(report.error().message);
    if (report->ok)
        co_return labelled_json_result(pick_text("Graph 读取成功。", "Graph read succeeded."),
                                       graph_result_value(*report));
    co_return message_error_result(pick_text("Graph 读取失败。", "Graph read failed.") + "\n" +
                                   graph_result_pretty(*report));
}

// Both names must match, since operations are shared: "get" serves credential_get and
// credential_export_file, and "accessToken" serves three tools. The pointer refers to the constant
// table and stays valid.
const ContinuationRow* find_row(std::string_view tool, std::string_view op) {
    for (const ContinuationRow& row : kContinuations) {
        if (row.tool == tool && row.op == op)
            return &row;
    }
    return nullptr;
}

}  // namespace

// Looks at the tool name alone, which is enough because each tool has one row. It does not show
// that the operation fits; validation does that.
std::optional<ContinuationTool> continuation_tool_from_name(std::string_view tool) {
    for (const ContinuationRow& row : kContinuations) {
        if (row.tool == tool)
            return row.id;
    }
    return std::nullopt;
}

std::optional<std::span<const std::string_view>> continuation_allowed_options(std::string_view tool,
                                                                              std::string_view op) {
    const ContinuationRow* row = find_row(tool, op);
    if (row == nullptr)
        return std::nullopt;
    return row->options;
}

bool validate_frontend_continuation(const FrontendContinuation& continuation) {
    const auto allowed = continuation_allowed_options(continuation.tool, continuation.op);
    const Json& options = *continuation.options;
    // Must precede the loop: iterator keys exist only for objects. A null value has no elements,
    // so it passes as having no options.
    if (!allowed || !(options.is_object() || options.is_null()))
        return false;
    // One unlisted key or bad value fails the whole record. For credential_totp_code, whose list
    // is empty, any option at all is refused.
    for (auto it = options.begin(); it != options.end(); ++it) {
        const std::string_view name(it.key().data(), it.key().size());
        if (std::find(allowed->begin(), allowed->end(), name) == allowed->end() || !option_value_valid(name, it.value()))
            return false;
    }
    return true;
}

// Candidates outside the tool's list are dropped, but a bad value under an allowed key fails the
// record. For credential_graph_mail_test, top 5 with a host keeps only top, while top 21 gives
// nothing.
std::optional<FrontendContinuation> build_frontend_continuation(std::string_view tool, std::string_view op,
                                                                const Json& candidates) {
    const auto allowed = continuation_allowed_options(tool, op);
    if (!allowed)
        return std::nullopt;
    FrontendContinuation continuation{std::string(tool), std::string(op), JsonBox(Json::object())};
    for (std::string_view key : *allowed) {
        const Json* value = find_member(candidates, key);
        if (value != nullptr && !value->is_null())
            (*continuation.options)[text(key)] = *value;
    }
    if (!validate_frontend_continuation(continuation))
        return std::nullopt;
    return continuation;
}

// Checks the shape only. Whether the pair is known and the options are allowed is left to
// validation, which callers must run before using the record.
Result<FrontendContinuation> read_frontend_continuation(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, ct::base::json::RecordReader::open(nullptr, value, "struct FrontendContinuation",
                                                                              {"tool", "op", "options"}, 2));
    CT_TRY(reader.refuse_unknown());
    CT_ASSIGN_OR_RETURN(std::string tool, reader.str("tool"));
    CT_ASSIGN_OR_RETURN(std::string op, reader.str("op"));
    FrontendContinuation continuation{std::move(tool), std::move(op), JsonBox(Json::object())};
    // When options are absent, the empty object set above remains.
    if (reader.get("options") != nullptr) {
        CT_ASSIGN_OR_RETURN(Json options, reader.object("options"));
        continuation.options = JsonBox(std::move(options));
    }
    return continuation;
}

Json frontend_continuation_json(const FrontendContinuation& continuation) {
    Json value = Json::object();
    value["op"] = text(continuation.op);
    // Null is written as an empty object, so both spellings of "no options" give the same output.
    value["options"] = continuation.options->is_null() ? Json::object() : *continuation.options;
    value["tool"] = text(continuation.tool);
    return value;
}

// The mail settings are fetched when a check is called, not when this bundle is built.
MailChecks default_mail_checks() {
    MailChecks checks;
    checks.imap = [](std::chrono::steady_clock::duration limit, std::string host, std::string username,
                     SecretString access_token, std::optional<std::uint16_t> port) {
        return imap_check(limit, std::move(host), std::move(username), std::move(access_token), port,
                          mail_settings().imap);
    };
    checks.graph = [](SecretString access_token, std::optional<std::string> folder, std::optional<std::uint32_t> top) {
        return fetch_graph_mail(std::move(access_token), std::move(folder), top, mail_settings().graph);
    };
    return checks;
}

asio::awaitable<std::optional<ToolResult>> run_frontend_continuation(const Json& continuation_value,
                                                                     const Json& result,
                                                                     const std::shared_ptr<Session>& session,
                                                                     const MailChecks& mail) {
    auto continuation = read_frontend_continuation(continuation_value);
    // Validation comes before the switch because the finishers dereference option values on the
    // strength of it.
    if (!continuation || !validate_frontend_continuation(*continuation))
        co_return std::nullopt;
    const auto tool = continuation_tool_from_name(continuation->tool);
    if (!tool)
        co_return std::nullopt;
    // Refers into the record held by this coroutine's frame, which stays alive while the mailbox
    // finishers are awaited.
    const Json& options = *continuation->options;
    switch (*tool) {
        // Picks two members and leaves out the rest of the result.
        case ContinuationTool::get: {
            Json shown = Json::object();
            shown["fields"] = continuation_member(result, "fields");
            shown["value"] = continuation_member(result, "value");
            co_return json_text_result(pick_text("凭证：", "Credential:"), shown);
        }
        case ContinuationTool::http_request:
            // Shown with no check, so even a null result produces an answer.
            co_return json_text_result(pick_text("响应：", "Response:"), result);
        case ContinuationTool::test:
            co_return finish_test(result);
        case ContinuationTool::totp_code:
            if (!text_member(result, "code"))
                co_return std::nullopt;
            co_return json_text_result(pick_text("验证码：", "Code:"), result);
        case ContinuationTool::aws_credentials:
            // The three parts only work together, so a set lacking one gives nothing.
            if (!text_member(result, "access_key_id") || !text_member(result, "secret_access_key") ||
                !text_member(result, "session_token"))
                co_return std::nullopt;
            co_return json_text_result(pick_text("AWS 临时凭证：", "AWS temporary credentials:"), result);
        case ContinuationTool::access_token:
            co_return finish_access_token(options, result);
        case ContinuationTool::export_file:
            // Export and gateway are the cases that dereference the session, for its id; it must
            // not be null for them.
            co_return finish_export(options, result, *session);
        case ContinuationTool::gateway:
            co_return finish_gateway(result, *session);
        case ContinuationTool::imap_test: {
            auto finished = co_await finish_imap(options, result, mail);
            co_return finished;
        }
        case ContinuationTool::graph_mail_test: {
            auto finished = co_await finish_graph(options, result, mail);
            co_return finished;
        }
    }
    co_return std::nullopt;
}

}  // namespace ct::mcp
