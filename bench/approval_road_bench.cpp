// The added latency of a remote approval: a credential use asked on one helper, carried by its
// relay client through the in-process test relay to a paired second helper, whose owner allows
// it as soon as the dialog opens, and carried back to the first helper's waiting agent. Each
// iteration is one approval from its creation to the waiter's answer; p50_ms and p99_ms are
// over the iterations of a run. Goal: p50 under 150 ms on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "ct-records/tool_result.hpp"
#include "ct-records/tool_status.hpp"
#include "support/in_process_road.hpp"

namespace {

constexpr int kApprovals = 50;

double quantile_of_sorted(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void BM_RemoteApprovalRoundTrip(benchmark::State& state) {
    ct::test::InProcessRoad road;
    if (!road.wait_connected()) {
        state.SkipWithError("the relay clients did not connect");
        return;
    }
    std::vector<double> millis;
    int session = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto asked = road.request("s-" + std::to_string(++session));
        if (!asked) {
            state.SkipWithError("the approval was not created");
            break;
        }
        const auto answered = road.wait(asked->approval_id);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!answered || answered->status != ct::records::ToolStatus::ok) {
            const std::string outcome =
                answered ? std::string(ct::records::enum_text(answered->status))
                         : answered.error().code.value_or(answered.error().message);
            state.SkipWithError(("approval " + std::to_string(session) + " was answered with " + outcome).c_str());
            break;
        }
        state.SetIterationTime(elapsed.count());
        millis.push_back(elapsed.count() * 1000.0);
    }
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = quantile_of_sorted(millis, 0.50);
    state.counters["p99_ms"] = quantile_of_sorted(millis, 0.99);
}

BENCHMARK(BM_RemoteApprovalRoundTrip)->UseManualTime()->Iterations(kApprovals)->Unit(benchmark::kMillisecond);

}  // namespace
