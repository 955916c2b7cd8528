// Matching one operation against the standing grants of a real approvals database: 10, 100 and
// 1,000 grants signed with ES256 by a paired phone, of which one covers the request. Every
// match re-reads and re-verifies every valid row, so this is the price of that rule; it
// reports matches per second (items_per_second) and `match_us`, the median match, and, where
// the test hooks are built, `long_road_match_us`: the median match in turn with it whose
// grants' signing inputs are built again from each grant instead of cut from its stored text.
// Goal: a match among 1,000 grants within 5 ms.
//
// One relay poll over an outbox of 1,000 and of 10,000 envelopes whose receipts are all
// spooled: the poll hashes every row and looks up its receipt to hand out nothing, the most a
// poll walks; it reports the time per poll.
//
// One page of the remote audit chain over chains of 1,000, 10,000 and 100,000 entries: every
// page verifies the whole chain by its hashes and against the vault's receipts first, so this
// is the price of that rule. `page_ms` is the median page, `hash_chain_ms` the median of
// reading the rows and hashing each the way the chain does (its floor), and
// `ratio_to_hashing` the one over the other. The 100,000-entry chain takes a while to build
// (each entry is mirrored into the vault's log durably): TMPDIR=/dev/shm shortens that.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-records/value_text.hpp"
#include "ct-remote/store/state_store.hpp"

#include "ct-base/json.hpp"
#include "ct-base/sha256_hasher.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/grant.hpp"
#include "ct-remote/grants/grants.hpp"
#include "ct-remote/grants/grant_match.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/directives/pages.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/ops/relay_ops.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "approvals_bench_store.hpp"
#include "median_time.hpp"
#include "bench_remote_runtime.hpp"
#include "outbox_poll_bench.hpp"
#include "support/key_signer.hpp"
#include "support/pairing_test_device.hpp"

namespace {

using ct::base::json::Json;
using ct::base::json::JsonBox;

using ct::bench::kBenchStart;

// A credential grant of one hour at tier T1 from the phone to this device.
ct::records::Grant phone_grant(const std::string& iss, std::string jti, std::string credential) {
    ct::records::Grant grant;
    grant.jti = std::move(jti);
    grant.iss = iss;
    grant.iss_kind = ct::records::ApproverKind::parse("device");
    grant.aud = "dev-own";
    grant.scope.level = ct::records::GrantScopeLevel::credential;
    grant.scope.credential = std::move(credential);
    grant.scope.max_tier = ct::records::Tier::T1;
    grant.nbf = kBenchStart - 10;
    grant.exp = kBenchStart + 3600;
    grant.origin = "agent";
    return grant;
}

class MatchRuntime {
  public:
    explicit MatchRuntime(int grants) : files_("ct-grant-bench") {
        auto& opened = files_.store;
        if (!ct::remote::store::insert_device(*opened, phone_.record(), "acct-1", 1))
            throw std::runtime_error("cannot pair");
        const Json authority =
            ct::remote::grant_authority_value(ct::remote::SignedGrantAuthority{ct::records::ApprovalLevel::quick});
        for (int k = 0; k < grants; ++k) {
            // One grant covers the request's credential; the others name other credentials.
            const std::string credential = k == grants / 2 ? "github/main" : "other/cred-" + std::to_string(k);
            char jti[40];
            std::snprintf(jti, sizeof jti, "01J9ZQ4V7KX3M2N8P5R6S0%04d", k);
            const auto grant =
                phone_.sign_grant(phone_grant(phone_.id(), jti, credential), ct::records::ApprovalLevel::quick);
            if (!ct::remote::insert_grant(*opened, grant, authority, std::nullopt, kBenchStart - 10))
                throw std::runtime_error("cannot install a grant");
        }
        runtime_ = ct::bench::make_bench_runtime(files_, clock_);

        Json canonical = Json::parse(
            R"({"v":1,"kind":"use","requester":"dev-own","credential":"github/main","action":{"kind":"httpRequest"},)"
            R"("method":"GET","host":"api.example.com","path":"/repos/x","query_keys":["page"],)"
            R"("agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,)"
            R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
            R"("purpose":"list repos","nonce":"n-1"})");
        canonical["exp"] = kBenchStart + 300;
        request_.canonical = ct::records::from_value<ct::records::CanonicalRequest>(canonical).value();
        request_.allowed_hosts = {"api.example.com"};
        request_.allowed_methods = {"GET"};
        request_.session_id = "s-1";
        request_.tier = ct::records::Tier::T0;
        // A grant that arrives from a peer is verified as it is installed; the rows here were
        // written directly, so one match stands in for those first verifications.
        match();
    }
    ~MatchRuntime() { runtime_.reset(); }

    void match() {
        auto matched = ct::remote::match_standing_grant(*runtime_, request_);
        if (!matched || matched->size() != 1)
            throw std::runtime_error("the covering grant was not matched");
    }

  private:
    ct::bench::ApprovalsBenchStore files_;
    std::shared_ptr<ct::bench::BenchClock> clock_ = std::make_shared<ct::bench::BenchClock>();
    ct::test::PairingTestDevice phone_{"dev-phone"};
    std::shared_ptr<ct::remote::RemoteRuntime> runtime_;
    ct::remote::GrantMatchRequest request_;
};

