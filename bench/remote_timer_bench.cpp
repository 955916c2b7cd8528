// The timer pass's store steps over a real approvals database: 10 waiting approvals alone,
// and the same 10 beside 100,000 rows in final states. Goal: the second stays within twice
// the first, since a pass reads only the rows still in play.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-remote/approvals/timer_pass.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "approvals_bench_store.hpp"

namespace {

using ct::remote::store::RemoteStore;
using ct::remote::store::SqlValue;

// Lies 600 seconds before the 1718000600 written as the waiting rows' exp, so those rows have not
// reached their expiry at the time handed to the pass. Moving either number past the other changes
// what is measured.
constexpr std::int64_t kNow = 1'718'000'000;
constexpr const char* kRequest =
    R"({"approval_id":"a","kind":"use","digest":"d","nonce":"n","exp":1718000600,)"
    R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
    R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},"credential":null,"operation":null,)"
    R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use"],"requested_scope":"per_use",)"
    R"("merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})";
constexpr const char* kCanonical =
    R"({"v":1,"kind":"use","requester":"dev-A","credential":"github/main","action":{"kind":"httpRequest"},)"
    R"("method":"GET","host":"api.example.com","path":"/repos/x","query_keys":[],)"
    R"("agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,)"
    R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
    R"("purpose":"list repos","nonce":"n1","exp":1718000600})";

// Fills its store once on construction, then lets the same rows be passed over again and again at
// the fixed time kNow.
class TimerStore {
  public:
    explicit TimerStore(std::int64_t final_rows)
        : files_("ct-timer-bench"), store_(files_.store), metadata_(files_.metadata) {
        // The recursive part counts i from 1 up to ?3, giving ids f-1 to f-100000 for 100,000
        // rows. Its seed row exists even when ?3 is 0, so the last WHERE drops it; without that,
        // the case meant to hold waiting rows alone would also get f-1.
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
            "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
            "request_json, session_id, epoch) SELECT 'f-' || i, 'use', 'd', 'n', ?1, 1, 'executed', i, ?2, 's', 0 "
            "FROM n WHERE ?3 > 0",
            {SqlValue(std::string(kCanonical)), SqlValue(std::string(kRequest)), SqlValue(final_rows)});
        // Adds w-1 to w-10 whatever final_rows is, so both cases have the same live rows. Here ?3
        // is the creation time, not the row count as above.
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
            "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, "
            "request_json, session_id, epoch) SELECT 'w-' || i, 'use', 'd', 'n', ?1, 1718000600, 'waiting', ?3, ?2, "
            "'s', 0 FROM n",
            {SqlValue(std::string(kCanonical)), SqlValue(std::string(kRequest)), SqlValue(kNow)});
    }
    void pass() {
        ct::remote::OutboundContext outbound{"dev-self", "acct-1", nullptr, nullptr};
        // Both callbacks do nothing beyond returning a default Status, so the timing holds no work
        // of theirs.
        ct::remote::StoreTimerParts parts{*store_, *metadata_, outbound,
                                          [](std::string_view) { return ct::base::Status{}; },
                                          [](std::string_view) {}};
        bool changed = false;
        // Throwing keeps a failed pass from being counted as a fast one.
        if (!ct::remote::run_store_timer_steps(parts, kNow, changed))
            throw std::runtime_error("the pass failed");
    }

  private:
    void run(std::string_view sql, const std::vector<SqlValue>& params) {
        if (!ct::remote::store::execute_sql_params(*store_, sql, params))
            throw std::runtime_error("cannot fill the store");
    }

    // Must stay declared before the two references below: members are initialised in this order,
    // and both refer into it.
    ct::bench::ApprovalsBenchStore files_;
    std::optional<RemoteStore>& store_;
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore>& metadata_;
};

void run_passes(benchmark::State& state, std::int64_t final_rows) {
    // Built before the loop, so opening and filling the store stay out of the measured time.
    TimerStore store(final_rows);
    for (auto _ : state)
        store.pass();
}

void BM_TimerPassLiveRowsOnly(benchmark::State& state) { run_passes(state, 0); }
void BM_TimerPassBeside100kFinalRows(benchmark::State& state) { run_passes(state, 100'000); }

BENCHMARK(BM_TimerPassLiveRowsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimerPassBeside100kFinalRows)->Unit(benchmark::kMicrosecond);

}  // namespace
