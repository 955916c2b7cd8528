// Text as AI sessions hand it to the hook: source code, tool-call JSON, logs, Chinese prose and
// base64 blobs, mixed the way a long session mixes them. Ordinary code and JSON are full of the
// detector's cheap literals ("token", "api", "secret_", "re_", "sk-" inside longer words), so
// this text, unlike a snippet without them, runs the rules themselves. Every text here is made
// from a fixed seed: two runs scan the same bytes.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace ct::bench {

inline constexpr std::string_view kCppSource =
    "// Refreshes the access token before the API client sends a request; the secret_store keeps\n"
    "// it between runs.\n"
    "std::optional<Token> ApiClient::refresh_token(const RequestContext& ctx) {\n"
    "    auto cached = secret_store_.lookup(ctx.account_id(), \"api-token\");\n"
    "    if (cached && !cached->expired(clock_.now()))\n"
    "        return cached;\n"
    "    const auto response = http_.post(endpoint_ + \"/oauth/token\", form_body(ctx));\n"
    "    if (response.status != 200) {\n"
    "        log_.warn(\"token refresh failed: status={} retry_after={}\", response.status, retry_after_);\n"
    "        return std::nullopt;\n"
    "    }\n"
    "    return parse_token(response.body, ctx.desk_id(), future_deadline(task_queue_));\n"
    "}\n\n";

inline constexpr std::string_view kPythonSource =
    "def load_settings(path: str) -> dict:\n"
    "    \"\"\"Read the settings file; the api_key and token come from the environment.\"\"\"\n"
    "    with open(path, encoding=\"utf-8\") as handle:\n"
    "        data = json.load(handle)\n"
    "    data[\"api_key\"] = os.environ.get(\"SERVICE_API_KEY\", \"\")\n"
    "    data[\"secret_name\"] = data.get(\"secret_name\", \"default\")\n"
    "    for store_name, value in data.get(\"stores\", {}).items():\n"
    "        if value.get(\"are_enabled\") and not value.get(\"disk-cache\"):\n"
    "            logger.info(\"store %s uses the token cache\", store_name)\n"
    "    return data\n\n";

inline constexpr std::string_view kToolCallLines =
    R"({"session_id":"3f1c9a7e-52bd-4e08-9c1a-77d2b6e4f0a1","hook_event_name":"PreToolUse","tool_name":"Bash",)"
    R"("tool_input":{"command":"npm run build -- --mode production && ls -la dist/","description":"Build the )"
    R"(bundle"},"cwd":"/home/dev/projects/web-app","transcript_path":"/home/dev/.claude/projects/web-app/3f1c.jsonl"})"
    "\n"
    R"({"session_id":"3f1c9a7e-52bd-4e08-9c1a-77d2b6e4f0a1","hook_event_name":"PreToolUse","tool_name":"Edit",)"
    R"("tool_input":{"file_path":"/home/dev/projects/web-app/src/api/client.ts","old_string":"const retries = 3;",)"
    R"("new_string":"const retries = 5; // the token endpoint is slow at peak hours"},"permission_mode":"default"})"
    "\n";

inline constexpr std::string_view kLogLines =
    "2026-12-18T09:41:07.312Z INFO  api.gateway request_id=8c2f41 method=GET path=/v1/tasks/417 status=200 "
    "duration_ms=12 user_agent=\"Mozilla/5.0 (X11; Linux x86_64)\"\n"
    "2026-12-18T09:41:07.355Z WARN  auth.token cache miss for account=acct_5521 refreshing (store_backend=redis)\n"
    "2026-12-18T09:41:07.398Z DEBUG worker.queue task-runner picked job=build-7741 queue=default attempts=1\n"
    "2026-12-18T09:41:08.002Z ERROR db.pool connection reset by peer host=10.0.4.17 port=5432 retry_in=250ms\n";

inline constexpr std::string_view kChineseText =
    "请帮我检查一下这个接口的错误处理：当令牌过期时，客户端应该先刷新再重试，而不是直接把错误返回给用户。"
    "另外，配置文件里的密钥名称要和部署脚本保持一致，日志里不要打印任何敏感信息。\n"
    "这个函数在高并发下偶尔会超时，我怀疑是连接池太小了，能不能把池的大小改成可配置的，并补充相应的单元测试？\n";

// Base64 lines of 76 characters, as in a mail part or a data blob.
inline std::string base64_lines(std::size_t lines, std::mt19937& random) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (std::size_t line = 0; line < lines; ++line) {
        for (int k = 0; k < 76; ++k)
            out.push_back(kAlphabet[pick(random)]);
        out.push_back('\n');
    }
    return out;
}

// Shortens `text` to at most `bytes`, then drops the non-ASCII bytes at its end, so that a cut
// never leaves part of a scalar: an invalid byte that real text lacks.
inline void cut_to(std::string& text, std::size_t bytes) {
    if (text.size() > bytes)
        text.resize(bytes);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0)
        text.pop_back();
}

