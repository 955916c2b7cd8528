// Creating pending approvals over a real runtime and approvals database with one approver
// device: with no other rows, and beside 10,000 rows in final states made within the merge
// window. Goal: the second costs about what the first does, since the merge looks only at
// waiting rows of the window.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "approvals_bench_store.hpp"
#include "bench_remote_runtime.hpp"
#include "support/key_signer.hpp"
#include "support/pairing_test_device.hpp"

namespace {

using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::remote::store::SqlValue;

using ct::bench::kBenchStart;

class CreationRuntime {
  public:
    explicit CreationRuntime(std::int64_t final_rows) : files_("ct-create-bench") {
        auto& opened = files_.store;
        if (!ct::remote::store::insert_device(*opened, phone_.record(), "acct-1", 1))
            throw std::runtime_error("cannot pair");
        if (!ct::remote::store::execute_sql_params(
                *opened,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
                "request_json, session_id, epoch) SELECT 'f-' || i, 'use', 'd', 'n', '{}', 1, 'executed', ?2, '{}', "
                "'s', 0 FROM n WHERE ?1 > 0",
                {SqlValue(final_rows), SqlValue(kBenchStart)}))
            throw std::runtime_error("cannot fill the store");
        runtime_ = ct::bench::make_bench_runtime(files_, clock_);
    }
    ~CreationRuntime() { runtime_.reset(); }

    // One new approval: another session each time, so that nothing merges. The clock moves
    // on so that the rows made earlier leave the window and, later, expire.
    void create() {
        clock_->now += 30;
        ct::remote::OperationRequest input;
        input.canonical = JsonBox(Json::parse(
            R"({"v":1,"kind":"use","requester":"dev-own","action":{"kind":"get"},)"
            R"("query_keys":[],"agent":{"runtime":"codex","repo_or_cwd":"/w","uid":1000,"pid":4242,)"
            R"("exe_sha256":"e3"},"purpose":"read"})"));
        Json context = Json::object();
        context["session_id"] = ct::base::json::text("s-" + std::to_string(++sessions_));
        input.context = JsonBox(std::move(context));
        input.binding = ct::remote::ExecutionBinding{"get", ct::base::SecretBuffer(std::string_view("github/main"))};
        auto created = ct::remote::create_pending_approval(*runtime_, std::move(input));
        if (!created)
            throw std::runtime_error("creation failed: " + created.error().code.value_or(created.error().message));
    }

  private:
    ct::bench::ApprovalsBenchStore files_;
    std::shared_ptr<ct::bench::BenchClock> clock_ = std::make_shared<ct::bench::BenchClock>();
    ct::test::PairingTestDevice phone_{"dev-phone"};
    std::shared_ptr<ct::remote::RemoteRuntime> runtime_;
    int sessions_ = 0;
};

void run_creations(benchmark::State& state, std::int64_t final_rows) {
    CreationRuntime runtime(final_rows);
    for (auto _ : state)
        runtime.create();
}

void BM_ApprovalCreateEmptyStore(benchmark::State& state) { run_creations(state, 0); }
void BM_ApprovalCreateBeside10kFinalRows(benchmark::State& state) { run_creations(state, 10'000); }

BENCHMARK(BM_ApprovalCreateEmptyStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApprovalCreateBeside10kFinalRows)->Unit(benchmark::kMicrosecond);

}  // namespace
