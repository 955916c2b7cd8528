// The owner's account recovery on a running helper, over a helper's real remote folder
// installed as the process's runtime, the real relay control queue and the scripted relay
// client answering from the model of the relay's accounts (account "acct-1" holds the road's
// old code).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/ops/account_recover.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "first_set_up_fixture.hpp"
#include "recovery_fixture.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlOp;

class AccountRecoverOp : public RecoveryRoadTest {
  protected:
    void SetUp() override {
        RecoveryRoadTest::SetUp();
        reset_remote_for_tests();
    }
    void TearDown() override {
        fresh.reset();
        reset_remote_for_tests();
        RecoveryRoadTest::TearDown();
    }

    // A helper on `account`, installed, with its vault published to the host.
    void start_helper(std::string account) {
        folder = std::make_unique<HelperFolder>(std::move(account));
        runtime = folder->outcome.runtime;
        host = install_helper_folder(*folder);
    }

    Json params(std::string account = "acct-1", std::optional<std::string> code = {},
                std::string url = "https://relay.example/") {
        Json out = Json::object();
        out["account_id"] = ct::base::json::text(account);
        out["recovery_code"] = ct::base::json::text(code.value_or(old_code));
        out["relay_url"] = ct::base::json::text(url);
        return out;
    }

    ct::base::Result<Json> call(const Json& given, RemoteCaller caller = RemoteCaller::cli,
                                std::shared_ptr<RemoteRuntime> on = nullptr) {
        return run(recover_remote_account(host, caller, given, on ? on : runtime, &queue));
    }

    std::string relay_url_setting() { return installed_relay_url_setting(); }

    std::vector<ct::records::RecoverAccountRequest> recoveries() const { return recovery_bodies(); }

    // A machine that never set remote approval up, recovered with a software identity.
    void start_fresh_machine() {
        fresh = std::make_unique<FirstSetUpHost>(std::make_shared<ct::test::TestClock>(kRecoveryNow));
        host = fresh->host;
        runtime = nullptr;
    }
    Json software_params(std::optional<std::string> code = {}) {
        Json out = params("acct-1", std::move(code));
        out["software"] = true;
        return out;
    }

    bool kept_anywhere(std::string_view secret) { return fresh->keeps(secret); }

    std::unique_ptr<FirstSetUpHost> fresh;
    std::unique_ptr<HelperFolder> folder;
    std::shared_ptr<RemoteRuntime> runtime;
    std::shared_ptr<RemoteHostState> host;
};

TEST_F(AccountRecoverOp, RefusalsBeforeTheRelay) {
    start_helper("unregistered:first");
    struct Case {
        const char* name;
        Json given;
        RemoteCaller caller;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"agent, malformed", Json("x"), RemoteCaller::agent, "forbidden"},
        {"hook", params(), RemoteCaller::hook, "forbidden"},
        {"mcp", params(), RemoteCaller::mcp, "forbidden"},
        {"relay", Json(nullptr), RemoteCaller::relay, "forbidden"},
        {"a string", Json("x"), RemoteCaller::cli, "invalid_json"},
        {"a number", Json(5), RemoteCaller::cli, "invalid_json"},
        {"null", Json(nullptr), RemoteCaller::cli, "invalid_json"},
        {"257-byte account", params(std::string(257, 'a')), RemoteCaller::cli, "invalid_recovery"},
        {"account with a tab", params("acct\t1"), RemoteCaller::cli, "invalid_recovery"},
        {"31-byte code", params("acct-1", code_of_bytes(0x11, 31)), RemoteCaller::cli, "invalid_recovery"},
        {"relay over http", params("acct-1", std::nullopt, "http://relay.example/"), RemoteCaller::cli,
         "invalid_relay_url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recovery_outcome(call(c.given, c.caller)), c.code);
    }
    EXPECT_EQ(recovery_outcome(run(recover_remote_account(nullptr, RemoteCaller::cli, params(), runtime, &queue))),
              "remote_unavailable");
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_EQ(recovery_outcome(require_unpaired_mark(*runtime)), "pairing_requires_unpaired_device");
}

TEST_F(AccountRecoverOp, ARegisteredHelperIsNotRecoveredWithoutARecordedRecovery) {
    start_helper("acct-old");
    EXPECT_EQ(recovery_outcome(call(params())), "remote_already_initialized");
    // Also for the account it holds, as long as no recovery for it was recorded.
    EXPECT_EQ(recovery_outcome(call(params("acct-old"))), "remote_already_initialized");
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_EQ(recovery_outcome(require_unpaired_mark(*runtime)), "pairing_requires_unpaired_device");
}

