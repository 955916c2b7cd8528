// The two ends of the outbound road at scale, each beside its reference in the same run.
//
// The spool queue's write of one batch from the helper: 12 envelopes of 1,024 bytes pushed onto
// a spool of 10, 100, 1,000 or 10,000 entries of 12 such envelopes each, and in the same round
// onto a spool of none. The queue knows what it holds without reading its entries, so a push
// touches only its own file; goal: at 10,000 entries at most 2 ms and at most 1.5 times the
// push onto the empty spool (`vs_empty`). The spools keep their size: after each push the
// oldest entry is removed, outside the timing. The temporary folders are on /tmp, so the figure
// includes the fsync calls of a push on that file system.
//
// The helper's relay poll over an outbox of 10,000 pending envelopes: it hands out the first 64
// and reads no row past them; goal: at most 5 ms (`goal_ms`).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/queue/spool_queue.hpp"
#include "ct-remote/ops/relay_ops.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "approvals_bench_store.hpp"
#include "bench_remote_runtime.hpp"
#include "median_time.hpp"
#include "outbox_poll_bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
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

// A spool in a folder of its own that keeps `entries` entries.
class BenchSpool {
  public:
    explicit BenchSpool(std::size_t entries) {
        char pattern[] = "/tmp/ct-spool-bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        queue_ = ct::relay_client::queue_open_now(dir_, reporter_).value();
        for (; next_ < entries; ++next_)
            if (!ct::async::detail::run_on_own_runtime(queue_->push_back(batch(next_))).ok())
                throw std::runtime_error("cannot fill the spool");
    }
    BenchSpool(const BenchSpool&) = delete;
    BenchSpool& operator=(const BenchSpool&) = delete;
    ~BenchSpool() {
        queue_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // One timed push, then the oldest entry (the new one on an empty spool) removed untimed.
    Clock::duration push() {
        const auto start = Clock::now();
        auto pushed = ct::async::detail::run_on_own_runtime(queue_->push_back(batch(next_++)));
        const auto took = Clock::now() - start;
        if (!pushed.ok())
            throw std::runtime_error("push failed");
        const auto oldest = queue_->pending().front();
        if (!ct::async::detail::run_on_own_runtime(queue_->remove_front(oldest, kBatch)).ok())
            throw std::runtime_error("remove failed");
        return took;
    }

  private:
    fs::path dir_;
    Quiet reporter_;
    std::shared_ptr<SpoolQueue> queue_;
    std::size_t next_ = 0;
};

void BM_PushOntoSpool(benchmark::State& state) {
    BenchSpool full(static_cast<std::size_t>(state.range(0)));
    BenchSpool empty(0);
    std::vector<Clock::duration> onto_full;
    std::vector<Clock::duration> onto_empty;
    for (auto _ : state) {
        try {
            onto_full.push_back(full.push());
            state.PauseTiming();
            onto_empty.push_back(empty.push());
            state.ResumeTiming();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    const double full_ms = ct::bench::median_time<std::milli>(onto_full);
    const double empty_ms = ct::bench::median_time<std::milli>(onto_empty);
    state.counters["p50_ms"] = full_ms;
    state.counters["empty_p50_ms"] = empty_ms;
    state.counters["vs_empty"] = empty_ms > 0 ? full_ms / empty_ms : 0;
    state.counters["goal_ms"] = 2;
    state.counters["goal_vs_empty"] = 1.5;
}
BENCHMARK(BM_PushOntoSpool)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

constexpr int kOutboxRows = 10'000;

class PendingOutbox {
  public:
    PendingOutbox() : files_("ct-poll-bench") {
        auto& db = *files_.store;
        auto tx = ct::remote::store::begin_state_transaction(db, *files_.metadata);
        if (!tx)
            throw std::runtime_error("cannot begin");
        for (int n = 0; n < kOutboxRows; ++n)
            if (!ct::remote::store::enqueue_outbox_envelope(db, ct::bench::outbox_bench_envelope(n)))
                throw std::runtime_error("cannot fill the outbox");
        if (!ct::remote::store::commit_state_transaction(std::move(*tx)))
            throw std::runtime_error("cannot commit");
        runtime_ = ct::bench::make_bench_runtime(files_, clock_);
    }
    PendingOutbox(const PendingOutbox&) = delete;
    PendingOutbox& operator=(const PendingOutbox&) = delete;
    ~PendingOutbox() { runtime_.reset(); }

    void poll() {
        const auto answer = ct::bench::poll_outbox(runtime_, params_);
        if (!answer || !answer->ok || answer->result.at("envelopes").size() != ct::remote::kOutboxPollEnvelopeLimit)
            throw std::runtime_error("the poll did not hand out 64 envelopes");
    }

  private:
    ct::bench::ApprovalsBenchStore files_;
    std::shared_ptr<ct::bench::BenchClock> clock_ = std::make_shared<ct::bench::BenchClock>();
    std::shared_ptr<ct::remote::RemoteRuntime> runtime_;
    ct::base::json::Json params_ = ct::base::json::Json{{"max_wait_ms", 0}};
};

void BM_RelayPollOf64AmongPending(benchmark::State& state) {
    PendingOutbox outbox;
    std::vector<Clock::duration> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        try {
            outbox.poll();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        times.push_back(Clock::now() - start);
    }
    state.counters["p50_ms"] = ct::bench::median_time<std::milli>(times);
    state.counters["goal_ms"] = 5;
    state.counters["rows"] = kOutboxRows;
}
BENCHMARK(BM_RelayPollOf64AmongPending)->Unit(benchmark::kMillisecond);

}  // namespace
