// The built ct-hook run as the agents run it: an argument, an environment and standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/listening_socket.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HookResult {
    std::string out;
    std::string err;
    int code = -1;
};

class HookProgram : public ::testing::Test {
  protected:
    // The build's ct-hook, or the one CT_TEST_HOOK_PROGRAM names: CI runs these tests again on
    // the Release program, which loads libcrypto only when a stop event needs it, as users get it.
    static std::string hook_program() {
        const char* chosen = std::getenv("CT_TEST_HOOK_PROGRAM");
        return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : build_bin_dir() + "/ct-hook";
    }

    // Runs ct-hook with `args` and `input` on standard input; `stdin_fd` instead when given.
    HookResult run(const std::vector<std::string>& args, const std::string& input, const Environment& extra = {},
                   int stdin_fd = -1) {
        std::vector<std::string> argv{hook_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        Environment env = base_environment();
        env["CORSANTH_ROOT"] = root_.path().string();
        for (const auto& [name, value] : extra)
            env[name] = value;
        const fs::path input_file = root_.path() / "stdin";
        write_text(input_file, input, 0600);
        ChildProcess child(argv, env, [&] {
            const int fd = stdin_fd >= 0 ? stdin_fd : ::open(input_file.c_str(), O_RDONLY);
            return fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
        });
        const auto status = child.wait_for(20s);
        EXPECT_TRUE(status.has_value()) << "ct-hook did not end";
        HookResult result;
        if (status && WIFEXITED(*status))
            result.code = WEXITSTATUS(*status);
        result.out = child.standard_output();
        result.err = child.standard_error();
        return result;
    }

    TempDir root_{"ct-hook"};
};

const std::string kToolInput =
    R"({"session_id":"s1","transcript_path":"/home/o/.claude/projects/p/s1.jsonl","cwd":"/home/o/p","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"export GH=ghp_0123456789abcdefghijABCDEFGHIJ012345","description":"set token"}})";
const std::string kSentence =
    "Keep secrets in Corsanth: call APIs with credential_http_request, run SDKs/scripts with credential_gateway "
    "(env file with a local base URL and a gateway token), and read env vars in code instead of hard-coding keys.";

std::string with_e_acute(std::string input) { return input.replace(input.find("ghp_"), 0, "é"); }

