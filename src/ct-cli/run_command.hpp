// `run`: a child program with a credential injected through the session proxy. Not built
// yet; the command line answers with a text saying so.
#pragma once

#include <string>
#include <vector>

#include "ct-base/result.hpp"

namespace ct::cli {

// The exit status to end the process with, or the error text to report.
base::Result<int> parse_run_args(const std::vector<std::string>& words);

}  // namespace ct::cli
