// The findings of the secret detector as one text, every field of each, for tests and
// benchmarks that compare two runs of it.
#pragma once

#include "ct-hook/secret_detector.hpp"

#include <string>
#include <vector>

namespace ct::test {

inline std::string describe_findings(const std::vector<ct::hook::DetectionFinding>& findings) {
    std::string out;
    for (const auto& f : findings) {
        out.append(f.label).append("|").append(f.preview).append("|").append(f.value.view());
        out.append("|").append(f.id.value_or("-")).append("|").append(f.store_hint.value_or("-"));
        out.append(f.ambiguous ? "|a\n" : "|\n");
    }
    return out;
}

}  // namespace ct::test
