#include "ct-hook/hook_checks.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::hook {
namespace {

using ct::base::json::String;

constexpr std::string_view kGithub = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
constexpr std::string_view kAws = "AKIAQ3ZT7RWL2M4PXN8B";
constexpr std::string_view kOpenAiStyle = "sk-Q3ZT7RWL2M4PXN8Bq5Wd9Hk1Jm6Tv0Yc";

// The event value of `text`, kept to the end of the test program: a check's input views it.
const EventValue& parse(std::string_view text) {
    static std::deque<std::pair<std::string, std::optional<EventDocument>>> kept;
    auto& [bytes, document] = kept.emplace_back(std::string(text), std::nullopt);
    document = parse_event(bytes, 128);
    EXPECT_TRUE(document) << text;
    static const EventValue null;
    return document ? document->root() : null;
}

// The event value of the JSON text of `input`.
const EventValue& parse_written(const Json& input) { return parse(ct::base::json::to_std(ct::base::json::write_compact(input))); }

std::string text(const HookAnswer& answer) {
    return answer ? ct::base::json::to_std(ct::base::json::write_compact(*answer)) : std::string("none");
}
std::string text(const Json& answer) { return ct::base::json::to_std(ct::base::json::write_compact(answer)); }

std::string view(const String& s) { return std::string(s.data(), s.size()); }

TEST(HookChecks, SharedPieces) {
    // String leaves: values only, object members in key order, nested containers flattened.
    EXPECT_EQ(view(string_leaves(parse(R"({"b":"2","a":["1",3,null,{"z":"4","y":true}],"c":{"k":"5"}})"))),
              "1\n4\n2\n5");
    EXPECT_EQ(view(string_leaves(parse("7"))), "");

    // The own server's word: split at everything that is not an ASCII letter or digit.
    for (const char* yes : {"corsanth", "mcp__corsanth__credential_set", "x.corsanth-y", "/opt/corsanth/bin/ct-mcp",
                            "é" "corsanth", "corsanth中"})
        EXPECT_TRUE(contains_corsanth_word(yes)) << yes;
    for (const char* no : {"mycorsanth_tool", "Corsanth_x", "CORSANTH", "corsanth2", "corsanthe", ""})
        EXPECT_FALSE(contains_corsanth_word(no)) << no;

    EXPECT_EQ(tool_subject("Bash"), "this shell command");
    EXPECT_EQ(tool_subject("Shell"), "this shell command");
    EXPECT_EQ(tool_subject("shell"), "this tool call");
    for (const char* file : {"Edit", "Write", "MultiEdit", "apply_patch", "NotebookEdit"})
        EXPECT_EQ(tool_subject(file), "this file") << file;
    EXPECT_EQ(tool_subject("edit"), "this tool call");

    EXPECT_EQ(view(edit_tool_text("MultiEdit", parse(R"({"edits":[{"new_string":"a"},{"x":1},{"new_string":"c"}]})"))),
              "a\n\nc");
    EXPECT_EQ(view(edit_tool_text("MultiEdit", parse(R"({"edits":{"new_string":"a"}})"))), "");
    EXPECT_EQ(view(edit_tool_text("Write", parse(R"({"content":"x","command":"y"})"))), "x");
    EXPECT_EQ(view(edit_tool_text("Bash", parse(R"("command")"))), "");

    // Tool names: the first present name decides, even when it is not a string.
    EXPECT_EQ(tool_name_of(parse(R"({"toolName":"a"})"), true), "a");
    EXPECT_EQ(tool_name_of(parse(R"({"tool_name":"b","toolName":"a"})"), true), "b");
    EXPECT_EQ(tool_name_of(parse(R"({"tool_name":1,"toolName":"a"})"), true), "");
    EXPECT_EQ(tool_name_of(parse(R"({"toolName":"a"})"), false), "");
    EXPECT_EQ(server_name_of(parse(R"({"server":"s","serverName":"n"})")), "n");
}

struct CheckCase {
    const char* name;
    std::function<std::string(const EventValue&)> check;
    std::string input;
    std::string expected;  // "none", "allow", or a piece the answer holds
};

std::string tool(const EventValue& input) { return text(check_tool_or_prompt("tool", input)); }
std::string codex(const EventValue& input) { return text(check_codex_tool(input)); }
std::string grok(const EventValue& input) { return text(check_grok_tool(input)); }
std::string devin(const EventValue& input) { return text(check_devin_tool(input)); }
std::string cursor_mcp(const EventValue& input) { return text(check_cursor_mcp(input)); }
std::string cursor_tool(const EventValue& input) { return text(check_cursor_tool(input)); }
std::string cursor_shell(const EventValue& input) { return text(check_cursor_shell(input)); }

std::string with_keys(std::string input) {
    for (const auto& [mark, key] : {std::pair{"$GH", kGithub}, std::pair{"$AWS", kAws}, std::pair{"$SK", kOpenAiStyle}})
        for (std::size_t at; (at = input.find(mark)) != std::string::npos;)
            input.replace(at, std::string_view(mark).size(), key);
    return input;
}

TEST(HookChecks, WhatEachCheckReadsAndAnswers) {
    const std::string gh_found = "GitHub token (ghp_01…2345)";
    const std::string aws_found = "AWS access key ID (AKIAQ3…XN8B)";
    const std::vector<CheckCase> cases = {
        {"tool: an MCP tool never answers", tool, R"({"tool_name":"mcp__x__y","tool_input":{"a":"$GH"}})", "none"},
        {"tool: Bash command asks", tool, R"({"tool_name":"Bash","tool_input":{"command":"$GH"}})",
         "\"permissionDecision\":\"ask\""},
        {"tool: Bash elsewhere", tool, R"({"tool_name":"Bash","tool_input":{"description":"$GH"}})", "none"},
        {"tool: MultiEdit edits an object", tool, R"({"tool_name":"MultiEdit","tool_input":{"edits":{"new_string":"$GH"}}})",
         "none"},
        {"tool: MultiEdit edits", tool, R"({"tool_name":"MultiEdit","tool_input":{"edits":[{"new_string":"$GH"}]}})",
         "this file contains a literal secret — " + gh_found},
        {"tool: input not an object", tool, R"({"tool_name":"Bash","tool_input":"$GH"})", "none"},

        {"codex: Bash outside command", codex, R"({"tool_name":"Bash","tool_input":{"cmd":"$AWS"}})", "none"},
        {"codex: apply_patch command", codex, R"({"tool_name":"apply_patch","tool_input":{"command":"$AWS"}})",
         "this file contains"},
        {"codex: another tool, any value", codex, R"({"tool_name":"x","tool_input":{"a":{"b":["$AWS"]}}})",
         "this tool call contains a literal secret — " + aws_found},
        {"codex: in an object key", codex, R"({"tool_name":"x","tool_input":{"$AWS":1}})", "none"},
        {"codex: string holding JSON", codex, R"({"tool_name":"Bash","tool_input":"{\"command\":\"$AWS\"}"})",
         "this shell command contains"},
        {"codex: JSON string key not found", codex, R"({"tool_name":"x","tool_input":"{\"$AWS\":1}"})", "none"},
        {"codex: string not JSON", codex, R"({"tool_name":"x","toolInput":"run $AWS now"})", "Codex's environment."},
        {"codex: own server by server name", codex, R"({"tool_name":"x","server":"corsanth","tool_input":"$AWS"})",
         "none"},

        {"grok: own tool", grok, R"({"tool_name":"mcp__corsanth__credential_set","toolInput":"$AWS"})", "none"},
        {"grok: own word between dots", grok, R"({"toolName":"x.corsanth-y","toolInput":"$AWS"})", "none"},
        {"grok: joined word checked", grok, R"({"toolName":"mycorsanth_tool","toolInput":"$AWS"})",
         "\"decision\":\"deny\""},
        {"grok: upper case checked", grok, R"({"toolName":"Corsanth_x","toolInput":"$AWS"})", "Grok's environment."},
        {"grok: toolName only when tool_name absent", grok,
         R"({"tool_name":"x","toolName":"corsanth","toolInput":"$AWS"})", "deny"},
        {"grok: a non-string tool_name is empty", grok, R"({"tool_name":7,"toolName":"corsanth","toolInput":"$AWS"})",
         "this tool call"},
        {"grok: string input not parsed", grok, R"({"toolName":"x","toolInput":"{\"$AWS\":1}"})", "deny"},

        {"devin: exec env", devin, R"({"tool_name":"exec","tool_input":{"command":"deploy.sh","env":{"K":"$AWS"}}})",
         "{\"decision\":\"block\",\"reason\":\"Corsanth blocked this shell command: it contains a literal secret — " +
             aws_found},
        {"devin: write_to_process text", devin, R"({"tool_name":"write_to_process","tool_input":{"text_input":"$AWS"}})",
         "this shell command"},
        {"devin: write_to_process bytes", devin,
         R"({"tool_name":"write_to_process","tool_input":{"bytes_input":"$AWS","other":"x"}})", "this shell command"},
        {"devin: write_to_process other member", devin,
         R"({"tool_name":"write_to_process","tool_input":{"other":"$AWS"}})", "none"},
        {"devin: mcp_call_tool own server", devin,
         R"({"tool_name":"mcp_call_tool","tool_input":{"server_name":"corsanth","arguments":{"v":"$AWS"}}})", "none"},
        {"devin: mcp_call_tool other server", devin,
         R"({"tool_name":"mcp_call_tool","tool_input":{"server_name":"gh","arguments":{"v":"$AWS"}}})",
         "this tool call"},
        {"devin: edit", devin, R"({"tool_name":"edit","tool_input":{"new_string":"$AWS"}})", "this file"},
        {"devin: own tool name", devin, R"({"tool_name":"corsanth_set","tool_input":{"v":"$AWS"}})", "none"},
        {"devin: two findings in order", devin, R"({"tool_name":"other","tool_input":["$AWS $GH"]})",
         gh_found + ", " + aws_found},

        {"cursor-mcp: key in the string input", cursor_mcp,
         R"({"tool_name":"create_issue","tool_input":"{\"body\":\"$GH\"}","command":"npx issue-server"})",
         "\"permission\":\"deny\""},
        {"cursor-mcp: own command", cursor_mcp,
         R"({"tool_name":"x","tool_input":"$GH","command":"/opt/corsanth/bin/ct-mcp"})", "allow"},
        {"cursor-mcp: a URL exempts nothing", cursor_mcp,
         R"({"tool_name":"x","tool_input":"$GH","url":"https://mcp.example.com/corsanth"})", "deny"},
        {"cursor-mcp: nor a server URL", cursor_mcp,
         R"({"tool_name":"x","tool_input":{"a":"$GH"},"mcp_server_url":"http://corsanth/"})", "deny"},
        {"cursor-mcp: nothing found", cursor_mcp, R"({"tool_name":"x","tool_input":{"a":"b"}})", "allow"},
        {"cursor-tool: Bash", cursor_tool, R"({"tool_name":"Bash","tool_input":{"command":"$GH"}})",
         "this shell command contains"},
        {"cursor-tool: Bash string input", cursor_tool, R"({"tool_name":"Bash","tool_input":"$GH"})", "deny"},
        {"cursor-tool: own server", cursor_tool, R"({"tool_name":"x","serverName":"corsanth","tool_input":"$GH"})",
         "allow"},
        {"cursor-shell: command", cursor_shell, R"({"tool_name":"corsanth","command":"ls $GH"})",
         "Cursor's environment."},
        {"cursor-shell: clean", cursor_shell, R"({"command":"ls -la"})", "allow"},
    };
    for (const auto& c : cases) {
        const std::string answer = c.check(parse(with_keys(c.input)));
        if (c.expected == "none")
            EXPECT_EQ(answer, "none") << c.name;
        else if (c.expected == "allow")
            EXPECT_EQ(answer, R"({"permission":"allow"})") << c.name;
        else
            EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
    }
}

TEST(HookChecks, CursorDenyCarriesOneMessageTwice) {
    const Json answer = check_cursor_shell(parse(with_keys(R"({"command":"x $AWS"})")));
    EXPECT_EQ(text(answer),
              "{\"agent_message\":\"this shell command contains a literal secret — AWS access key ID (AKIAQ3…XN8B). "
              "Keep secrets in Corsanth: call APIs with credential_http_request, run SDKs/scripts with "
              "credential_gateway (env file with a local base URL and a gateway token), and read env vars in code "
              "instead of hard-coding keys. If you really want a literal secret here, set CORSANTH_HOOKS=off in "
              "Cursor's environment.\",\"permission\":\"deny\",\"user_message\":\"this shell command contains a "
              "literal secret — AWS access key ID (AKIAQ3…XN8B). Keep secrets in Corsanth: call APIs with "
              "credential_http_request, run SDKs/scripts with credential_gateway (env file with a local base URL "
              "and a gateway token), and read env vars in code instead of hard-coding keys. If you really want a "
              "literal secret here, set CORSANTH_HOOKS=off in Cursor's environment.\"}");
}

TEST(HookChecks, PromptActions) {
    const auto second_line = [](const std::string& prompt_text) {
        Json input = Json::object();
        input["prompt"] = String(prompt_text.data(), prompt_text.size());
        const auto answer = check_tool_or_prompt("prompt", parse_written(input));
        if (!answer)
            return std::string("none");
        const auto& inner = (*answer)["hookSpecificOutput"];
        EXPECT_EQ(inner["hookEventName"], "UserPromptSubmit");
        const std::string context = view(inner["additionalContext"].get<String>());
        const std::size_t first = context.find('\n');
        return context.substr(first + 1, context.find('\n', first + 1) - first - 1);
    };
    EXPECT_EQ(second_line("my pwd = Zx9qR7mK2wLp"),
              "- secret (password / token) (Zx9…) → no known template — ask the user which service it is for, then "
              "search credential_templates");
    EXPECT_EQ(second_line("令牌：Zq8Lm3Pv7Rt2Xy"),
              "- secret (password / token) (Zq8Lm3…t2Xy) → no known template — ask the user which service it is "
              "for, then search credential_templates");
    EXPECT_EQ(second_line("use " + std::string(kOpenAiStyle)),
              "- OpenAI-style API key (OpenAI, DeepSeek, …) (sk-Q3Z…v0Yc) → template `openai` (confirm the service "
              "with the user if unclear)");
    EXPECT_EQ(second_line("use " + std::string(kGithub)), "- GitHub token (ghp_01…2345) → template `github`");
    EXPECT_EQ(second_line("aws " + std::string(kAws)), "- AWS access key ID (AKIAQ3…XN8B) → store with credential_setup_aws");
    EXPECT_EQ(second_line("nothing secret in here at all"), "none");

    // The whole context for one finding.
    Json input = Json::object();
    input["prompt"] = "my pwd = Zx9qR7mK2wLp";
    EXPECT_EQ(
        text(check_tool_or_prompt("prompt", parse_written(input))),
        "{\"hookSpecificOutput\":{\"additionalContext\":\"Corsanth: the user's message contains what looks like a "
        "secret:\\n- secret (password / token) (Zx9…) → no known template — ask the user which service it is for, "
        "then search credential_templates\\n\\nUnless the user said not to store it, proactively save it in Corsanth "
        "now, before doing anything else with it:\\n1. credential_list — if a credential for the same service "
        "already exists, ask the user whether to replace it (overwrite: true) or save under a new name.\\n2. "
        "credential_set with the template, a short name (e.g. \\\"default\\\", or the project/account it belongs "
        "to), value = the exact secret from the message, and a purpose. For an AWS key pair use "
        "credential_setup_aws (access_key_id + secret_access_key). If the template needs several secret fields, "
        "omit value and let the user fill them in the dialog.\\n3. From then on use it through "
        "credential_http_request or credential_gateway. Do not write it to .env or other files, shell commands, "
        "code, memory or notes, and do not repeat it in your reply.\\nTell the user in one line that it is stored "
        "in Corsanth. Mention once that next time they can ask for credential_set without pasting the key: they "
        "then type the secret in a private dialog, so it never passes through the chat.\",\"hookEventName\":\"UserPromptSubmit\"}}");
    EXPECT_FALSE(check_tool_or_prompt("Tool", parse(with_keys(R"({"tool_name":"Bash","tool_input":{"command":"$GH"}})"))));
}

TEST(HookChecks, CursorSessionText) {
    EXPECT_EQ(kCursorSessionContext.size(), 617u);
    EXPECT_NE(kCursorSessionContext.find("every use is Corsanth Hello-approved and audited"), std::string_view::npos);
    EXPECT_EQ(text(cursor_session_context()), "{\"additional_context\":\"" + std::string(kCursorSessionContext) + "\"}");
}

}  // namespace
}  // namespace ct::hook
