// The detector of an earlier commit (previous_detector.cpp), beside today's in the benchmark.
#pragma once

#include "ct-hook/secret_detector.hpp"

#include <string_view>
#include <vector>

namespace ct::hook::previous {

std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic);
std::vector<DetectionFinding> find_secrets(std::string_view text, bool include_generic, RuleScreen screen);
bool passes_placeholder_filter(std::string_view value);
std::string mask_secret(std::string_view value);

}  // namespace ct::hook::previous
