// Every helper-pipe line and every vault load goes through the strict reader.
#include "ct-base/json_strict.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string vault_like(std::size_t credentials) {
    std::string text = R"({"version":1,"types":{"t":{"description":"","createdAt":"x","updatedAt":"x"}},"credentials":{"t":{)";
    for (std::size_t i = 0; i < credentials; ++i) {
        if (i)
            text += ',';
        text += "\"name-" + std::to_string(i) + R"(":{"value":"0123456789abcdef0123456789abcdef","description":"d","attributes":{"a":"b"},"createdAt":"2026-12-17T09:03:44.123Z","updatedAt":"2026-12-17T09:03:44.123Z"})";
    }
    text += "}}}";
    return text;
}

void BM_ParseVaultLike(benchmark::State& state) {
    const std::string text = vault_like(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = ct::base::json::parse(text);
        benchmark::DoNotOptimize(doc.ok());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseVaultLike)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
