// How long the worker may wait inside a tool call, and for each AI client how long a tool
// call of its own may take before the client gives up on it. The worker reads the budgets once
// from the environment the helper gave it; the client's share follows from its clientInfo.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::mcp {

inline constexpr std::string_view kWaitInCallVariable = "CORSANTH_WAIT_IN_CALL_S";
inline constexpr std::string_view kWaitToolMaxVariable = "CORSANTH_WAIT_TOOL_MAX_S";
inline constexpr std::string_view kProgressIntervalVariable = "CORSANTH_PROGRESS_INTERVAL_S";
inline constexpr std::string_view kToolTimeoutVariable = "CORSANTH_TOOL_TIMEOUT_SEC";
inline constexpr std::string_view kRuntimeBudgetsVariable = "CORSANTH_RUNTIME_BUDGETS";

inline constexpr std::uint64_t kBudgetSecondsMax = 86400;
inline constexpr std::chrono::seconds kWaitToolCeiling{600};

struct RuntimeBudgets {
    std::optional<std::uint64_t> tool_timeout;  // whole seconds
    std::chrono::seconds wait_in_call{60};
    std::chrono::seconds wait_tool_max{600};
    std::chrono::seconds progress_interval{15};
    // How long an approval asked for at this computer stands (the helper's default
    // lifetime, lowered to what it reports): a request whose call stopped waiting is held
    // that long for the call made again.
    std::chrono::seconds approval_lifetime{600};
    std::map<std::string, std::uint64_t> client_budgets;  // normalised name → seconds
    bool operator==(const RuntimeBudgets&) const = default;
};

// One row of the built-in table.
struct ClientBudgetProfile {
    std::array<std::string_view, 4> aliases;  // unused places empty
    std::uint64_t seconds;
};

// Gives a variable's value, or nullptr when it is not set; empty: the process environment.
using VariableLookup = std::function<const char*(const char* name)>;

// The name without surrounding Unicode white space, ASCII letters lowered.
std::string normalise_client_name(std::string_view name);

// The variable as whole seconds from 1 to 86,400: an optional single "+" and ASCII digits,
// nothing else, valid UTF-8; `fallback` when it is not set. Failure: the name followed by
// " must be an integer from 1 to 86400".
ct::base::Result<std::uint64_t> env_seconds(std::string_view name, std::uint64_t fallback,
                                            const VariableLookup& lookup = {});

// The five variables, read in the order of the fields; the first bad one is the error text.
// Of two CORSANTH_RUNTIME_BUDGETS keys that normalise alike, the later pair in the text wins,
// as for a key written twice: the pairs are taken in text order, each overwriting.
ct::base::Result<RuntimeBudgets> load_runtime_budgets(const VariableLookup& lookup = {});

// The budget of a client from its clientInfo name and version (empty when missing).
std::uint64_t runtime_budget_for_client(const RuntimeBudgets& budgets, std::string_view name,
                                        std::string_view version);

// The configured budget of the name, else the built-in one; capped by the tool time-out.
std::uint64_t configured_client_budget(const RuntimeBudgets& budgets, std::string_view name);

// The table's budget of the name, 180 s for the codex family under a tool time-out of 190 s
// or more, then capped by the tool time-out.
std::uint64_t builtin_client_budget(std::string_view name, std::optional<std::uint64_t> tool_timeout);

}  // namespace ct::mcp
