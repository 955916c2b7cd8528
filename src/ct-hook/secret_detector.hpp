// Finds literal secrets in a text: the token formats of the rule table, and optionally values
// written after words such as password or token. Nothing here reads files or keeps state.
#pragma once

#include "ct-base/secret.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ct::hook {

struct DetectionFinding {
    // The matched text (for the generic rule its value). Callers that only report drop it
    // before building any message; the configuration scan imports it.
    ct::base::SecretString value;
    std::string label;
    std::string preview;  // masked value; a marker line is shown whole
    std::optional<std::string> id;          // absent for the generic rule
    std::optional<std::string> store_hint;  // present where the secret needs multi-field setup
    bool ambiguous = false;
};

inline constexpr std::string_view kGenericFindingLabel = "secret (password / token)";

// Table findings in rule order (within a rule in text order), then, when `include_generic`
// is true, the generic rule's findings in text order. Each distinct text is reported once.
std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic);

// Which rules a search runs. `prefilter` skips the rules whose literals the text lacks and runs
// the generic rule in code at its keywords' places, which never changes the findings;
// `every_rule` runs them all, the generic one by its pattern over the whole text (to compare
// the two).
enum class RuleScreen { prefilter, every_rule };
std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic, RuleScreen screen);

// True when the value looks like a real secret rather than an example or a reference.
bool passes_placeholder_filter(std::string_view value);

// Up to 12 scalars: the first three and "…"; longer: the first six, "…" and the last four.
std::string mask_secret(std::string_view value);

}  // namespace ct::hook
