// A remote runtime for the benchmarks over an ApprovalsBenchStore: device "dev-own" of
// account "acct-1", a clock the benchmark moves, and production and directory stand-ins that
// do nothing (no agent, no dialog, every session alive).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/device_directory.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "approvals_bench_store.hpp"
#include "support/key_signer.hpp"

namespace ct::bench {

// Both BenchClock and the creation benchmark's filled rows start from this value, so those rows
// are 30 seconds old when the first create() has moved the clock on.
inline constexpr std::int64_t kBenchStart = 1'718'000'000;

// Time stands still until a benchmark writes `now`. The field is a plain integer without a lock,
// so change it only while no other thread can be reading it.
class BenchClock final : public ct::remote::RemoteClock {
  public:
    std::int64_t now_unix_secs() const override { return now; }
    std::int64_t now = kBenchStart;
};

class NoProduction final : public ct::remote::ApprovalProduction {
  public:
    bool agent_connected() override { return false; }
    boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> open_remote_ui(std::string,
                                                                                     ct::base::json::JsonBox) override {
        // Ends at once with an error instead of waiting, so no run spends time on a dialog.
        co_return ct::base::coded_error("remote_ui_unavailable");
    }
    boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> execute_approved_operation(
        ct::base::json::JsonBox, ct::remote::ExecutionBinding, std::string) override {
        // Unlike the two dialog calls, this one succeeds, with an empty JSON object as the result.
        co_return ct::base::json::JsonBox(ct::base::json::Json::object());
    }
    using ct::remote::ApprovalProduction::session_alive;
    // The using-declaration above keeps the base's other session_alive overloads visible, which
    // this override would otherwise hide.
    bool session_alive(std::uint32_t, std::uint32_t, std::string_view) override { return true; }
    ct::base::Status clear_sessions() override { return {}; }
    boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(std::string,
                                                                                     ct::base::json::JsonBox) override {
        co_return ct::base::coded_error("user_cancelled");
    }
};

class NoDirectory final : public ct::remote::store::DeviceDirectoryStore {
  public:
    ct::base::Status verify_directory(std::string_view, const std::vector<ct::remote::store::DeviceListEntry>&) override {
        return {};
    }
    ct::base::Result<bool> stage_directory_update(std::string_view,
                                                  const std::vector<ct::remote::store::DeviceListEntry>&,
                                                  std::string_view) override {
        // A successful Result that holds false, not an error.
        return false;
    }
    ct::base::Status finish_directory_update(std::string_view) override { return {}; }
    ct::base::Status abort_directory_update(std::string_view) override { return {}; }
};

// The metadata is fixed, so each call builds from the same key material. value() throws if the
// metadata is refused, which ends the setup rather than giving a null key.
inline std::shared_ptr<ct::platform::DeviceKey> bench_identity_key() {
    ct::base::json::Json metadata = ct::base::json::Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    metadata["scalar"] = "MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE";
    return ct::remote::software_key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata).value();
}

// The runtime over the store of `files` (moved out of it), as dev-own of acct-1.
inline std::shared_ptr<ct::remote::RemoteRuntime> make_bench_runtime(ApprovalsBenchStore& files,
                                                                      const std::shared_ptr<BenchClock>& clock) {
    // Call this once per `files`: the move leaves its optional engaged but with a moved-from store
    // inside. `files` must also outlive the runtime, because its destructor deletes the folder
    // that holds the open database; CreationRuntime therefore resets its runtime first.
    ct::remote::RuntimeParts parts;
    parts.store = std::make_unique<ct::remote::store::SqliteApprovalStore>(ct::remote::store::SqliteStoreParts{
        std::move(*files.store), files.metadata, std::make_shared<NoDirectory>(),
        ct::remote::OutboundContext{"dev-own", "acct-1", clock, bench_identity_key()}});
    // The same clock object went into the OutboundContext above, so one write to `now` moves the
    // time for the store and the runtime together.
    parts.clock = clock;
    parts.production = std::make_shared<NoProduction>();
    // The device and account names here must match those in the OutboundContext; the creation
    // benchmark also pairs its phone under "acct-1".
    parts.own_device = ct::base::json::JsonBox(ct::test::device_record_value("dev-own"));
    parts.account_id = "acct-1";
    return std::make_shared<ct::remote::RemoteRuntime>(std::move(parts));
}

}  // namespace ct::bench
