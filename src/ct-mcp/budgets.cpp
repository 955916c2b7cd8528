/*
 * Works out how many seconds a call may run for a given MCP client, and reads the waiting and
 * progress times from the environment. load_runtime_budgets gathers the variables into one
 * RuntimeBudgets and fails on the first bad one; the budget functions then only read that record.
 * A client's number comes from the pinned-version rule, then the configured map, then the built-in
 * table. Whatever its source, it is finally cut to fit below the tool timeout, if one is set.
 */
#include "ct-mcp/budgets.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"

namespace ct::mcp {

using ct::base::Error;
using ct::base::Result;

namespace {

// Aliases are compared whole with a normalised name, so they must be written here in lower case
// with no outer spaces.
constexpr ClientBudgetProfile kProfiles[] = {
    {{"claude-code", "claude code", "claude-code-cli"}, 180},
    {{"claude-desktop", "claude-ai", "claude code desktop"}, 50},
    {{"codex", "codex-mcp-client", "codex-cli"}, 50},
    {{"gemini-cli", "gemini"}, 180},
    {{"cursor-ide", "cursor-vscode"}, 120},
    {{"cursor", "cursor-agent", "cursor-cli", "cursor-acp"}, 50},
    {{"grok", "grok-build"}, 180},
    {{"devin", "devin-cli"}, 50},
};
constexpr std::uint64_t kOtherClientBudget = 50;
constexpr std::uint64_t kCodexLongBudget = 180;
// The long budget of 180 plus the 10 seconds that cap_by_tool_timeout holds back, so at this
// timeout the cap no longer shortens it.
constexpr std::uint64_t kCodexLongToolTimeout = 190;
constexpr std::string_view kCodexPinnedClient = "codex-mcp-client";
constexpr std::string_view kCodexPinnedVersion = "0.162.1";

constexpr std::string_view kBudgetsNotUtf8 = "CORSANTH_RUNTIME_BUDGETS must be UTF-8 JSON";
constexpr std::string_view kBudgetsNotObject = "CORSANTH_RUNTIME_BUDGETS must be a JSON object of seconds";
// The limit is spelled out in this text and in seconds_of, so both must change together with
// kBudgetSecondsMax.
constexpr std::string_view kBudgetsOutOfRange = "CORSANTH_RUNTIME_BUDGETS values must be from 1 to 86400";

// An empty lookup falls back to the process environment. The name is copied first because a
// string_view need not end in a null, which getenv relies on.
const char* lookup_variable(const VariableLookup& lookup, std::string_view name) {
    const std::string key(name);
    return lookup ? lookup(key.c_str()) : std::getenv(key.c_str());
}

// An optional single "+" and one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
    // Only one sign is dropped: "+60" gives 60, "++60" fails in the loop, and "+" alone is left
    // empty and refused.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. With value at 1844674407370955161, a
        // digit 5 is accepted as exactly UINT64_MAX, while a digit 6 lowers the limit by one and
        // is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::uint64_t> seconds_of(std::string_view name, std::string_view text) {
    if (ct::base::is_valid_utf8(text))
        if (auto value = parse_plain_unsigned(text); value && *value >= 1 && *value <= kBudgetSecondsMax)
            return *value;
    return Error::invalid(std::string(name) + " must be an integer from 1 to 86400");
}

// The pairs of one JSON object whose every value is a non-negative integer, in text order.
// Anything else (another value, a nested value, text after the object) stops the parse.
class BudgetPairs final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::vector<std::pair<std::string, std::uint64_t>> pairs;

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t v) override {
        // Only "-0" reaches here with a value that is not negative.
        return v >= 0 && value(static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    // Refuses 60.0 and 6e1 too, as well as integers too large for 64 bits, which the parser
    // reports as floats.
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    // opened_ is never reset, so a second start can only be a nested object, and it ends the
    // parse.
    bool start_object(std::size_t) override {
        if (opened_)
            return false;
        opened_ = true;
        return true;
    }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    // Returning false makes sax_parse report failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    bool value(std::uint64_t v) {
        // A value is a budget only as a member of the one object; a lone number is refused.
        if (!opened_)
            return false;
        // Repeated keys are all kept, so the caller can check every value, even one that a later
        // pair replaces.
        pairs.emplace_back(std::move(key_), v);
        key_.clear();
        return true;
    }
    bool opened_ = false;
    std::string key_;
};

// Syntax and shape errors give one message, range errors another. An empty object is valid and
// yields an empty map.
Result<std::map<std::string, std::uint64_t>> parse_client_budgets(std::string_view text) {
    if (!ct::base::is_valid_utf8(text))
        return Error::invalid(std::string(kBudgetsNotUtf8));
    BudgetPairs handler;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                                  nlohmann::json::input_format_t::json, /*strict=*/true,
                                                  /*ignore_comments=*/false);
    if (!parsed)
        return Error::invalid(std::string(kBudgetsNotObject));
    std::map<std::string, std::uint64_t> budgets;
    for (const auto& [name, seconds] : handler.pairs)
        if (seconds < 1 || seconds > kBudgetSecondsMax)
            return Error::invalid(std::string(kBudgetsOutOfRange));
    // Runs only after every value has passed. Names that normalise alike share an entry and the
    // last one wins: "Codex": 60 followed by "codex": 90 leaves 90.
    for (const auto& [name, seconds] : handler.pairs)
        budgets[normalise_client_name(name)] = seconds;
    return budgets;
}

