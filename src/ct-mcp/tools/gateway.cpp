/*
 * Opens a local gateway for one credential and gives the agent the path of a shell script in place
 * of the token. The tool body settles the credential's type, asks the helper to open the gateway,
 * gathers the variables and writes them as export lines into a private run file. If the
 * credential's template is in the provider table, the variables its client library reads are
 * added. The reply holds only variable names, URLs and the path, and token copies are dropped as
 * soon as the next step has its own.
 */
#include "ct-mcp/tools/gateway.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/http_calls.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::text;

// Each host is the one the built-in catalogue lists for the template.
constexpr ProviderEnv kProviders[] = {
    {"openai", "api.openai.com", "/v1", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
    {"anthropic", "api.anthropic.com", "", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"},
    {"groq", "api.groq.com", "", "GROQ_BASE_URL", "GROQ_API_KEY"},
    {"mistral", "api.mistral.ai", "", "MISTRAL_BASE_URL", "MISTRAL_API_KEY"},
    {"deepseek", "api.deepseek.com", "", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
    {"together", "api.together.xyz", "/v1", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
    {"xai", "api.x.ai", "/v1", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
    {"openrouter", "openrouter.ai", "/api/v1", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
};

// The name goes into the script unquoted, so a character outside this set could turn into shell
// syntax. "_X1" passes; "1X", "A-B" and the empty name do not. The ranges are spelled out so the
// locale has no say.
bool valid_variable_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_')
            return false;
    }
    return true;
}

// a + b, or none when the sum does not fit.
std::optional<std::size_t> add(std::size_t a, std::size_t b) {
    // Compares before adding, because an unsigned sum would wrap round silently instead of
    // failing.
    if (b > std::numeric_limits<std::size_t>::max() - a)
        return std::nullopt;
    return a + b;
}

constexpr std::string_view kExport = "export ";

}  // namespace

Result<GatewayOpenResult> read_gateway_open_result(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader,
                        ct::base::json::RecordReader::open(nullptr, value, "struct GatewayOpenResult",
                                                           {"type", "name", "base", "token", "template", "base_urls"}));
    GatewayOpenResult opened;
    CT_ASSIGN_OR_RETURN(opened.type, reader.str("type"));
    CT_ASSIGN_OR_RETURN(opened.name, reader.str("name"));
    CT_ASSIGN_OR_RETURN(opened.base, reader.str("base"));
    // The token alone is read as a secret and lands in a SecretString; the other members are plain
    // text.
    CT_ASSIGN_OR_RETURN(opened.token, reader.secret_str("token"));
    CT_ASSIGN_OR_RETURN(opened.template_id, reader.opt_str("template"));
    // Anything but an object is refused here, so the lookup by host and the reply can rely on its
    // shape.
    CT_ASSIGN_OR_RETURN(*opened.base_urls, reader.object("base_urls"));
    return opened;
}

std::span<const ProviderEnv> provider_env_table() { return kProviders; }

// With template "openai" and the URL U listed for api.openai.com, the result is OPENAI_BASE_URL =
// U/v1 and OPENAI_API_KEY = the token. No template, or one outside the table, gives no entries.
std::vector<EnvEntry> provider_env_vars(const std::optional<std::string>& template_id, const Json& base_urls,
                                        const SecretString& token) {
    if (!template_id)
        return {};
    for (const ProviderEnv& row : kProviders) {
        if (row.template_id != *template_id)
            continue;
        // Without a gateway URL for the host, the key is left out too: set alone, it would have
        // the client library send the gateway's token to the provider's own address.
        const auto url = ct::base::json::text_member(base_urls, row.host);
        if (!url)
            return {};
        SecretString base_url(*url);
        base_url.append(row.suffix);
        std::vector<EnvEntry> entries;
        entries.push_back(EnvEntry{std::string(row.base_url_variable), std::move(base_url)});
        entries.push_back(EnvEntry{std::string(row.key_variable), token});
        return entries;
    }
    return {};
}

void sh_quote(std::string_view text, SecretString& out) {
    out.push_back('\'');
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote is
        // added and the word is opened again: it's becomes 'it'\''s'. Empty text becomes '', still
        // one word.
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
}

Result<SecretString> build_env_script(const std::vector<EnvEntry>& entries) {
    for (const EnvEntry& entry : entries)
        if (!valid_variable_name(entry.name))
            return Error::invalid("invalid environment variable name");
    // The exact size is worked out before anything is written, so the script is reserved once and
    // does not grow while it holds secrets.
    std::optional<std::size_t> size = 0;
    for (const EnvEntry& entry : entries) {
        const std::string_view value = entry.value.view();
        // An environment value ends at its first NUL, so the program would receive a shortened
        // value.
        if (value.find('\0') != std::string_view::npos)
            return Error::invalid("environment variable value contains NUL");
        std::size_t quotes = 0;
        for (char c : value)
            quotes += c == '\'' ? 1 : 0;
        // "export " NAME "='" VALUE "'" LF, each ' of the value taking 3 bytes more.
        const std::size_t fixed = kExport.size() + 2 + 2;
        // For the name A and the value it's: 11 fixed + 1 + 4 + 3 for the quote = 19 bytes, the
        // length of export A='it'\''s' with its line feed. Once a sum does not fit, size stays
        // empty and the remaining parts are skipped.
        for (std::size_t part : {fixed, entry.name.size(), value.size(), quotes, quotes, quotes})
            if (size)
                size = add(*size, part);
        if (!size)
            return Error::invalid("environment script is too large");
    }
    SecretString script;
    script.reserve(*size);
    for (const EnvEntry& entry : entries) {
        script.append(kExport);
        script.append(entry.name);
        script.push_back('=');
        sh_quote(entry.value.view(), script);
        script.push_back('\n');
    }
    return script;
}

Result<std::string> write_gateway_env_script(const std::string& session_id, const std::string& type,
                                             const std::string& name, const std::vector<EnvEntry>& entries) {
    // The script is built in full before a file is touched, so a bad name or value leaves nothing
    // on disk.
    auto script = build_env_script(entries);
    if (!script)
        return std::move(script).error();
    auto path = write_private_run_file(session_id + "-" + type + "-" + name, "sh", script->view());
    // The script wipes its storage when it goes; clearing now keeps the window short.
    script->wipe();
    return path;
}

boost::asio::awaitable<ToolOutcome> credential_gateway(const ToolCall& call, GatewayArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    // kHttpKinds narrows the search only when the agent gave no type.
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kHttpKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    Json params = credential_params(*type);
    const std::string op = "gatewayOpen";
    auto opened = co_await call_helper_decoded(tool, op, params, read_gateway_open_result);
    if (!opened)
        co_return finish_tool_result(opened.error().message);
    std::vector<EnvEntry> entries;
    entries.push_back(EnvEntry{"CORSANTH_GATEWAY_URL", SecretString(opened->base)});
    // Copies the token, as does provider_env_vars below; the wipe after them must stay last, or
    // the script would export an emptied token.
    entries.push_back(EnvEntry{"CORSANTH_GATEWAY_TOKEN", opened->token});
    for (EnvEntry& entry : provider_env_vars(opened->template_id, *opened->base_urls, opened->token))
        entries.push_back(std::move(entry));
    opened->token.wipe();
    Json variables = Json::array();
    // Only the names are taken for the reply, and they must be taken before the entries are
    // cleared.
    for (const EnvEntry& entry : entries)
        variables.push_back(text(entry.name));
    auto path = write_gateway_env_script(call.handler->session->id, opened->type, opened->name, entries);
    // Cleared before the path is checked, so the secrets are dropped when writing failed as well.
    entries.clear();
    if (!path)
        co_return finish_tool_result(path.error().message);
    SecretString quoted_path;
    // The path contains the credential's type and name, so it is quoted to remain one word when
    // the agent pastes the usage line into a shell.
    sh_quote(*path, quoted_path);
    Json shown = Json::object();
    shown["base_urls"] = *opened->base_urls;
    shown["env_file"] = text(*path);
    shown["how_to_call"] = text(ct::i18n::pick_text(
        "请求 <base_urls 中的地址>/<API 路径>，并把 $CORSANTH_GATEWAY_TOKEN 作为 API key 发送（Authorization: Bearer、x-api-key 或 x-goog-api-key）。不要读取、打印或在命令行参数中写出该文件的内容。",
        "Call <a base_urls entry>/<API path> and send $CORSANTH_GATEWAY_TOKEN as the API key (Authorization: Bearer, "
        "x-api-key or x-goog-api-key). Never read, print or put the file's values in command-line arguments."));
    // The leading dot runs the script in the current shell; run as a program of its own, its
    // exports would end with it and never reach the command.
    shown["usage"] = text(". " + std::string(quoted_path.view()) + "; <command>");
    shown["variables"] = std::move(variables);
    co_return json_text_result(ct::i18n::pick_text("网关已开通：", "Gateway opened:"), shown);
}

}  // namespace ct::mcp
