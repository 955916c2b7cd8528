// The relay client's largest read: the initial pull of waiting approvals, 506 envelopes of
// 81,920 bytes (41,472,000 bytes), split into raw elements and each given the envelope shape
// check. Goal: at least 100 MB/s on one core, so the pull is read in well under a second of
// the link's 10 s request limit.
#include <benchmark/benchmark.h>

#include <string>

#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/link_bodies.hpp"

namespace {

constexpr std::size_t kEnvelopes = 506;

std::string envelope_text(std::size_t index) {
    const std::string head = R"({"v":1,"type":"approval_request","id":"01HZX)" + std::to_string(index) +
                             R"(","account":"acc-1","from":"dev-a","to":"dev-b","created_at":1700000000,)"
                             R"("exp":1700000300,"enc":"BOr3lJ0x7cTzvQ9Jq3wK","ct":")";
    const std::string tail = R"(","sig":"MEUCIQDx9mH7dQ2qkB1vC3nL0pZr"})";
    std::string ct;
    const std::size_t pad = ct::relay_client::kEnvelopeTextLimit - head.size() - tail.size();
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    ct.reserve(pad);
    for (std::size_t i = 0; i < pad; ++i)
        ct.push_back(kAlphabet[(i * 7 + index) % 64]);
    return head + ct + tail;
}

std::string initial_pull_body() {
    std::string body = R"({"envelopes":[)";
    for (std::size_t i = 0; i < kEnvelopes; ++i) {
        if (i)
            body.push_back(',');
        body += envelope_text(i);
    }
    body += "]}";
    return body;
}

void BM_InitialPullSplitAndShapeCheck(benchmark::State& state) {
    const std::string body = initial_pull_body();
    for (auto _ : state) {
        auto envelopes = ct::relay_client::read_envelopes(body);
        if (!envelopes || envelopes->envelopes.size() != kEnvelopes) {
            state.SkipWithError("the body did not read");
            break;
        }
        for (const auto& envelope : envelopes->envelopes)
            if (!ct::relay_client::envelope_shape_check(envelope)) {
                state.SkipWithError("an envelope failed the check");
                break;
            }
        benchmark::DoNotOptimize(envelopes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_InitialPullSplitAndShapeCheck)->Unit(benchmark::kMillisecond);

}  // namespace
