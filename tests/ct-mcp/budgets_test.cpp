/*
 * Checks how runtime budgets are read from named variables and how long a budget a given client
 * then gets. Each test describes its settings as a map, which stands in for the environment and is
 * passed to the loader through a lookup function. The first two tests cover the loader: defaults,
 * accepted forms, and which error wins when several values are bad. The last one feeds loaded
 * budgets into the client lookup, where configured values, built-in values and the tool time-out
 * meet.
 */
#include "ct-mcp/budgets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ct::mcp {
namespace {

using Variables = std::map<std::string, std::string>;

// The lookup keeps a reference to the map and returns pointers into it, so the map must outlive
// it. An unset name gives null while a name set to "" gives an empty string. The loader treats the
// two differently: unset takes the default, and empty is refused.
VariableLookup from(const Variables& variables) {
    return [&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

base::Result<RuntimeBudgets> load(const Variables& variables) { return load_runtime_budgets(from(variables)); }

// An accepted value gives "(loaded)", so a case that should have been refused shows up as a
// readable mismatch.
std::string error_of(const Variables& variables) {
    auto loaded = load(variables);
    return loaded.ok() ? std::string("(loaded)") : loaded.error().message;
}

TEST(RuntimeBudgets, DefaultsAndAcceptedValues) {
    auto defaults = load({});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(*defaults, RuntimeBudgets{});
    EXPECT_EQ(defaults->wait_in_call, std::chrono::seconds(60));
    EXPECT_EQ(defaults->wait_tool_max, std::chrono::seconds(600));
    EXPECT_EQ(defaults->progress_interval, std::chrono::seconds(15));
    // The tool time-out is the one scalar setting without a default; absent means that no such
    // limit was given.
    EXPECT_FALSE(defaults->tool_timeout);
    EXPECT_TRUE(defaults->client_budgets.empty());

    // These are accepted forms at the edges: a leading plus sign, the limits 1 and 86400, and a
    // JSON object with spaces around it.
    auto set = load({{"CORSANTH_WAIT_TOOL_MAX_S", "3600"},
                     {"CORSANTH_WAIT_IN_CALL_S", "+30"},
                     {"CORSANTH_PROGRESS_INTERVAL_S", "86400"},
                     {"CORSANTH_TOOL_TIMEOUT_SEC", "1"},
                     {"CORSANTH_RUNTIME_BUDGETS", " {} "}});
    ASSERT_TRUE(set.ok()) << set.error().message;
    // 3600 is within the accepted 1 to 86400 but is lowered to 600 instead of being refused.
    EXPECT_EQ(set->wait_tool_max, std::chrono::seconds(600));
    EXPECT_EQ(set->wait_in_call, std::chrono::seconds(30));
    EXPECT_EQ(set->progress_interval, std::chrono::seconds(86400));
    EXPECT_EQ(set->tool_timeout, std::optional<std::uint64_t>(1));
    EXPECT_TRUE(set->client_budgets.empty());

    // Keys that normalise alike: the later pair in the text wins, also over an exact repeat.
    auto clients = load({{"CORSANTH_RUNTIME_BUDGETS", R"({"gemini":5," Gemini ":7,"a":1," A":2,"a":3,"Ünï":4})"}});
    ASSERT_TRUE(clients.ok()) << clients.error().message;
    // Keys are trimmed and lower-cased, so " Gemini " replaces gemini's 5 with 7, and "a" goes
    // through 1 and 2 to 3. "Ünï" keeps its capital, since only ASCII letters are lowered.
    EXPECT_EQ(clients->client_budgets,
              (std::map<std::string, std::uint64_t>{{"gemini", 7}, {"a", 3}, {"Ünï", 4}}));
}

TEST(RuntimeBudgets, RefusedValuesNameTheFirstBadVariable) {
    const std::string wait_tool = "CORSANTH_WAIT_TOOL_MAX_S must be an integer from 1 to 86400";
    const std::string in_call = "CORSANTH_WAIT_IN_CALL_S must be an integer from 1 to 86400";
    const std::string not_object = "CORSANTH_RUNTIME_BUDGETS must be a JSON object of seconds";
    const std::string out_of_range = "CORSANTH_RUNTIME_BUDGETS values must be from 1 to 86400";
    // Each case pairs the variables with the one message expected. The numbers sit just outside
    // the limits: 0 and 86401 for the range, and 18446744073709551616, which is 2^64, for a 64-bit
    // integer. A plus sign is allowed only once and only before digits.
    const std::vector<std::pair<Variables, std::string>> cases = {
        {{{"CORSANTH_WAIT_TOOL_MAX_S", "0"}}, wait_tool},
        {{{"CORSANTH_WAIT_TOOL_MAX_S", "86401"}}, wait_tool},
        {{{"CORSANTH_WAIT_IN_CALL_S", " 5"}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", "5s"}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", ""}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", "+"}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", "-5"}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", "++5"}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", "18446744073709551616"}}, in_call},
        {{{"CORSANTH_WAIT_IN_CALL_S", "\xff"}}, in_call},
        // Set to 0 the tool time-out fails: its absent default plays no part.
        {{{"CORSANTH_TOOL_TIMEOUT_SEC", "0"}}, "CORSANTH_TOOL_TIMEOUT_SEC must be an integer from 1 to 86400"},
        {{{"CORSANTH_RUNTIME_BUDGETS", "[1]"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":1.5})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":"5"})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":-1})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":null})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":{"b":1}})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":18446744073709551616})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":1} {})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", ""}}, not_object},
        // A lone value is not an object, however budget-like it looks.
        {{{"CORSANTH_RUNTIME_BUDGETS", "30"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", " 7 "}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"("30")"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", "true"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", "\xff"}}, "CORSANTH_RUNTIME_BUDGETS must be UTF-8 JSON"},
        // The range is checked after the form: a bad form later in the text still wins.
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":0})"}}, out_of_range},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":0,"b":"x"})"}}, not_object},
        {{{"CORSANTH_RUNTIME_BUDGETS", R"({"a":86401})"}}, out_of_range},
        // Order of the checks: in-call, tool maximum, progress, tool time-out, client budgets.
        {{{"CORSANTH_RUNTIME_BUDGETS", "[1]"}, {"CORSANTH_PROGRESS_INTERVAL_S", "0"}},
         "CORSANTH_PROGRESS_INTERVAL_S must be an integer from 1 to 86400"},
        {{{"CORSANTH_TOOL_TIMEOUT_SEC", "x"}, {"CORSANTH_WAIT_TOOL_MAX_S", "x"}, {"CORSANTH_WAIT_IN_CALL_S", "x"}},
         in_call},
        {{{"CORSANTH_TOOL_TIMEOUT_SEC", "x"}, {"CORSANTH_WAIT_TOOL_MAX_S", "x"}}, wait_tool},
        {{{"CORSANTH_TOOL_TIMEOUT_SEC", "x"}, {"CORSANTH_RUNTIME_BUDGETS", "[]"}},
         "CORSANTH_TOOL_TIMEOUT_SEC must be an integer from 1 to 86400"},
    };
    // The trace prints the first variable in the map's alphabetical order, which need not be the
    // one the loader complains about.
    for (const auto& [variables, expected] : cases)
        EXPECT_EQ(error_of(variables), expected) << variables.begin()->first << "=" << variables.begin()->second;
}

