// The road of an account recovery and of an enrollment: the real relay control queue, answered
// by the scripted relay client from a small model of the relay's accounts (which device is in
// which account, each account's recovery code), a remote vault in a private temporary folder,
// and a software identity key. For the rebinding, a helper's whole remote folder made by the
// real bootstrap.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay_job.hpp"
#include "ct-remote/identity/bootstrap.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/identity/keys.hpp"
#include "ct-remote/identity/recovery.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/runtime/startup_context.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-vault/write_lock.hpp"
#include "ct-vault/private_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "relay_fixture.hpp"
#include "support/in_memory_remote.hpp"

namespace ct::remote::testing {

using ct::base::json::Json;
using ct::records::RelayControlJob;
using ct::records::RelayControlOp;

inline constexpr std::string_view kRecoveryRelayUrl = "https://relay.example/";
inline constexpr std::int64_t kRecoveryNow = 1'780'000'000;

// A recovery code: unpadded base64url of 32 bytes of `fill`.
inline std::string code_of_bytes(std::uint8_t fill, std::size_t size = 32) {
    return ct::base::base64url_encode(std::vector<std::uint8_t>(size, fill));
}

inline std::string recovery_outcome(const ct::base::Status& status) {
    return status ? "ok" : status.error().code.value_or("(no code) " + status.error().message);
}
template <class T>
std::string recovery_outcome(const ct::base::Result<T>& result) {
    return result ? "ok" : result.error().code.value_or("(no code) " + result.error().message);
}

// The relay's accounts as the scripted relay answers from them.
class RelayAccounts {
  public:
    void place(const std::string& device_id, const std::string& account) {
        std::lock_guard lock(mutex_);
        devices_[device_id] = account;
    }
    void set_code(const std::string& account, const std::string& code) {
        std::lock_guard lock(mutex_);
        codes_[account] = code;
    }
    std::optional<std::string> account_of(const std::string& device_id) const {
        std::lock_guard lock(mutex_);
        const auto found = devices_.find(device_id);
        return found == devices_.end() ? std::nullopt : std::optional(found->second);
    }
    std::string code(const std::string& account) const {
        std::lock_guard lock(mutex_);
        const auto found = codes_.find(account);
        return found == codes_.end() ? "" : found->second;
    }

    // An authentication: the device's account, "unauthorized" for a device the relay does not know.
    std::string authenticate(const RelayControlJob& job) const {
        const auto account = account_of(std::get<0>(job.command.params).device_id);
        if (!account)
            return R"({"kind":"failure","value":"unauthorized"})";
        Json result = Json::parse(R"({"kind":"authenticated","value":{}})");
        result["value"]["account_id"] = ct::base::json::text(*account);
        return to_text(result);
    }

    // A recovery: with the account's current code the device moves into the account and the
    // code becomes the new one; the answer names both. Another code is "forbidden".
    std::string recover(const RelayControlJob& job) {
        const auto& body = std::get<2>(job.command.params);
        {
            std::lock_guard lock(mutex_);
            const auto found = codes_.find(body.account_id);
            if (found == codes_.end() || found->second != body.recovery_code.view())
                return R"({"kind":"failure","value":"forbidden"})";
            found->second = std::string(body.new_recovery_code.view());
            devices_[body.device.device_id] = body.account_id;
        }
        return recovered_text(true, body.account_id, body.device.device_id, std::string(body.new_recovery_code.view()));
    }

    static std::string recovered_text(bool ok, const std::string& account, const std::string& device,
                                      const std::string& code) {
        Json value = Json::object();
        value["ok"] = ok;
        value["account_id"] = ct::base::json::text(account);
        value["device_id"] = ct::base::json::text(device);
        value["recovery_code"] = ct::base::json::text(code);
        Json result = Json::object();
        result["kind"] = "recovered";
        result["value"] = std::move(value);
        return to_text(result);
    }
    static std::string to_text(const Json& value) { return ct::base::json::to_std(ct::base::json::write_compact(value)); }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> devices_;
    std::map<std::string, std::string> codes_;
};

// The `relay_url` setting of the installed runtime: "(none)" without one, "(locked out)" when
// its state cannot be locked.
inline std::string installed_relay_url_setting() {
    auto state = remote_runtime_handle()->lock_remote_state();
    if (!state)
        return "(locked out)";
    auto got = store::store_get_setting<std::string>(store::sqlite_store_of(state->store()).value()->db(), "relay_url");
    if (!got || !*got)
        return "(none)";
    return **got;
}

// The relay's completion of `initiator`'s offer for the joiner of `job`, which it takes into
// `account` (an answer without an account when none).
inline std::string relay_pair_completed(RelayAccounts& accounts, const RelayControlJob& job,
                                        const ct::records::DeviceRecord& initiator, std::optional<std::string> account,
                                        std::int64_t expires_at) {
    const auto& body = std::get<ct::records::PairCompleteRequest>(job.command.params);
    if (account)
        accounts.place(body.joiner.device_id, *account);
    Json value = Json::object();
    value["pairing_id"] = "pair-7";
    value["initiator"] = ct::records::to_value(initiator);
    if (account)
        value["account_id"] = ct::base::json::text(*account);
    value["expires_at"] = expires_at;
    Json result = Json::object();
    result["kind"] = "pair_completed";
    result["value"] = std::move(value);
    return RelayAccounts::to_text(result);
}

// Whether the request's signature verifies over its proof with the device's identity key.
inline bool recovery_proof_verifies(const ct::records::RecoverAccountRequest& body) {
    ct::records::RecoverAccountProof proof;
    proof.account_id = body.account_id;
    proof.device = body.device;
    proof.nonce = body.nonce;
    proof.new_recovery_code_hash = ct::records::recovery_code_hash(body.new_recovery_code.view());
    const auto input = ct::records::to_canonical_json(proof);
    const auto sig = ct::base::base64url_decode(body.sig);
    if (!input || !sig)
        return false;
    const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(input->data()), input->size());
    return ct::records::verify_device_signature(body.device, message, *sig).ok();
}

