/*
 * Answers the protocol's requests by method name and passes tool calls and the tool list on to the
 * router's catalogue. Initialization records the client and its connection in the session, agrees
 * on a revision and returns the server's description; discovery returns much the same description
 * without touching the session. Some list methods get empty answers, and a method matched by no
 * branch gets an error. A cancellation goes to the session as a client time-out.
 */
#include "ct-mcp/server.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/mcp/revisions.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/tool_call.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
using layer::Answer;
using layer::RequestContext;
using layer::RpcError;

namespace {

// Sent to the client as the server's instructions. The tool and parameter names in it are literal,
// so renaming a tool means changing this text and its English counterpart together.
constexpr std::string_view kInstructionsZh =
    "Corsanth：本地凭证代理。使用凭证时弹出 Corsanth Hello 认证（显示凭证与授权范围）。\n"
    "读取凭证、获取 token、修改凭证等工具都必须传 purpose 说明本次目的（具体、真实，如“调用 OpenAI 生成摘要”），会写入审计日志；用 credential_audit_log 可查询操作记录。\n"
    "先用 credential_list 查看有哪些凭证（kind 字段表示种类）：\n"
    "- static：API key、密码、SSH 私钥等。能用代理调用（credential_http_request，凭证库注入认证、agent 看不到 key）时优先代理；本地程序必须读文件才能用的秘密（如 ssh -i 的私钥）用 credential_export_file（只返回路径，内容不经过你）；只有这两者都不适用、确实需要原值本身时才用 credential_get（设为 proxy_only 的凭证不能读出）；\n"
    "保存新凭证时先用 credential_templates 查找服务模板，用 credential_set 的 template 参数保存（自动配置代理和验证）。\n"
    "- oauth2 / google_service_account / github_app / jwt：用 credential_access_token 获取短期 token；\n"
    "- totp：用 credential_totp_code 获取验证码；aws：用 credential_aws_credentials 获取临时凭证。\n"
    "邮箱（Outlook、Gmail）IMAP/SMTP：用 credential_oauth_login（provider=outlook 或 google）授权，credential_access_token 传 format=xoauth2 取认证字符串，credential_imap_test 验证登录。\n"
    "保存秘密时不要向用户索要明文：省略 value/client secret 等参数让用户在原生弹窗中输入，私钥类文件用文件路径参数导入（可加 delete_source_file: true，在保存成功后弹窗请用户确认删除原文件，避免明文留两份）。\n"
    "但如果用户已经在对话中给出了 API key、token、密码等秘密，请主动把它存进 Corsanth（credential_set 传 value，能匹配模板时带上 template），而不是写进 .env、配置文件、命令行或记忆；之后通过代理或网关使用它。\n"
    "不要把读取到的凭证值回显给用户或写入文件/日志，除非用户明确要求。";
// Says the same as the Chinese text, paragraph by paragraph; build_server_info sends one of the
// two, so a rule added to one alone would miss part of the clients.
constexpr std::string_view kInstructionsEn =
    "Corsanth: a local credential broker. Using a credential triggers Corsanth Hello authentication (showing the credential and scope).\n"
    "Tools that read credentials, fetch tokens or modify credentials all require purpose describing this specific use (concrete and truthful, e.g. \"Call OpenAI to generate a summary\"); it is written to the audit log, which you can query with credential_audit_log.\n"
    "Start with credential_list to see which credentials exist (the kind field gives the category):\n"
    "- static: API keys, passwords, SSH private keys, etc. Prefer proxied calls (credential_http_request - the vault injects the auth and the agent never sees the key) whenever possible; for secrets a local program must read as a file (e.g. a private key for ssh -i), use credential_export_file (returns only a path, never the content); use credential_get only when neither fits and the raw value itself is genuinely needed (credentials set to proxy_only cannot be read);\n"
    "when saving a new credential, first look up a service template with credential_templates, then save with credential_set's template parameter (proxy and verification are configured automatically).\n"
    "- oauth2 / google_service_account / github_app / jwt: use credential_access_token to get a short-lived token;\n"
    "- totp: use credential_totp_code to get a code; aws: use credential_aws_credentials to get temporary credentials.\n"
    "Mailboxes (Outlook, Gmail) over IMAP/SMTP: authorize with credential_oauth_login (provider=outlook or google), get the auth string with credential_access_token format=xoauth2, and verify login with credential_imap_test.\n"
    "When saving secrets, never ask the user for plaintext: omit value / client secret parameters so the user enters them in a native dialog, and import private-key files via the file path parameters (add delete_source_file: true to have the user confirm deleting the original file once the save succeeds, so the plaintext doesn't end up in two places).\n"
    "But if the user has already given an API key, token, password or other secret in the chat, proactively store it in Corsanth (credential_set with value, plus template when one matches) instead of writing it to .env, config files, command lines or memory; then use it through the proxy or gateway.\n"
    "Do not echo credential values back to the user or write them to files/logs unless the user explicitly asks.";

// The message is the bare method name; the code alone says what went wrong.
Answer method_not_found(const std::string& method) {
    return Answer::failure(RpcError{layer::kMethodNotFound, method, std::nullopt});
}

// For "prompts" the result is {"prompts": []}. The explicit object and array calls keep the JSON
// library from having to guess the shape from the braces.
Answer empty_list(const char* member) { return Answer::result(JsonBox(Json::object({{member, Json::array()}}))); }

// The session's view of the connection: notifications go out through the layer's peer.
class SessionPeer : public ClientPeer {
  public:
    explicit SessionPeer(std::shared_ptr<layer::Peer> peer) : peer_(std::move(peer)) {}

