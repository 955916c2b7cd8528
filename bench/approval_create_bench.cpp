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
#include "ct-remote/approval_create.hpp"
#include "ct-remote/software_identity_key.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "approvals_bench_store.hpp"
#include "support/key_signer.hpp"
#include "support/pairing_test_device.hpp"

namespace {

using ct::base::json::Json;
using ct::base::json::JsonBox;
using ct::remote::store::SqlValue;

constexpr std::int64_t kStart = 1'718'000'000;

class BenchClock final : public ct::remote::RemoteClock {
  public:
    std::int64_t now_unix_secs() const override { return now; }
    std::int64_t now = kStart;
};

class NoProduction final : public ct::remote::ApprovalProduction {
  public:
    bool agent_connected() override { return false; }
    boost::asio::awaitable<ct::base::Result<JsonBox>> open_remote_ui(std::string, JsonBox) override {
        co_return ct::base::coded_error("remote_ui_unavailable");
    }
    boost::asio::awaitable<ct::base::Result<JsonBox>> execute_approved_operation(JsonBox, ct::remote::ExecutionBinding,
                                                                                std::string) override {
        co_return JsonBox(Json::object());
    }
    using ct::remote::ApprovalProduction::session_alive;
    bool session_alive(std::uint32_t, std::uint32_t, std::string_view) override { return true; }
    ct::base::Status clear_sessions() override { return {}; }
    boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(std::string, JsonBox) override {
        co_return ct::base::coded_error("user_cancelled");
    }
};

std::shared_ptr<ct::platform::DeviceKey> identity_key() {
    Json metadata = Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    metadata["scalar"] = "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE";
    return ct::remote::software_key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata).value();
}

class NoDirectory final : public ct::remote::store::DeviceDirectoryStore {
  public:
    ct::base::Status verify_directory(std::string_view, const std::vector<ct::remote::store::DeviceListEntry>&) override {
        return {};
    }
    ct::base::Result<bool> stage_directory_update(std::string_view,
                                                  const std::vector<ct::remote::store::DeviceListEntry>&,
                                                  std::string_view) override {
        return false;
    }
    ct::base::Status finish_directory_update(std::string_view) override { return {}; }
    ct::base::Status abort_directory_update(std::string_view) override { return {}; }
};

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
                {SqlValue(final_rows), SqlValue(kStart)}))
            throw std::runtime_error("cannot fill the store");
        ct::remote::RuntimeParts parts;
        parts.store = std::make_unique<ct::remote::store::SqliteApprovalStore>(ct::remote::store::SqliteStoreParts{
            std::move(*opened), files_.metadata, std::make_shared<NoDirectory>(),
            ct::remote::OutboundContext{"dev-own", "acct-1", clock_, identity_key()}});
        parts.clock = clock_;
        parts.production = std::make_shared<NoProduction>();
        Json own = ct::test::device_record_value("dev-own");
        parts.own_device = JsonBox(std::move(own));
        parts.account_id = "acct-1";
        runtime_ = std::make_shared<ct::remote::RemoteRuntime>(std::move(parts));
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
    std::shared_ptr<BenchClock> clock_ = std::make_shared<BenchClock>();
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
