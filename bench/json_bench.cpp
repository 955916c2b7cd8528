// Every helper-pipe line and every vault load goes through the strict reader.
#include "ct-base/json_strict.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-vault/document_writer.hpp"
#include "vault_document.hpp"

namespace {

// Builds the JSON by hand, all credentials under the single type "t". Names carry the index, so no
// key repeats: 2 gives name-0 and name-1 with one comma between them, and 0 leaves an empty but
// well-formed object.
std::string vault_like(std::size_t credentials) {
    std::string text = R"({"version":1,"types":{"t":{"description":"","createdAt":"x","updatedAt":"x"}},"credentials":{"t":{)";
    for (std::size_t i = 0; i < credentials; ++i) {
        if (i)
            text += ',';
        text += "\"name-" + std::to_string(i) + R"(":{"value":"0123456789abcdef0123456789abcdef","description":"d","attributes":{"a":"b"},"createdAt":"2026-12-17T09:03:44.123Z","updatedAt":"2026-12-17T09:03:44.123Z"})";
    }
    // Closes "t", "credentials" and the root, the three objects the opening text leaves open.
    text += "}}}";
    return text;
}

void BM_ParseVaultLike(benchmark::State& state) {
    const std::string text = vault_like(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = ct::base::json::parse(text);
        benchmark::DoNotOptimize(doc.ok());
    }
    // Input bytes over all iterations, so the reported rate is JSON text parsed per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseVaultLike)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

// What an MCP credential_list does with the helper's answer line: the one parse of the line,
// the list written indented for the tool's text, and the parsed tree let go.
void BM_McpListReplyParseAndIndent(benchmark::State& state) {
    const ct::vault::VaultData data = ct::bench::make_vault_document(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> types;
    // Naming every type makes the list cover the whole document.
    for (const auto& entry : data.types)
        types.push_back(entry.first);
    ct::base::SecretBuffer list;
    if (!ct::vault::write_credential_summaries(data, types, list))
        return state.SkipWithError("cannot write the list");
    // Built once before the loop, so neither writing the list nor this copy is timed.
    const std::string line = R"({"id":7,"ok":true,"result":)" + std::string(list.view()) + "}";
    for (auto _ : state) {
        // Declared inside the loop so that freeing the tree counts in each iteration's time.
        auto doc = ct::base::json::parse(line);
        if (!doc.ok())
            return state.SkipWithError("cannot parse the line");
        // The dereference relies on the "result" member that the line above the loop always
        // contains.
        const ct::base::json::String text = ct::base::json::write_indented(*ct::base::json::find_member(doc->root(), "result"));
        benchmark::DoNotOptimize(text.data());
    }
    // N is the credential count, which the linear fit requested at registration uses across the
    // three sizes.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_McpListReplyParseAndIndent)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