TEST(RuntimeBudgets, ClientBudgets) {
    auto with = [](Variables variables) {
        auto loaded = load(variables);
        // EXPECT is used because ASSERT returns without a value, which a lambda returning
        // RuntimeBudgets can't do. A failed load is reported and the test goes on with default
        // budgets.
        EXPECT_TRUE(loaded.ok());
        return loaded.ok() ? *loaded : RuntimeBudgets{};
    };
    const RuntimeBudgets none;
    const RuntimeBudgets codex_pinned = with({{"CORSANTH_RUNTIME_BUDGETS", R"({"codex-mcp-client":30})"}});
    // The time-out also limits configured values: x asks for 900, but a time-out of 5 leaves it 1,
    // the lowest budget in these cases.
    const RuntimeBudgets timeout_5 = with({{"CORSANTH_TOOL_TIMEOUT_SEC", "5"}, {"CORSANTH_RUNTIME_BUDGETS", R"({"x":900})"}});
    const RuntimeBudgets timeout_100 = with({{"CORSANTH_TOOL_TIMEOUT_SEC", "100"}});
    const RuntimeBudgets timeout_300 = with({{"CORSANTH_TOOL_TIMEOUT_SEC", "300"}});
    // Taking 10 from 189 leaves 179, just short of the 180 that codex gets with a time-out of 300,
    // and the expected budget is then 50.
    const RuntimeBudgets timeout_189 = with({{"CORSANTH_TOOL_TIMEOUT_SEC", "189"}});
    const RuntimeBudgets timeout_60 = with({{"CORSANTH_TOOL_TIMEOUT_SEC", "60"}});
    const RuntimeBudgets configured = with({{"CORSANTH_RUNTIME_BUDGETS", R"({" Some Client ":900,"long":86400})"}});

    struct Case {
        // Points at one of the budgets above, which must stay alive until the loop has run.
        const RuntimeBudgets* budgets;
        std::string name;
        std::string version;
        std::uint64_t expected;
    };
    // Names match after trimming and ignoring case, but the version must match exactly: "0.162.1 "
    // with a trailing space falls back to 50. A configured value beats the built-in one, as
    // codex-mcp-client gets 30 instead of 180. A time-out then caps the result at 10 seconds less,
    // so gemini's 180 becomes 90 under a time-out of 100.
    const std::vector<Case> cases = {
        {&none, " Claude Code ", "", 180},
        {&none, "CLAUDE CODE", "", 180},
        {&none, " Cursor-IDE ", "", 120},
        {&none, "claude-desktop", "", 50},
        {&none, "gemini", "", 180},
        {&none, "grok-build", "", 180},
        {&none, "something else", "", 50},
        {&none, "", "", 50},
        {&none, "codex-mcp-client", "0.162.1", 180},
        {&none, " Codex-MCP-Client ", "0.162.1", 180},
        {&none, "codex-mcp-client", "0.162.1 ", 50},
        {&none, "codex-mcp-client", "0.162.2", 50},
        {&none, "codex", "0.162.1", 50},
        {&codex_pinned, "codex-mcp-client", "0.162.1", 30},
        {&timeout_5, "claude-code", "", 1},
        {&timeout_5, "x", "", 1},
        {&timeout_5, "codex-mcp-client", "0.162.1", 1},
        {&timeout_100, "gemini", "", 90},
        {&timeout_100, "cursor", "", 50},
        {&timeout_300, "codex", "", 180},
        {&timeout_300, "codex-cli", "", 180},
        {&timeout_189, "codex", "", 50},
        {&timeout_60, "claude-code", "", 50},
        {&configured, "some client", "", 900},
        {&configured, "SOME CLIENT", "", 900},
        {&configured, "long", "", 86400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runtime_budget_for_client(*c.budgets, c.name, c.version), c.expected)
            << "'" << c.name << "' '" << c.version << "'";

    // The cap applied twice gives the same result.
    EXPECT_EQ(builtin_client_budget("codex", 300), 180U);
    EXPECT_EQ(configured_client_budget(timeout_100, "gemini"), 90U);
    // At the low end 11 - 10 leaves 1 and 12 - 10 leaves 2. Smaller time-outs, such as the 5
    // above, still give 1 and never 0 or a wrapped number.
    EXPECT_EQ(builtin_client_budget("gemini", 11), 1U);
    EXPECT_EQ(builtin_client_budget("gemini", 12), 2U);
}

}  // namespace
}  // namespace ct::mcp