TEST_F(AccountRecoverOp, AProvisionalHelperTakesTheAccountOverAndARepeatIsARetry) {
    start_helper("unregistered:first");
    // The array form, `software` false.
    Json given = Json::array({"acct-1", ct::base::json::text(old_code), "https://relay.example/"});
    const auto reply = call(given);
    ASSERT_EQ(recovery_outcome(reply), "ok");

    const auto installed = remote_runtime_handle();
    ASSERT_NE(installed, runtime);
    EXPECT_EQ(installed->account_id(), "acct-1");
    EXPECT_EQ(recovery_outcome(runtime->lock_remote_state()), "remote_identity_changed");
    EXPECT_EQ(folder->row_accounts(), std::vector<std::string>{"acct-1"});
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    const std::string new_code = accounts.code("acct-1");
    ASSERT_NE(new_code, old_code);
    EXPECT_EQ(*reply, Json::parse(R"({"binding":{"relay_url":"https://relay.example","device_id":")" +
                                  installed->own_device_id() + R"(","account_id":"acct-1"},"recovery_code":")" +
                                  new_code + R"("})"));
    ASSERT_EQ(recoveries().size(), 1u);

    // Again for the same account, now with the new code: a retry on the runtime in force. The
    // relay already holds the device there, so nothing more is sent than the authentication.
    runtime = installed;
    const auto again = call(params("acct-1", new_code));
    ASSERT_EQ(recovery_outcome(again), "ok");
    EXPECT_EQ(remote_runtime_handle(), installed);
    EXPECT_EQ(recovery_outcome(installed->lock_remote_state()), "ok");
    EXPECT_EQ(again->at("recovery_code"), ct::base::json::text(new_code));
    EXPECT_EQ(recoveries().size(), 1u);
    EXPECT_TRUE(host->setup_lock.try_lock());
    host->setup_lock.unlock();
}

TEST_F(AccountRecoverOp, AFailedExchangeGivesTheReservationBackAndKeepsTheRecord) {
    start_helper("unregistered:first");
    EXPECT_EQ(recovery_outcome(call(params("acct-1", code_of_bytes(0x22)))), "forbidden");
    EXPECT_EQ(remote_runtime_handle(), runtime);
    EXPECT_EQ(recovery_outcome(require_unpaired_mark(*runtime)), "pairing_requires_unpaired_device");
    EXPECT_EQ(recovery_outcome(runtime->lock_remote_state()), "ok");
    EXPECT_EQ(relay_url_setting(), "(none)");
    EXPECT_EQ(folder->row_accounts(), std::vector<std::string>{"unregistered:first"});
    EXPECT_NE(folder->stored_text(ct::vault::kRemoteRecoveryPreparedNamespace), "(absent)");
    // The next attempt with the right code goes through on the same runtime.
    EXPECT_EQ(recovery_outcome(call(params())), "ok");
    EXPECT_EQ(remote_runtime_handle()->account_id(), "acct-1");
}

TEST_F(AccountRecoverOp, AHelperHoldingAnotherDeviceIsNotReserved) {
    start_helper("unregistered:first");
    auto peer = folder->own();
    peer.device_id = "dev-peer";
    {
        auto connection = store::open_state_store(folder->dir / std::string(store::kStateFileName));
        ASSERT_TRUE(connection.ok());
        ASSERT_EQ(recovery_outcome(store::insert_device(*connection, peer, "unregistered:first", kRecoveryNow)), "ok");
    }
    EXPECT_EQ(recovery_outcome(call(params())), "pairing_requires_unpaired_device");
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_EQ(recovery_outcome(runtime->lock_remote_state()), "ok");
}