TEST_F(HookProgram, AnswersEachClientInItsForm) {
    const std::string aws = "this tool call contains a literal secret — AWS access key ID (AKIAQ3…XN8B). " + kSentence;
    const std::string cursor_deny = "this shell command contains a literal secret — GitHub token (ghp_01…2345). " +
                                    kSentence + " If you really want a literal secret here, set CORSANTH_HOOKS=off in "
                                                "Cursor's environment.";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        HookResult expected;
    };
    const std::vector<Case> cases = {
        {{"tool"}, kToolInput,
         {"{\"hookSpecificOutput\":{\"additionalContext\":\"Corsanth flagged a secret in this tool call. If the user "
          "hasn't stored it yet, store it with credential_set (template + value), then use credential_http_request / "
          "credential_gateway or read it from env vars instead of hard-coding it. \",\"hookEventName\":\"PreToolUse\","
          "\"permissionDecision\":\"ask\",\"permissionDecisionReason\":\"this shell command contains a literal secret "
          "— GitHub token (ghp_01…2345). " + kSentence + " Approve only if you really want this.\"}}",
          "", 0}},
        {{"tool"}, with_e_acute(kToolInput), {"", "", 0}},
        {{"codex-tool"}, R"({"tool_name":"shell","tool_input":{"command":["bash","-lc","echo AKIAQ3ZT7RWL2M4PXN8B"]}})",
         {"{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
          "\"permissionDecisionReason\":\"" + aws + " If you really want a literal secret here, set CORSANTH_HOOKS=off "
          "in Codex's environment.\"}}",
          aws + " If you really want a literal secret here, set CORSANTH_HOOKS=off in Codex's environment.\n", 2}},
        {{"codex-tool"}, R"({"tool_name":"shell","tool_input":{"command":["ls"]}})", {"", "", 0}},
        {{"grok-tool"}, R"({"toolName":"bash","toolInput":{"command":"echo AKIAQ3ZT7RWL2M4PXN8B"}})",
         {"{\"decision\":\"deny\",\"reason\":\"" + aws +
              " If you really want a literal secret here, set CORSANTH_HOOKS=off in Grok's environment.\"}",
          "", 2}},
        {{"grok-tool"}, R"({"toolName":"bash","toolInput":{"command":"echo"}})", {"", "", 0}},
        {{"devin-tool"},
         R"({"tool_name":"exec","tool_input":{"command":"deploy.sh","env":{"AWS_ACCESS_KEY_ID":"AKIAQ3ZT7RWL2M4PXN8B"}}})",
         {"{\"decision\":\"block\",\"reason\":\"Corsanth blocked this shell command: it contains a literal secret — AWS "
          "access key ID (AKIAQ3…XN8B). Keep secrets in Corsanth: store with credential_set, call APIs with "
          "credential_http_request, run SDKs/scripts with credential_gateway (env file with a local base URL and a "
          "gateway token), and read env vars in code instead of hard-coding keys. If the user really wants a literal "
          "secret here, they can set CORSANTH_HOOKS=off in Devin's environment.\"}",
          "", 0}},
        {{"cursor-shell"},
         R"({"conversation_id":"c1","generation_id":"g1","hook_event_name":"beforeShellExecution","workspace_roots":["/home/o/p"],"command":"ls -la","cwd":"/home/o/p"})",
         {R"({"permission":"allow"})", "", 0}},
        {{"cursor-shell"}, R"({"command":"gh auth ghp_0123456789abcdefghijABCDEFGHIJ012345"})",
         {"{\"agent_message\":\"" + cursor_deny + "\",\"permission\":\"deny\",\"user_message\":\"" + cursor_deny + "\"}",
          "", 0}},
        {{"cursor-session"}, "[]", {}},  // checked below: the fixed text
        {{"cursor-session"}, "[", {"", "", 0}},
        {{}, "{}", {"", "", 0}},
        {{"Tool"}, "not json", {"", "", 0}},
        {{"unknown", "tool"}, kToolInput, {"", "", 0}},
    };
    for (const auto& c : cases) {
        const HookResult got = run(c.args, c.input);
        const std::string name = c.args.empty() ? "(none)" : c.args[0];
        if (c.args == std::vector<std::string>{"cursor-session"} && c.input == "[]") {
            EXPECT_EQ(got.out.size(), 617u + std::string("{\"additional_context\":\"\"}").size()) << got.out;
            continue;
        }
        EXPECT_EQ(got.out, c.expected.out) << name;
        EXPECT_EQ(got.err, c.expected.err) << name;
        EXPECT_EQ(got.code, c.expected.code) << name;
    }
}

TEST_F(HookProgram, CursorMcpExemptsOnlyTheOwnServerByName) {
    const std::string fixture =
        R"({"conversation_id":"c1","hook_event_name":"beforeMCPExecution","tool_name":"create_issue","tool_input":"{\"body\":\"ghp_0123456789abcdefghijABCDEFGHIJ012345\"}","command":"npx issue-server"})";
    EXPECT_NE(run({"cursor-mcp"}, fixture).out.find("\"permission\":\"deny\""), std::string::npos);
    std::string own = fixture;
    own.replace(own.find("npx issue-server"), 16, "/opt/corsanth/bin/ct-mcp");
    EXPECT_EQ(run({"cursor-mcp"}, own).out, R"({"permission":"allow"})");
    std::string by_url = fixture;
    by_url.replace(by_url.find("\"command\":\"npx issue-server\""), 28, "\"url\":\"https://mcp.example.com/corsanth\"");
    EXPECT_NE(run({"cursor-mcp"}, by_url).out.find("\"permission\":\"deny\""), std::string::npos);
}

