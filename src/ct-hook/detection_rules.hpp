// The fixed table of token formats that the hook and the configuration scan look for, and the
// two extra patterns the detector uses: the generic assignment rule and the placeholder filter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace ct::hook {

struct DetectionRule {
    std::string id;     // template id that fits this secret; two rules share "openai"
    std::string label;  // human name of the secret kind, used in every message
    // Capture group 1 is the secret. RE2's \b knows only ASCII words, so a rule that needs a
    // Unicode word boundary before the secret begins with one consumed scalar that is no word
    // character; a search then starts one scalar early, and the text is searched with a space
    // in front. The boundary after the secret is checked in code (`boundary_after`).
    std::shared_ptr<const re2::RE2> pattern;
    // Space-free literals of which every match holds one (a pattern). Blanking only removes
    // text and inserts spaces, so a rule whose literals the original text lacks finds nothing.
    std::string literals;
    std::optional<std::string> store_hint;  // how to store it when no template applies directly
    bool ambiguous = false;    // several providers share the format: confirm the service
    bool header_only = false;  // matches a marker line: no placeholder filter, whole match shown
    bool boundary_before = false;  // the scalar before the secret must not be a word character
    bool boundary_after = false;   // the scalar after the secret must not be a word character
};

// The 27 rules in the order in which they run, compiled once per process.
const std::vector<DetectionRule>& build_detection_rules();

// Keyword, assignment mark and value (the only capture group); case-insensitive.
const re2::RE2& generic_assignment_pattern();

// The same for the generic rule: every keyword holds one of these. Not "api key": a blanked
// match becomes a space, which can join "api" and "key".
std::string_view generic_keyword_literals();

// Marks of example values and references to environment variables; case-insensitive.
const re2::RE2& placeholder_pattern();

// One scalar of the Unicode word class: letters, combining marks, decimal digits and
// connector punctuation of any script.
const re2::RE2& word_character_pattern();

}  // namespace ct::hook