// The six kinds of text in turns, each turn a few of its blocks, until `bytes` are reached.
inline std::string realistic_corpus(std::size_t bytes) {
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> repeats(1, 4);
    std::string out;
    out.reserve(bytes + 4096);
    while (out.size() < bytes) {
        for (const std::string_view block : {kCppSource, kPythonSource, kToolCallLines, kLogLines, kChineseText}) {
            for (int k = repeats(random); k > 0; --k)
                out.append(block);
        }
        out.append(base64_lines(static_cast<std::size_t>(repeats(random)) * 4, random));
    }
    cut_to(out, bytes);
    return out;
}

// A key body of `n` random letters and digits.
inline std::string random_key_body(std::size_t n, std::mt19937& random,
                                   std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t k = 0; k < n; ++k)
        out.push_back(alphabet[pick(random)]);
    return out;
}

// Lines of a configuration dump full of real-looking GitHub tokens, each a different one: every
// line is a finding.
inline std::string github_token_text(std::size_t bytes) {
    std::mt19937 random(20261219);
    std::string out;
    while (out.size() < bytes) {
        out.append("export GITHUB_TOKEN=ghp_").append(random_key_body(36, random)).append("\n");
        out.append("    \"auth\": \"gho_").append(random_key_body(36, random)).append("\",\n");
    }
    return out;
}

// "AKIA" and 16 upper-case letters and digits followed by a word character: each is a candidate
// of the AWS rule that its trailing boundary turns down.
inline std::string aws_then_word_text(std::size_t bytes) {
    std::mt19937 random(20261220);
    std::string out;
    while (out.size() < bytes)
        out.append("id AKIA").append(random_key_body(16, random, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")).append("x ");
    return out;
}

// Code and logs full of words that end in "sk" before a hyphen (task-runner, disk-cache): each
// holds the start of the OpenAI-style rule after a word character, which its boundary turns down.
inline std::string sk_after_word_text(std::size_t bytes) {
    static constexpr std::string_view kLines =
        "task-runner picked job=build-7741 from the disk-cache; risk-score=low desk-id=4 mask-layer=off\n"
        "const auto ask-again = task-queue.pop(); // the kiosk-mode flag and the whisk-speed are kept\n"
        "npm run task-build && rm -rf disk-image/ && echo \"dusk-theme: on, brisk-retry: 3\"\n";
    std::string out;
    while (out.size() < bytes)
        out.append(kLines);
    return out;
}

// Configuration lines with Pinecone keys, each a different one, beside ids and words that hold
// the key's prefix but are too short or glued to a word: every other line is a finding.
inline std::string pinecone_key_text(std::size_t bytes) {
    std::mt19937 random(20261229);
    static constexpr std::string_view kBody = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    std::string out;
    while (out.size() < bytes) {
        out.append("PINECONE_API_KEY=pcsk_").append(random_key_body(60, random, kBody)).append("\n");
        out.append("    index: \"pcsk_").append(random_key_body(12, random, kBody)).append("\", mirror: apcsk_");
        out.append(random_key_body(44, random, kBody)).append("\n");
    }
    return out;
}

// Classic and fine-grained GitHub tokens, each a different one, in shell and JSON lines.
inline std::string github_classic_and_fine_grained_text(std::size_t bytes) {
    std::mt19937 random(20261230);
    std::string out;
    while (out.size() < bytes) {
        out.append("export GH_TOKEN=ghp_").append(random_key_body(36, random)).append("\n");
        out.append("    \"token\": \"github_pat_").append(random_key_body(22, random)).append("_");
        out.append(random_key_body(59, random)).append("\",\n");
    }
    return out;
}

// Chat prompts and configuration that assign passwords: values that pass the placeholder filter,
// placeholders that do not, and mentions of the word with no assignment.
inline std::string password_text(std::size_t bytes) {
    std::mt19937 random(20261231);
    std::string out;
    while (out.size() < bytes) {
        out.append("the database password is ").append(random_key_body(16, random)).append(", please store it\n");
        out.append("DB_PASSWORD=\"").append(random_key_body(20, random)).append("\"  # the password of the admin\n");
        out.append("password: your-password-here, Password = example1234567, passwords rotate monthly\n");
    }
    return out;
}

// Chinese, Japanese and Korean prose dense with the generic keywords and with keys written right
// after a CJK letter, which makes them part of a word, or after full-width punctuation, which
// does not.
inline std::string cjk_dense_text(std::size_t bytes) {
    std::mt19937 random(20270101);
    std::string out;
    while (out.size() < bytes) {
        out.append("我的令牌是ghp_").append(random_key_body(36, random)).append("，请不要把密码写进日志。");
        out.append("密钥：sk-").append(random_key_body(40, random)).append("；口令为").append(random_key_body(14, random));
        out.append("\nパスワードとトークンは金庫に保存してください。비밀번호와 토큰은 금고에 보관하세요。");
        out.append("令牌和密码都放在密钥库里，口令不要重复使用。\n");
    }
    cut_to(out, bytes);
    return out;
}

}  // namespace ct::bench