TEST_F(HookProgram, PromptGuidance) {
    const HookResult got =
        run({"prompt"}, R"({"session_id":"s1","cwd":"/home/o/p","hook_event_name":"UserPromptSubmit","prompt":"my pwd = Zx9qR7mK2wLp"})");
    EXPECT_EQ(got.out.rfind("{\"hookSpecificOutput\":{\"additionalContext\":\"Corsanth: the user's message contains "
                            "what looks like a secret:\\n- secret (password / token) (Zx9…) → no known template — ask "
                            "the user which service it is for, then search credential_templates\\n\\n",
                            0),
              0u)
        << got.out;
    EXPECT_NE(got.out.find(",\"hookEventName\":\"UserPromptSubmit\"}}"), std::string::npos);
}

TEST_F(HookProgram, SwitchedOffOrWithoutAnEventStandardInputIsNeverRead) {
    // A pipe whose writer stays open: a run that read it would never end.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    for (const char* off : {"OFF", "False", "No", "0"}) {
        EXPECT_EQ(run({"cursor-tool"}, "", {{"CORSANTH_HOOKS", off}}, fds[0]).out, R"({"permission":"allow"})") << off;
        for (const char* event : {"cursor-session", "cursor-stop", "tool"}) {
            const HookResult got = run({event}, "", {{"CORSANTH_HOOKS", off}}, fds[0]);
            EXPECT_EQ(got.out + got.err, "") << off << " " << event;
            EXPECT_EQ(got.code, 0);
        }
    }
    const HookResult none = run({}, "", {}, fds[0]);
    EXPECT_EQ(none.out + none.err, "");
    EXPECT_EQ(none.code, 0);
    ::close(fds[0]);
    ::close(fds[1]);

    for (const char* on : {" off", "off ", "disable", "o\xff"}) {
        const HookResult got = run({"tool"}, kToolInput, {{"CORSANTH_HOOKS", on}});
        EXPECT_NE(got.out.find("\"permissionDecision\":\"ask\""), std::string::npos) << on;
    }
}

TEST_F(HookProgram, UnreadableInput) {
    const std::string deep129 = std::string(129, '[') + std::string(129, ']');
    for (const std::string& bad : {std::string(), std::string("nope"), std::string("{} x"),
                                   std::string("{\"command\":\"ls \xff\"}"), deep129}) {
        EXPECT_EQ(run({"cursor-shell"}, bad).out, R"({"permission":"allow"})");
        const HookResult tool = run({"tool"}, bad);
        EXPECT_EQ(tool.out + tool.err, "");
        EXPECT_EQ(tool.code, 0);
    }
    EXPECT_NE(run({"cursor-session"}, std::string(128, '[') + std::string(128, ']')).out, "");
}

// A plain listener where the helper's socket belongs: it fails the server check.
class PlainListener {
  public:
    explicit PlainListener(const fs::path& root) : path_(root / "run/corsanth/corsanth-helper") {
        fs::create_directories(path_.parent_path());
        fd_ = listen_at(path_);
    }
    ~PlainListener() {
        ::close(fd_);
        fs::remove(path_);
    }
    // Connections taken within `limit`, and the bytes each client wrote before it closed.
    std::pair<int, std::string> serve(std::chrono::milliseconds limit) {
        int count = 0;
        std::string written;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                break;
            ++count;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                written.append(buf, static_cast<std::size_t>(n));
            ::close(c);
        }
        return {count, written};
    }

  private:
    fs::path path_;
    int fd_ = -1;
};

TEST_F(HookProgram, StopHookWritesNothingToAnUnverifiedServer) {
    {
        PlainListener listener(root_.path());
        std::pair<int, std::string> seen;
        std::thread server([&] { seen = listener.serve(1500ms); });
        const HookResult got = run({"claude-stop"}, "{}");
        server.join();
        EXPECT_EQ(got.out + got.err, "");
        EXPECT_EQ(got.code, 0);
        EXPECT_EQ(seen.first, 1);
        EXPECT_EQ(seen.second, "");
    }
    {
        PlainListener listener(root_.path());
        std::pair<int, std::string> seen;
        std::thread server([&] { seen = listener.serve(300ms); });
        const HookResult got = run({"claude-stop"}, R"({"stop_hook_active":true})");
        server.join();
        EXPECT_EQ(got.out + got.err, "");
        EXPECT_EQ(seen.first, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const HookResult got = run({"claude-stop"}, "{}");
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(got.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "no helper: the hook ends at once";
}

}  // namespace
}  // namespace ct::test