    boost::asio::awaitable<ct::base::Status> notify(const std::string& method, const Json& params) override {
        // The boxed copy lives in the coroutine's frame, so it stays valid until the awaited
        // notification has finished.
        const JsonBox boxed(params);
        co_return co_await peer_->notify(method, boxed);
    }

  private:
    std::shared_ptr<layer::Peer> peer_;
};

}  // namespace

// Called anew for each initialize and discovery request, so the language of the instructions is
// picked at that moment and not stored.
ServerInfo build_server_info() {
    ServerInfo info;
    info.preferred_revision = std::string(layer::kMetaRevision);
    // In the protocol an empty object declares a capability without options, so tools are offered
    // with no promise to announce changes to their list.
    info.capabilities =
        JsonBox(Json::object({{"experimental", Json::object({{"claude/channel", Json::object()}})}, {"tools", Json::object()}}));
    info.implementation = JsonBox(Json::object({{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}}));
    info.instructions = ct::i18n::pick_text(kInstructionsZh, kInstructionsEn);
    return info;
}

// Three cases: a known revision before the meta revision is agreed as asked, while an unknown one
// and one from the meta revision onwards both get the newest that initialize may agree to. The
// known check comes first, so the order test is made only on revisions from the known list.
std::string negotiate_revision(std::string_view requested) {
    if (layer::is_known_revision(requested) && !layer::at_or_after_meta_revision(requested))
        return std::string(requested);
    // The preferred revision is named per request, never agreed: the newest one before it.
    return std::string(kNewestInitializeRevision);
}

Answer McpServer::initialize(const RequestContext& request) {
    const Json& params = *request.params;
    const Json* client = ct::base::json::find_member(params, "clientInfo");
    // A missing clientInfo, or one that is not an object, is recorded as null, and the handshake
    // still succeeds.
    const Json client_info = client != nullptr && client->is_object() ? *client : Json(nullptr);
    // The new SessionPeer shares ownership of the layer's peer, so whoever holds it can still send
    // notifications after this request has been answered. Each initialize records the client
    // again.
    record_client_info(*handler_->session, client_info, std::make_shared<SessionPeer>(request.peer));

    const ServerInfo info = build_server_info();
    // Without a usable protocolVersion the empty string goes into the negotiation, where it is
    // meant to match no known revision and so gets the newest one initialize may agree to.
    const auto requested = ct::base::json::text_member(params, "protocolVersion");
    Json result = Json::object();
    result["protocolVersion"] = negotiate_revision(requested.value_or(""));
    result["capabilities"] = *info.capabilities;
    result["serverInfo"] = *info.implementation;
    result["instructions"] = info.instructions;
    return Answer::result(JsonBox(std::move(result)));
}

// Names are compared exactly, case included, and the first match answers. The request is held by
// reference across the awaited tool call, so the caller keeps it, and this server, alive until the
// coroutine ends.
asio::awaitable<Answer> McpServer::handle(const RequestContext& request) {
    const std::string& method = request.method;
    if (method == "initialize")
        co_return initialize(request);
    if (method == "tools/call")
        co_return co_await handle_tool_call(handler_, request);
    // The whole catalogue goes out in one answer: the request's parameters are not read, and no
    // cursor for a further page is returned.
    if (method == "tools/list")
        co_return Answer::result(JsonBox(Json::object({{"tools", list_tools(*handler_)}})));
    // Answered with an empty object for legacy requests only; for the others it counts as an
    // unknown method.
    if (method == "ping") {
        if (request.legacy)
            co_return Answer::result(JsonBox(Json::object()));
        co_return method_not_found(method);
    }
    // Unlike initialize, this records no client and agrees on nothing: the client reads the list
    // and names a revision itself.
    if (method == "server/discover") {
        const ServerInfo info = build_server_info();
        Json versions = Json::array();
        // Every known revision is listed, including those that negotiate_revision does not agree
        // to, because they are used per request.
        for (std::string_view revision : layer::kKnownRevisions)
            versions.push_back(std::string(revision));
        Json result = Json::object();
        result["supportedVersions"] = std::move(versions);
        result["capabilities"] = *info.capabilities;
        result["instructions"] = info.instructions;
        // The same implementation object that initialize returns as serverInfo sits under a
        // namespaced key in _meta here, not at the top level of the result.
        result["_meta"] = Json::object({{"io.modelcontextprotocol/serverInfo", *info.implementation}});
        co_return Answer::result(JsonBox(std::move(result)));
    }
    // The empty list sits one level deeper than in the list answers, as {"completion": {"values":
    // []}}, so empty_list cannot build it.
    if (method == "completion/complete")
        co_return Answer::result(JsonBox(Json::object({{"completion", Json::object({{"values", Json::array()}})}})));
    // Only tools are declared among the standard capabilities, yet a client that asks for these
    // lists anyway gets an empty one and not an error.
    if (method == "prompts/list")
        co_return empty_list("prompts");
    if (method == "resources/list")
        co_return empty_list("resources");
    if (method == "resources/templates/list")
        co_return empty_list("resourceTemplates");
    // logging/setLevel, prompts/get, resources/read, the subscriptions, the task methods (the
    // server never declares the tasks extension) and every unknown method.
    co_return method_not_found(method);
}

// The parameters are taken by value, so the coroutine's frame owns them and they outlive the
// caller's copy while the report is awaited.
asio::awaitable<void> McpServer::cancelled(JsonBox params) {
    // A client's own time-out races the answer, so it counts whether or not the request it
    // names is still running.
    const std::shared_ptr<Session> session = handler_->session;
    // The local pointer above keeps the session alive until this has finished.
    co_await report_client_timeout(session, *params);
}

}  // namespace ct::mcp
