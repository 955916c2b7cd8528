// The median of measured times in a unit of choice, for benchmarks that report p50s beside
// Google Benchmark's means.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace ct::bench {

// 0 for no times. Reorders `times`.
template <typename Unit>
double median_time(std::vector<std::chrono::steady_clock::duration>& times) {
    if (times.empty())
        return 0;
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    return std::chrono::duration<double, Unit>(*middle).count();
}

}  // namespace ct::bench
