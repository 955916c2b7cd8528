// One run of the hook program as a function: the event argument, the CORSANTH_HOOKS value and
// the standard input (read only when the run needs it) in; the bytes for standard output and
// standard error and the exit status out. main.cpp only moves bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-hook/helper_link.hpp"

namespace ct::hook {

struct HookRun {
    std::string out;  // the answer, compact JSON without a line feed, or nothing
    std::string err;  // only codex-tool's reason line
    int status = 0;   // 2 only after a codex-tool or grok-tool finding
};

// Reads standard input to its end; none when reading failed. Prompts and tool inputs carry
// secrets, so the bytes live in wiped storage.
using InputReader = std::function<std::optional<ct::base::SecretString>()>;

// `args` are the arguments after the program name; `hooks_switch` is CORSANTH_HOOKS (none when
// unset). `read_input` is called at most once, and never without an event or with hooks off.
// Stop events reach the helper through `link`.
HookRun hook_entry(const std::vector<std::string_view>& args, std::optional<std::string_view> hooks_switch,
                   const InputReader& read_input, const HelperLinkSettings& link = {});

// Whether CORSANTH_HOOKS switches every check off: "0", "no", "off" or "false" in any case.
bool hooks_switched_off(std::optional<std::string_view> value);

}  // namespace ct::hook
