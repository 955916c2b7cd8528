// The spool queue's write of one batch from the helper: 12 envelopes of 1,024 bytes pushed onto
// a spool of 10, 100 or 1,000 entries of 12 such envelopes each. Before it writes, the queue
// reads every spooled entry to leave out what it holds already, so the cost grows with the
// spool; the figure is on record for that reason, not against a goal. The spool keeps its size:
// after each push the oldest entry is removed, outside the timing. The temporary folder is on
// /tmp, so the figure includes three fsync calls per push on that file system.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/queue/spool_queue.hpp"

namespace {

namespace fs = std::filesystem;
using ct::relay_client::SpoolQueue;

constexpr std::size_t kBatch = 12;
constexpr std::size_t kEnvelopeSize = 1'024;

class Quiet final : public ct::relay_client::EventReporter {
  public:
    void report(std::uint32_t, std::string_view) noexcept override {}
};

std::string envelope_text(std::size_t index) {
    const std::string head = R"({"v":1,"type":"approval_request","id":"01HZX)" + std::to_string(index) +
                             R"(","account":"acc-1","from":"dev-a","to":"dev-b","created_at":1700000000,)"
                             R"("exp":1700000300,"enc":"BOr3lJ0x7cTzvQ9Jq3wK","ct":")";
    const std::string tail = R"(","sig":"MEUCIQDx9mH7dQ2qkB1vC3nL0pZr"})";
    return head + std::string(kEnvelopeSize - head.size() - tail.size(), 'Q') + tail;
}

std::vector<std::string> batch(std::size_t number) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kBatch; ++i)
        out.push_back(envelope_text(number * kBatch + i));
    return out;
}

void PushOntoSpool(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    char pattern[] = "/tmp/ct-spool-bench.XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    Quiet reporter;
    {
        auto queue = ct::relay_client::queue_open_now(dir, reporter).value();
        std::size_t next = 0;
        for (; next < entries; ++next)
            (void)ct::async::detail::run_on_own_runtime(queue->push_back(batch(next)));
        for (auto _ : state) {
            auto pushed = ct::async::detail::run_on_own_runtime(queue->push_back(batch(next++)));
            if (!pushed.ok())
                state.SkipWithError("push failed");
            state.PauseTiming();
            const auto oldest = queue->pending().front();
            (void)ct::async::detail::run_on_own_runtime(queue->remove_front(oldest, kBatch));
            state.ResumeTiming();
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(PushOntoSpool)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
