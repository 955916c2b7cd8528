#include "ct-hook/hook_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/scripted_server.hpp"

namespace ct::hook {
namespace {

// The run with `input` as standard input, counting the reads.
struct Entry {
    int reads = 0;
    HookRun run(const std::vector<std::string_view>& args, std::optional<std::string_view> hooks,
                std::optional<std::string> input, const HelperLinkSettings& link = {}) {
        return hook_entry(args, hooks, [&]() -> std::optional<ct::base::SecretString> {
            ++reads;
            if (!input)
                return std::nullopt;
            return ct::base::SecretString(*input);
        }, link);
    }
};

TEST(HookEntry, SwitchAndArgumentComeBeforeTheInput) {
    Entry entry;
    EXPECT_EQ(entry.run({}, std::nullopt, "{}").out, "");
    for (const char* off : {"OFF", "False", "No", "0", "no"}) {
        EXPECT_EQ(entry.run({"cursor-tool"}, off, "{}").out, R"({"permission":"allow"})") << off;
        EXPECT_EQ(entry.run({"cursor-session"}, off, "{}").out, "") << off;
    }
    EXPECT_EQ(entry.reads, 0);
    EXPECT_TRUE(hooks_switched_off("oFf"));
    for (const char* on : {" off", "off ", "disable", "", "o\xff" "ff", "ｏｆｆ"})
        EXPECT_FALSE(hooks_switched_off(std::string_view(on))) << on;
    EXPECT_FALSE(hooks_switched_off(std::nullopt));

    // With the hooks on the input is read once; a failed read is unreadable input.
    EXPECT_EQ(entry.run({"cursor-shell", "extra"}, "on", std::nullopt).out, R"({"permission":"allow"})");
    EXPECT_EQ(entry.reads, 1);
}

TEST(HookEntry, UnreadableInputFailsOpen) {
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    const std::string deep129 = std::string(129, '[') + std::string(129, ']');
    for (const std::string& bad : {std::string(), std::string("nope"), std::string("{} x"),
                                   std::string("{\"command\":\"\xc3\"}"), deep129}) {
        Entry entry;
        EXPECT_EQ(entry.run({"cursor-shell"}, std::nullopt, bad).out, R"({"permission":"allow"})") << bad;
        const HookRun tool = entry.run({"tool"}, std::nullopt, bad);
        EXPECT_EQ(tool.out + tool.err, "") << bad;
        EXPECT_EQ(entry.run({"cursor-session"}, std::nullopt, bad).out, "") << bad;
    }
    Entry entry;
    EXPECT_NE(entry.run({"cursor-session"}, std::nullopt, deep128).out, "");
    EXPECT_NE(entry.run({"cursor-session"}, std::nullopt, " \t\r\n[]\n").out, "");
    EXPECT_EQ(entry.run({"Tool"}, std::nullopt, "{\"tool_name\":\"Bash\"}").out, "");
}

TEST(HookEntry, StatusAndStandardErrorFollowTheEvent) {
    const std::string key = "AKIAQ3ZT7RWL2M4PXN8B";
    Entry entry;
    const HookRun codex = entry.run({"codex-tool"}, std::nullopt,
                                    R"({"tool_name":"x","tool_input":{"a":")" + key + R"("}})");
    EXPECT_EQ(codex.status, 2);
    ASSERT_FALSE(codex.err.empty());
    EXPECT_EQ(codex.err.back(), '\n');
    EXPECT_NE(codex.out.find(codex.err.substr(0, codex.err.size() - 1)), std::string::npos);
    EXPECT_NE(codex.out.back(), '\n');

    const HookRun grok = entry.run({"grok-tool"}, std::nullopt, R"({"toolInput":")" + key + R"("})");
    EXPECT_EQ(grok.status, 2);
    EXPECT_EQ(grok.err, "");
    const HookRun devin = entry.run({"devin-tool"}, std::nullopt, R"({"tool_input":")" + key + R"("})");
    EXPECT_EQ(devin.status, 0);
    EXPECT_EQ(devin.out.rfind("{\"decision\":\"block\"", 0), 0u);
    for (const char* event : {"codex-tool", "grok-tool"}) {
        const HookRun clean = entry.run({event}, std::nullopt, R"({"toolInput":"nothing"})");
        EXPECT_EQ(clean.out + clean.err, "") << event;
        EXPECT_EQ(clean.status, 0) << event;
    }
}

TEST(HookEntry, StopEventsGoToTheHelperAndOthersNever) {
    // Each stop event asks the helper; no other event connects.
    ct::test::ScriptedServer server("{\"ok\":true,\"result\":{\"pending\":[]}}\n");
    HelperLinkSettings link{server.connector()};
    Entry entry;
    EXPECT_EQ(entry.run({"tool"}, std::nullopt, "{}", link).out, "");
    EXPECT_EQ(entry.run({"gemini-after-agent"}, std::nullopt, "{\"session_id\":\"s3\"}", link).out, "");
    const auto lines = server.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(R"({"id":1,"op":"remote.pending.for_agent","params":{"agent_pid":)", 0), 0u);
}

}  // namespace
}  // namespace ct::hook
