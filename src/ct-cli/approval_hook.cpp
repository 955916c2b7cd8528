/*
 * Builds the full launch for the owner's approval command and tells whether this process may run
 * it. Nothing is started here: the launch is a plain value that the caller hands to a runner,
 * after asking runs_as_owner.
 */
#include "ct-cli/approval_hook.hpp"

#include <array>
#include <string>

#include "ct-platform/identity.hpp"

namespace ct::cli {

namespace {

constexpr std::string_view kHookShell = "/bin/sh";
constexpr std::string_view kHookPath = "PATH=/usr/bin:/bin";
constexpr std::array<std::string_view, 4> kReplacedVariables = {
    "PATH", "CORSANTH_APPROVAL_COMMAND", "CORSANTH_APPROVAL_ID", "CORSANTH_APPROVAL_SUMMARY"};

// The whole name before the first "=" is compared, so "PATH=/x" is dropped and "PATHS=/x" is kept.
// An entry without "=" counts as a name in full.
bool names_replaced_variable(std::string_view entry) {
    const std::size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    for (std::string_view replaced : kReplacedVariables)
        if (name == replaced)
            return true;
    return false;
}

std::string variable(std::string_view name, std::string_view value) {
    std::string entry(name);
    entry.push_back('=');
    entry.append(value);
    return entry;
}

}  // namespace

// With sh -c the word after the script becomes $0, so the fixed name must stand before the id for
// the id to be $1.
os::HookLaunch approval_hook_launch(std::string_view command, std::string_view approval_id,
                                    std::string_view summary, const char* const* environment) {
    os::HookLaunch launch;
    launch.program = std::string(kHookShell);
    // The owner's text is the script; "$1" and "$2" are the values, which the shell never
    // reads as code.
    launch.arguments = {std::string(kHookShell), "-c", std::string(command), "corsanth-approval",
                        std::string(approval_id), std::string(summary)};
    // Inherited copies are left out first, so the four entries appended below are the sole ones
    // under their names. A null environment yields just those four.
    for (const char* const* entry = environment; entry && *entry; ++entry)
        if (!names_replaced_variable(*entry))
            launch.environment.emplace_back(*entry);
    launch.environment.push_back(variable("CORSANTH_APPROVAL_COMMAND", command));
    launch.environment.push_back(variable("CORSANTH_APPROVAL_ID", approval_id));
    launch.environment.push_back(variable("CORSANTH_APPROVAL_SUMMARY", summary));
    launch.environment.emplace_back(kHookPath);
    launch.directory = "/";
    return launch;
}

bool runs_as_owner() {
    const auto identity = platform::query_own_identity();
    // An identity that cannot be read counts as a refusal.
    return identity && !identity->elevated;
}

}  // namespace ct::cli
