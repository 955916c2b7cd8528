// The hook scans text that an AI session wrote; crafted input must not make it slow.
#include "ct-hook/secret_detector.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Repeats of a key prefix right after a word character: each is a candidate that fails its
// leading boundary, the case a naive retry makes quadratic.
std::string crafted(std::size_t bytes) {
    std::string text = "a";
    while (text.size() < bytes)
        text += "pcsk_";
    return text;
}

std::string ordinary(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += "export PATH=/usr/local/bin:$PATH  # a comment about nothing in particular\n";
    return text;
}

void BM_DetectCrafted(benchmark::State& state) {
    const std::string text = crafted(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ct::hook::find_secrets(text, true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DetectCrafted)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_DetectOrdinary(benchmark::State& state) {
    const std::string text = ordinary(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ct::hook::find_secrets(text, true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DetectOrdinary)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
