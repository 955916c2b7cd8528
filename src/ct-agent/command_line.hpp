// The agent's command line and the texts it prints. Serve mode is told from the first
// argument alone; launch, help and usage look at all of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ct::agent {

inline constexpr std::string_view kHelpText =
    "ct-agent [--launch]\nNotify the Corsanth service to start the Corsanth Hello agent.\n";
inline constexpr std::string_view kUsageText = "usage: ct-agent [--launch]\n";
inline constexpr std::string_view kNotInteractiveUser = "ct-agent must run as the unelevated interactive user\n";

// Texts of an abnormal end.
inline constexpr std::string_view kCannotIdentifyUser = "ct-agent: cannot identify agent user\n";
inline constexpr std::string_view kServeRuntimeUnavailable = "ct-agent: agent runtime unavailable\n";
inline constexpr std::string_view kLaunchRuntimeUnavailable = "ct-agent: Failed building the Runtime\n";

enum class AgentMode { serve, launch, help, usage };

// The mode of the arguments after the program name: "--serve" first, whatever follows, is
// serve; none or "--launch" alone is launch; "-h" or "--help" alone is help; anything else
// is usage.
AgentMode agent_mode(const std::vector<std::string>& args);

}  // namespace ct::agent