// The software identity services the real start-up hands the bootstrap.
inline BootstrapServices software_bootstrap_services(std::shared_ptr<const RemoteClock> clock) {
    BootstrapServices services;
    services.keys = std::make_shared<const DeviceKeyProvider>(nullptr, std::vector<ct::platform::DeviceKeyRole>{}, true);
    services.identity_keys = std::make_shared<IdentityKeyStore>(services.keys);
    services.clock = std::move(clock);
    return services;
}

inline BootstrapParams new_identity_params(std::string account_id) {
    return BootstrapParams{std::move(account_id), "build box", "a long recovery password",
                           ct::records::DeviceOs(ct::records::DeviceOsName::linux)};
}

// The relay road with the model answering authentications and recoveries, a remote vault and
// this device's software identity.
class RecoveryRoad : public ct::test::RelayRoad {
  public:
    RecoveryRoad() {
        accounts.set_code("acct-1", old_code);
        relay.respond(RelayControlOp::authenticate, [this](const RelayControlJob& job) { return on_authenticate(job); });
        relay.respond(RelayControlOp::recover_account, [this](const RelayControlJob& job) { return on_recover(job); });
    }

    // The owner's request for `account` with `code` at the relay of `url`.
    ct::base::Result<RecoveryRequest> request(std::string account = "acct-1", std::optional<std::string> code = {},
                                              std::string url = std::string(kRecoveryRelayUrl)) {
        ct::records::AccountRecoverIntent intent;
        intent.account_id = std::move(account);
        intent.recovery_code = ct::base::SecretString(code.value_or(old_code));
        intent.relay_url = std::move(url);
        return parse_recovery_request(intent, context.io().get_executor(), queue);
    }

    ct::base::Result<RecoveredAccount> recover(const RecoveryRequest& asked) {
        return prepare_account_recovery(asked, device, identity, vault);
    }

    std::optional<Json> prepared() const {
        auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteRecoveryPreparedNamespace);
        EXPECT_TRUE(stored.ok());
        if (!stored || !*stored)
            return std::nullopt;
        return Json(***stored);
    }
    void record_prepared(const Json& value) {
        ASSERT_EQ(recovery_outcome(ct::vault::put_private_metadata(vault, ct::vault::kRemoteRecoveryPreparedNamespace, value,
                                                              std::nullopt)),
                  "ok");
    }

    // The bodies of the recovery jobs sent so far.
    std::vector<ct::records::RecoverAccountRequest> recovery_bodies() const {
        std::vector<ct::records::RecoverAccountRequest> out;
        for (const auto& job : relay.jobs())
            if (job.command.op() == RelayControlOp::recover_account)
                out.push_back(std::get<2>(job.command.params));
        return out;
    }

    RelayAccounts accounts;
    std::string old_code = code_of_bytes(0x11);
    // How the relay answers; the model's by default.
    std::function<std::string(const RelayControlJob&)> on_authenticate = [this](const RelayControlJob& job) {
        return accounts.authenticate(job);
    };
    std::function<std::string(const RelayControlJob&)> on_recover = [this](const RelayControlJob& job) {
        return accounts.recover(job);
    };

    ct::vault::testing::TempDir vault_dir;
    ct::vault::Vault vault = ct::vault::testing::make_unlocked_vault(vault_dir.path());
    std::shared_ptr<const ct::platform::DeviceKey> identity = new_software_identity_key().value().key;
    ct::records::DeviceRecord device = ct::test::relay_device(*identity, "dev-1");
};