// Keeps 10 seconds free below the tool timeout, but never returns a cap under 1: a timeout of 60
// caps at 50, 12 at 2, and 11 or less at 1. The comparison also keeps the unsigned subtraction
// from wrapping. Capping twice gives the same result as once.
std::uint64_t cap_by_tool_timeout(std::uint64_t budget, std::optional<std::uint64_t> tool_timeout) {
    if (!tool_timeout)
        return budget;
    const std::uint64_t cap = *tool_timeout > 11 ? *tool_timeout - 10 : 1;
    return std::min(budget, cap);
}

// Repeats the aliases of the codex row in kProfiles; a name added there needs adding here to get
// the long budget.
bool is_codex_family(std::string_view normalised) {
    return normalised == "codex" || normalised == "codex-mcp-client" || normalised == "codex-cli";
}

}  // namespace

std::string normalise_client_name(std::string_view name) {
    return ct::base::ascii_lower(ct::base::trim_white_space(name));
}

// The fallback applies only when the variable is unset. One that is set but empty is an error, and
// the fallback itself is not range-checked.
Result<std::uint64_t> env_seconds(std::string_view name, std::uint64_t fallback, const VariableLookup& lookup) {
    const char* value = lookup_variable(lookup, name);
    if (value == nullptr)
        return fallback;
    return seconds_of(name, value);
}

Result<RuntimeBudgets> load_runtime_budgets(const VariableLookup& lookup) {
    RuntimeBudgets budgets;
    CT_ASSIGN_OR_RETURN(const std::uint64_t wait_in_call, env_seconds(kWaitInCallVariable, 60, lookup));
    budgets.wait_in_call = std::chrono::seconds(wait_in_call);
    CT_ASSIGN_OR_RETURN(const std::uint64_t wait_tool_max, env_seconds(kWaitToolMaxVariable, 600, lookup));
    // A value above the ceiling is accepted and lowered, not refused.
    budgets.wait_tool_max = std::min(std::chrono::seconds(wait_tool_max), kWaitToolCeiling);
    CT_ASSIGN_OR_RETURN(const std::uint64_t progress, env_seconds(kProgressIntervalVariable, 15, lookup));
    budgets.progress_interval = std::chrono::seconds(progress);
    // Has no default: when unset, tool_timeout stays empty and no cap applies.
    if (const char* tool_timeout = lookup_variable(lookup, kToolTimeoutVariable)) {
        CT_ASSIGN_OR_RETURN(const std::uint64_t seconds, seconds_of(kToolTimeoutVariable, tool_timeout));
        budgets.tool_timeout = seconds;
    }
    if (const char* clients = lookup_variable(lookup, kRuntimeBudgetsVariable)) {
        CT_ASSIGN_OR_RETURN(budgets.client_budgets, parse_client_budgets(clients));
    }
    return budgets;
}

// The pinned client gets 180 instead of its table value of 50 only if the version matches exactly
// and the user has configured no entry for it. A tool timeout of 100 still cuts that to 90.
std::uint64_t runtime_budget_for_client(const RuntimeBudgets& budgets, std::string_view name,
                                        std::string_view version) {
    const std::string normalised = normalise_client_name(name);
    if (normalised == kCodexPinnedClient && version == kCodexPinnedVersion &&
        !budgets.client_budgets.contains(normalised))
        return cap_by_tool_timeout(kCodexLongBudget, budgets.tool_timeout);
    return configured_client_budget(budgets, name);
}

// A configured entry replaces the built-in figure, whether larger or smaller, yet stays under the
// cap: 300 with a tool timeout of 120 gives 110.
std::uint64_t configured_client_budget(const RuntimeBudgets& budgets, std::string_view name) {
    const auto found = budgets.client_budgets.find(normalise_client_name(name));
    const std::uint64_t budget = found != budgets.client_budgets.end()
                                     ? found->second
                                     : builtin_client_budget(name, budgets.tool_timeout);
    return cap_by_tool_timeout(budget, budgets.tool_timeout);
}

std::uint64_t builtin_client_budget(std::string_view name, std::optional<std::uint64_t> tool_timeout) {
    const std::string normalised = normalise_client_name(name);
    std::uint64_t budget = kOtherClientBudget;
    // An empty name must not match any alias, so it keeps the default of 50, as does any unlisted
    // name.
    for (const ClientBudgetProfile& profile : kProfiles)
        if (std::find(profile.aliases.begin(), profile.aliases.end(), normalised) != profile.aliases.end() &&
            !normalised.empty()) {
            budget = profile.seconds;
            break;
        }
    // A timeout of 190 raises this family from 50 to 180; at 189 it stays at 50.
    if (is_codex_family(normalised) && tool_timeout && *tool_timeout >= kCodexLongToolTimeout)
        budget = kCodexLongBudget;
    return cap_by_tool_timeout(budget, tool_timeout);
}

}  // namespace ct::mcp
