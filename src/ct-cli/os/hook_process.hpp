// The approval hook's process: started with fork and execve from an argument vector, standard
// input and output on /dev/null, standard error shared with the command line, no other
// descriptor, and waited for to its end.
#pragma once

#include <string>
#include <vector>

#include "ct-base/result.hpp"

namespace ct::cli::os {

struct HookLaunch {
    std::string program;                   // absolute
    std::vector<std::string> arguments;    // argv[0] first
    std::vector<std::string> environment;  // "NAME=value", the whole environment
    std::string directory;                 // working directory
};

// Its exit status (0-255), or 128 + N when signal N ended it. An error when it could not be
// started or waited for.
base::Result<int> run_and_wait(const HookLaunch& launch);

}  // namespace ct::cli::os
