/*
 * Tests "--serve" before counting arguments, so "--serve x" still serves, while "--launch x" is
 * stopped by the size check and ends as usage.
 */
#include "ct-agent/command_line.hpp"

namespace ct::agent {

AgentMode agent_mode(const std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "--serve")
        return AgentMode::serve;
    if (args.empty())
        return AgentMode::launch;
    if (args.size() > 1)
        return AgentMode::usage;
    if (args.front() == "--launch")
        return AgentMode::launch;
    if (args.front() == "-h" || args.front() == "--help")
        return AgentMode::help;
    return AgentMode::usage;
}

}  // namespace ct::agent