void BM_GrantMatchAmongEs256Grants(benchmark::State& state) {
    MatchRuntime runtime(static_cast<int>(state.range(0)));
    std::vector<std::chrono::steady_clock::duration> times;
    std::vector<std::chrono::steady_clock::duration> long_road_times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        runtime.match();
        times.push_back(std::chrono::steady_clock::now() - start);
#if CT_TEST_HOOKS
        // The reference in turn with it: each grant's signing input built again from the
        // grant, as before it was cut from the stored text.
        state.PauseTiming();
        ct::remote::cut_grant_signing_input_for_tests(false);
        const auto long_start = std::chrono::steady_clock::now();
        runtime.match();
        long_road_times.push_back(std::chrono::steady_clock::now() - long_start);
        ct::remote::cut_grant_signing_input_for_tests(true);
        state.ResumeTiming();
#endif
    }
    state.counters["match_us"] = ct::bench::median_time<std::micro>(times);
    if (!long_road_times.empty())
        state.counters["long_road_match_us"] = ct::bench::median_time<std::micro>(long_road_times);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GrantMatchAmongEs256Grants)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

class PollRuntime {
  public:
    explicit PollRuntime(int rows) : files_("ct-poll-bench") {
        auto& opened = *files_.store;
        for (int n = 0; n < rows; ++n) {
            const auto e = ct::bench::outbox_bench_envelope(n);
            const std::string text = ct::records::canonical_json_bytes(e).value();
            if (!ct::remote::store::enqueue_outbox_envelope(opened, e) ||
                !ct::remote::store::execute_sql_params(
                    opened, "UPDATE remote_outbox_receipts SET stage='spooled' WHERE envelope_hash=?1",
                    {ct::remote::store::SqlValue(ct::records::sha256_hex(text))}))
                throw std::runtime_error("cannot fill the outbox");
        }
        runtime_ = ct::bench::make_bench_runtime(files_, clock_);
    }
    ~PollRuntime() { runtime_.reset(); }

    void poll() {
        const auto answer = ct::bench::poll_outbox(runtime_, params_);
        if (!answer || !answer->ok || !answer->result.at("envelopes").empty())
            throw std::runtime_error("the poll did not answer an empty list");
    }

  private:
    ct::bench::ApprovalsBenchStore files_;
    std::shared_ptr<ct::bench::BenchClock> clock_ = std::make_shared<ct::bench::BenchClock>();
    std::shared_ptr<ct::remote::RemoteRuntime> runtime_;
    Json params_ = Json{{"max_wait_ms", 0}};
};

void BM_RelayPollOverSpooledOutbox(benchmark::State& state) {
    PollRuntime runtime(static_cast<int>(state.range(0)));
    for (auto _ : state)
        runtime.poll();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RelayPollOverSpooledOutbox)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

class AuditChain {
  public:
    explicit AuditChain(int entries) : files_("ct-audit-page-bench") {
        auto& db = *files_.store;
        auto tx = ct::remote::store::begin_state_transaction(db, *files_.metadata);
        if (!tx)
            throw std::runtime_error("cannot begin");
        for (int k = 0; k < entries; ++k) {
            Json entry = Json::object();
            entry["op"] = "grant_installed";
            entry["account_id"] = "acct-1";
            entry["source_device"] = "dev-own";
            entry["jti"] = ct::base::json::text("01J9ZQ4V7KX3M2N8P5R6S0" + std::to_string(10000 + k));
            entry["iss"] = "dev-phone";
            entry["max_tier"] = "T1";
            if (!ct::remote::store::append_audit_entry(db, *files_.metadata, std::move(entry), kBenchStart + k))
                throw std::runtime_error("cannot append");
        }
        if (!ct::remote::store::commit_state_transaction(std::move(*tx)))
            throw std::runtime_error("cannot commit");
        args_.limit = 50;
        args_.extra_fields["after"] = entries / 2;
    }

    // The floor under any full check: every row read and hashed as the chain's check hashes
    // it (one digest set-up for the walk).
    void hash_chain() {
        std::string last;
        ct::base::crypto::Sha256Hasher hasher;
        const auto hashed = ct::remote::store::for_each_row(
            *files_.store, "SELECT prev_hash, entry_json FROM remote_audit ORDER BY seq", {},
            [&](const ct::remote::store::Statement& row) -> ct::base::Status {
                auto prev = row.column_text(0);
                auto entry = row.column_text(1);
                if (!prev || !entry)
                    return ct::remote::store::state_unavailable();
                last = hasher.hex_of(*prev, *entry);
                return {};
            });
        if (!hashed || last.empty())
            throw std::runtime_error("the chain was not hashed");
    }

    void page() {
        auto got = ct::remote::list_audit_page(*files_.store, args_, "acct-1", "dev-own", *files_.metadata);
        if (!got || got->entries.size() != 50)
            throw std::runtime_error("the page was not read");
    }

  private:
    ct::bench::ApprovalsBenchStore files_;
    ct::records::QueryAuditArgs args_;
};

void BM_AuditPage(benchmark::State& state) {
    AuditChain chain(static_cast<int>(state.range(0)));
    std::vector<std::chrono::steady_clock::duration> pages, hashes;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        chain.page();
        pages.push_back(std::chrono::steady_clock::now() - start);
        state.PauseTiming();
        start = std::chrono::steady_clock::now();
        chain.hash_chain();
        hashes.push_back(std::chrono::steady_clock::now() - start);
        state.ResumeTiming();
    }
    const double page = ct::bench::median_time<std::milli>(pages);
    const double hash = ct::bench::median_time<std::milli>(hashes);
    state.counters["page_ms"] = page;
    state.counters["hash_chain_ms"] = hash;
    state.counters["ratio_to_hashing"] = hash > 0 ? page / hash : 0;
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AuditPage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