TEST_F(AccountRecoverOp, OnAFreshMachineRefusalsMakeNothing) {
    start_fresh_machine();
    struct Case {
        const char* name;
        Json given;
        RemoteCaller caller;
        const char* code;
    };
    Json tab = software_params();
    tab["account_id"] = "acct\t1";
    Json long_account = software_params();
    long_account["account_id"] = ct::base::json::text(std::string(257, 'a'));
    const std::vector<Case> cases = {
        {"agent, malformed", Json(5), RemoteCaller::agent, "forbidden"},
        {"relay", software_params(), RemoteCaller::relay, "forbidden"},
        {"a string", Json("x"), RemoteCaller::cli, "invalid_json"},
        {"a number", Json(5), RemoteCaller::cli, "invalid_json"},
        {"null", Json(nullptr), RemoteCaller::cli, "invalid_json"},
        {"257-byte account", long_account, RemoteCaller::cli, "invalid_recovery"},
        {"account with a tab", tab, RemoteCaller::cli, "invalid_recovery"},
        {"31-byte code", software_params(code_of_bytes(0x11, 31)), RemoteCaller::cli, "invalid_recovery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recovery_outcome(call(c.given, c.caller)), c.code);
    }
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_FALSE(fresh->vault_exists());
    EXPECT_FALSE(remote_runtime_handle());
}

TEST_F(AccountRecoverOp, AFreshMachineIsSetUpOntoTheAccountAndARepeatIsARetry) {
    start_fresh_machine();
    ::testing::internal::CaptureStderr();
    const auto reply = call(software_params());
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(recovery_outcome(reply), "ok");

    EXPECT_TRUE(fresh->vault_exists());
    const auto installed = remote_runtime_handle();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->account_id(), "acct-1");
    EXPECT_EQ(ct::base::json::text_member(installed->own_device(), "key_kind"), "software");
    EXPECT_EQ(relay_url_setting(), "https://relay.example");
    ASSERT_EQ(recoveries().size(), 1u);
    const std::string replacement(recoveries()[0].new_recovery_code.view());
    EXPECT_EQ(accounts.code("acct-1"), replacement);
    EXPECT_EQ(*reply, Json::parse(R"({"binding":{"relay_url":"https://relay.example","device_id":")" +
                                  installed->own_device_id() + R"(","account_id":"acct-1"},"recovery_code":")" +
                                  replacement + R"("})"));
    EXPECT_EQ(accounts.account_of(installed->own_device_id()), std::optional<std::string>("acct-1"));

    // Again, the relay not finding the device at first: a retry on the runtime in force, which
    // sends the replacement code of the first attempt again and rebinds nothing.
    bool forget_once = true;
    on_authenticate = [&](const ct::records::RelayControlJob& job) -> std::string {
        if (std::exchange(forget_once, false))
            return R"({"kind":"failure","value":"unauthorized"})";
        return accounts.authenticate(job);
    };
    runtime = installed;
    ::testing::internal::CaptureStderr();
    const auto again = call(software_params(replacement));
    logged += ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(recovery_outcome(again), "ok");
    EXPECT_EQ(remote_runtime_handle(), installed);
    EXPECT_EQ(recovery_outcome(installed->lock_remote_state()), "ok");
    ASSERT_EQ(recoveries().size(), 2u);
    EXPECT_EQ(recoveries()[1].new_recovery_code.view(), replacement);
    EXPECT_EQ(again->at("recovery_code"), ct::base::json::text(replacement));

    // Neither the owner's code nor its replacement is logged or kept where it can be read.
    for (const std::string& secret : {old_code, replacement}) {
        EXPECT_FALSE(kept_anywhere(secret));
        EXPECT_EQ(logged.find(secret), std::string::npos);
    }
    EXPECT_TRUE(host->setup_lock.try_lock());
    host->setup_lock.unlock();
}

TEST_F(AccountRecoverOp, AFailedRecoveryOnAFreshMachineLeavesARuntimeOnTheProvisionalAccount) {
    start_fresh_machine();
    // A code the relay does not hold.
    EXPECT_EQ(recovery_outcome(call(software_params(code_of_bytes(0x22)))), "forbidden");
    EXPECT_TRUE(fresh->vault_exists());
    const auto started = remote_runtime_handle();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->account_id().starts_with("unregistered:")) << started->account_id();
    ASSERT_EQ(recoveries().size(), 1u);
    const std::string first_replacement(recoveries()[0].new_recovery_code.view());

    // The next attempt takes the road of a running helper and sends the recorded replacement.
    runtime = started;
    ASSERT_EQ(recovery_outcome(call(software_params())), "ok");
    EXPECT_EQ(remote_runtime_handle()->account_id(), "acct-1");
    ASSERT_EQ(recoveries().size(), 2u);
    EXPECT_EQ(recoveries()[1].new_recovery_code.view(), first_replacement);
}

TEST_F(AccountRecoverOp, ASetUpThatDoesNotFinishIsRemoteMetadataUnavailableAndFreesTheLock) {
    start_fresh_machine();
    host->make_production = [](std::shared_ptr<const RemoteClock>) -> std::shared_ptr<HelperProduction> {
        throw std::runtime_error("no production");
    };
    EXPECT_EQ(recovery_outcome(call(software_params())), "remote_metadata_unavailable");
    EXPECT_FALSE(remote_runtime_handle());
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_TRUE(host->setup_lock.try_lock());
    host->setup_lock.unlock();
}

}  // namespace
}  // namespace ct::remote::testing