// A helper's remote folder as the bootstrap leaves it, in account "acct-old" unless another is named.
class HelperFolder {
  public:
    explicit HelperFolder(std::string account = "acct-old") { outcome = bootstrapped(new_identity_params(std::move(account))); }
    HelperFolder(const HelperFolder&) = delete;
    HelperFolder& operator=(const HelperFolder&) = delete;

    // What a start-up of the helper makes of the folder as it is now.
    BootstrapOutcome bootstrapped(std::optional<BootstrapParams> params = std::nullopt) {
        auto made = bootstrap_remote_state(BootstrapConfig{ApprovalConfig{}, std::move(params), dir.path()},
                                           software_bootstrap_services(clock), nullptr);
        EXPECT_EQ(recovery_outcome(made), "ok");
        return made ? std::move(*made) : BootstrapOutcome{};
    }

    RemoteRuntime& runtime() { return *outcome.runtime; }
    std::string device_id() { return runtime().own_device_id(); }
    ct::records::DeviceRecord own() { return ct::records::from_value<ct::records::DeviceRecord>(runtime().own_device()).value(); }

    // A statement through a connection of the test's own.
    void exec(std::string_view sql, const std::vector<store::SqlValue>& params = {}) {
        auto connection = store::open_state_store(dir / std::string(store::kStateFileName));
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(store::execute_sql_params(*connection, sql, params).ok()) << sql;
    }
    std::vector<std::string> row_accounts() {
        auto connection = store::open_state_store(dir / std::string(store::kStateFileName));
        std::vector<std::string> out;
        if (!connection)
            return out;
        (void)store::for_each_row(*connection, "SELECT account_id FROM devices ORDER BY id", {},
                                  [&](const store::Statement& row) {
                                      out.push_back(row.column_text(0).value());
                                      return ct::base::Status{};
                                  });
        return out;
    }
    std::string stored_text(std::string_view ns) {
        auto got = ct::vault::get_private_metadata(*outcome.vault, ns);
        if (!got || !*got)
            return "(absent)";
        return RelayAccounts::to_text(***got);
    }
    std::string stored_account(std::string_view ns) {
        auto got = ct::vault::get_private_metadata(*outcome.vault, ns);
        if (!got || !*got)
            return "(absent)";
        return std::string(ct::base::json::text_member(***got, "account").value_or("(none)"));
    }
    void erase(std::string_view ns) {
        ASSERT_TRUE(ct::vault::update_vault(*outcome.vault, [&](ct::vault::VaultData& data) -> ct::base::Status {
                        data.private_metadata.erase(std::string(ns));
                        return {};
                    }).ok());
    }
    void overwrite(std::string_view ns, const Json& value) {
        auto current = ct::vault::get_private_metadata(*outcome.vault, ns);
        ASSERT_TRUE(current.ok());
        ASSERT_EQ(recovery_outcome(ct::vault::put_private_metadata(*outcome.vault, ns, value, *current)), "ok") << ns;
    }
    std::string file_text(std::string_view name) {
        std::ifstream in(dir / std::string(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ct::vault::testing::TempDir dir;
    std::shared_ptr<ct::test::TestClock> clock = std::make_shared<ct::test::TestClock>(kRecoveryNow);
    BootstrapOutcome outcome;
};

// The service's start-up state over `folder` with its vault published, and the folder's
// runtime installed as the process's (the slot emptied first).
inline std::shared_ptr<RemoteHostState> install_helper_folder(HelperFolder& folder) {
    reset_remote_for_tests();
    auto host = std::make_shared<RemoteHostState>(folder.dir.path(), AgentKeyAccess{});
    EXPECT_EQ(recovery_outcome(host->remote_vault.publish(folder.outcome.vault)), "ok");
    InstalledRemote installed;
    installed.runtime = folder.outcome.runtime;
    EXPECT_EQ(recovery_outcome(install_remote_runtime(std::move(installed))), "ok");
    return host;
}

class RecoveryRoadTest : public ::testing::Test, public RecoveryRoad {
  protected:
    void SetUp() override { start_road(1); }
    void TearDown() override {
        stop_road();
        disarm_crash_points();
    }

    // A helper's remote folder whose device and identity the road's recoveries use from now on;
    // the relay knows the device in its first account.
    HelperFolder& helper() {
        if (!helper_) {
            helper_ = std::make_unique<HelperFolder>();
            device = helper_->own();
            identity = helper_->runtime().identity_key();
            accounts.place(helper_->device_id(), "acct-old");
        }
        return *helper_;
    }

  private:
    std::unique_ptr<HelperFolder> helper_;
};

class AccountRecovery : public RecoveryRoadTest {};

}  // namespace ct::remote::testing
