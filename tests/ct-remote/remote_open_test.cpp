// Opening a store for a runtime: the settings it writes, and each check that keeps a runtime
// from being built over a store, a vault or keys that disagree.
#include "ct-remote/runtime/remote_open.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-remote/state/device_key_signer.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

ct::records::PublicJwk public_of(const ct::platform::DeviceKey& key) { return device_key_public_jwk(key).value(); }

// `own` starts out in agreement with `identity` and `quick`, so a test that changes one member
// sees the refusal caused by that one disagreement. The members are public because the case table
// below reaches them through a RemoteOpen&, which a derived test class could not do with protected
// ones.
class RemoteOpen : public StoreTest {
  public:
    RemoteOpen() {
        own.device_id = "dev-self";
        own.label = "Desk";
        own.os = ct::records::DeviceOs::parse("linux");
        own.key_kind = ct::records::KeyKind::parse("software");
        own.dk_pub = public_of(*identity);
        own.ak_q = ct::records::ApprovalKey{public_of(*quick), ct::records::SignatureAlgorithm::ES256, Json::object()};
        // ak_q needs its approve_quick entry here; with caps emptied and ak_q kept, the open
        // answers invalid_device_capabilities.
        own.caps = {ct::records::DeviceCapability::parse("approve_quick")};
    }

    // Builds the inputs anew from the members on each call, so a test can change a member and ask
    // again over the same store. The fixed time is what freshly written settings carry as set_at.
    Status open_checks() {
        return verify_store_on_open(store(), StoreOpenInputs{own, "acct-1", config, *identity, quick.get(), nullptr,
                                                             directory, metadata, 1'718'000'000});
    }

    std::shared_ptr<ct::platform::DeviceKey> identity = software_key_of(0x11);
    std::shared_ptr<ct::platform::DeviceKey> quick = software_key_of(0x22);
    ct::records::DeviceRecord own;
    ApprovalConfig config;
    ScriptedDirectory directory;
};

// The first open finds no settings and writes both rows as `local`. The second may only fill in
// what is absent: rewriting would put epoch 7 back to 0 and per_session back to per_credential.
TEST_F(RemoteOpen, AFreshStoreGetsItsModeAndEpochFromLocalAndAReopenKeepsChangedOnes) {
    ASSERT_EQ(code_of(open_checks()), "ok");
    EXPECT_EQ(texts("SELECT key || ' ' || value_json || ' ' || set_by || ' ' || set_at FROM settings ORDER BY key"),
              (std::vector<std::string>{"epoch 0 local 1718000000", "mode \"per_credential\" local 1718000000"}));
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"verify acct-1 0"}));

    // Written in the name of another device at time 5, so set_by tells a kept row from one that
    // the reopen wrote again.
    ASSERT_EQ(code_of(put_setting_text(store(), "mode", "per_session", "dev-2", 5)), "ok");
    ASSERT_EQ(code_of(put_setting_u64(store(), "epoch", 7, "dev-2", 5)), "ok");
    ASSERT_EQ(code_of(open_checks()), "ok");
    EXPECT_EQ(texts("SELECT key || ' ' || value_json || ' ' || set_by FROM settings ORDER BY key"),
              (std::vector<std::string>{"epoch 7 dev-2", "mode \"per_session\" dev-2"}));
}

TEST_F(RemoteOpen, AChainRowWithoutItsReceiptInAuditLogKeepsTheRuntimeFromBeingBuilt) {
    ASSERT_EQ(code_of(append_audit_entry(store(), *vault_metadata, json_of(R"({"op":"paired"})"), 1)), "ok");
    // Passing here shows that chain row and receipt match, which leaves the removed file as the
    // one cause of the next refusal.
    ASSERT_EQ(code_of(open_checks()), "ok");
    std::filesystem::remove(vault->audit_path);
    const Status opened = open_checks();
    EXPECT_EQ(code_of(opened), "audit_receipt_missing");
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='mode'"), "\"per_credential\"")
        << "the first open wrote it; the failed one changed nothing";
}

TEST_F(RemoteOpen, AnOwnRecordThatDisagreesWithTheHeldKeysIsAnInvalidLocalIdentity) {
    struct Case {
        const char* label;
        std::function<void(RemoteOpen&)> change;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"ak_q differs from the quick key", [](RemoteOpen& t) { t.own.ak_q->pub = public_of(*software_key_of(0x33)); },
         "invalid_local_identity"},
        {"a quick key but no ak_q",
         [](RemoteOpen& t) {
             // The caps go with ak_q, so the record agrees with itself and the quick key still
             // held is the only contradiction.
             t.own.ak_q.reset();
             t.own.caps.clear();
         },
         "invalid_local_identity"},
        {"dk_pub of another key", [](RemoteOpen& t) { t.own.dk_pub = public_of(*software_key_of(0x44)); },
         "invalid_local_identity"},
        {"another key kind", [](RemoteOpen& t) { t.own.key_kind = ct::records::KeyKind::parse("tpm2"); },
         "invalid_local_identity"},
        {"no device id", [](RemoteOpen& t) { t.own.device_id.clear(); }, "invalid_local_identity"},
        {"caps without ak_q's capability", [](RemoteOpen& t) { t.own.caps.clear(); }, "invalid_device_capabilities"},
        {"ak_q equal to dk_pub",
         [](RemoteOpen& t) {
             // Record and held key are changed together, so they still match each other; what is
             // refused is the identity key serving as the quick key.
             t.own.ak_q->pub = t.own.dk_pub;
             t.quick = t.identity;
         },
         "identity_cannot_approve"},
    };
    for (const Case& c : cases) {
        RemoteOpen& self = *this;
        // `own` is copied whole and `quick` by pointer, and both are put back after each case so
        // that changes do not add up. `identity` is not saved because no case replaces it; a new
        // case that does must restore it as well.
        const ct::records::DeviceRecord saved = own;
        const auto saved_quick = quick;
        c.change(self);
        EXPECT_EQ(code_of(open_checks()), c.code) << c.label;
        own = saved;
        quick = saved_quick;
    }
    // The account id is an input of its own and not part of the record, so its empty case cannot
    // be a row of the table.
    EXPECT_EQ(code_of(verify_store_on_open(
                  store(), StoreOpenInputs{own, "", config, *identity, quick.get(), nullptr, directory, metadata, 1})),
              "invalid_local_identity");
    // The unchanged record still opens, so the refusals above came from the changes and left the
    // store usable.
    EXPECT_EQ(code_of(open_checks()), "ok");
}

TEST_F(RemoteOpen, ADirectoryThatRefusesTheDeviceRowsOrABadConfigurationStopsTheOpen) {
    directory.verify_answer = ct::base::coded_error("device_directory_mismatch");
    EXPECT_EQ(code_of(open_checks()), "device_directory_mismatch");
    // No mode row exists yet, so the directory is asked before the default settings are written.
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='mode'"), std::nullopt);

    directory.verify_answer = {};
    config.default_exp_s = 0;
    EXPECT_EQ(code_of(open_checks()), "invalid_approval_config");
    // The one call is from the first open; the second open stopped before it reached the
    // directory.
    EXPECT_TRUE(directory.calls.size() == 1u) << "the configuration is checked before anything else";
}

}  // namespace
}  // namespace ct::remote::store::testing

namespace ct::remote::store::testing {
namespace {

class RemoteOpenRuntime : public RemoteOpen {
  protected:
    // Opens a further connection to the fixture's database file on each call, because the runtime
    // takes the connection over. The shared keys and metadata stay with the fixture, so a test can
    // call this more than once.
    ct::base::Result<std::shared_ptr<RemoteRuntime>> open_runtime() {
        auto connection = open_state_store(db_path());
        EXPECT_TRUE(connection.ok());
        RuntimeOpenParts parts;
        parts.own_device = own;
        parts.account_id = "acct-1";
        parts.approval_config = config;
        parts.identity_key = identity;
        parts.quick_key = quick;
        // A directory of its own: changes to the fixture's `directory` do not reach a runtime
        // built here, and its `calls` do not show these opens.
        parts.directory = std::make_shared<ScriptedDirectory>();
        parts.metadata = vault_metadata;
        parts.clock = std::make_shared<ManualRemoteClock>();
        return open_remote_runtime(std::move(*connection), std::move(parts));
    }
};

TEST_F(RemoteOpenRuntime, AVerifiedStoreGivesARuntimeOverTheApprovalsDatabase) {
    const auto runtime = open_runtime();
    ASSERT_TRUE(runtime.ok()) << code_of(runtime);
    EXPECT_EQ((*runtime)->own_device_id(), "dev-self");
    EXPECT_EQ((*runtime)->account_id(), "acct-1");
    EXPECT_NE((*runtime)->quick_signer(), nullptr);
    EXPECT_EQ((*runtime)->strong_signer(), nullptr);
    auto state = (*runtime)->lock_remote_state();
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(sqlite_store_of(state->store()).ok());
    EXPECT_EQ(state->store().get_setting_string("mode").value(), std::optional<std::string>("per_credential"));
    EXPECT_TRUE(state->maps().retries.empty());
    EXPECT_FALSE(state->maps().relay_connected);
}

TEST_F(RemoteOpenRuntime, ItsTimerPassEndsAnExpiredPairingThroughTheStore) {
    const auto runtime = open_runtime();
    ASSERT_TRUE(runtime.ok()) << code_of(runtime);
    // A new ManualRemoteClock starts at the same time as the one inside the runtime, and nothing
    // here advances either, so this is the runtime's own now.
    const std::int64_t now = ManualRemoteClock().now_unix_secs();
    int wakes = 0;
    (*runtime)->add_waiter([&] { ++wakes; });
    {
        // The guard lives in its own scope because the timer pass takes the same lock.
        auto state = (*runtime)->lock_remote_state();
        ASSERT_TRUE(state.ok());
        PendingPairing& pending = state->maps().pairing.pending.emplace();
        // A pairing lasts through the second named by expires_at: at expires_at == now the first
        // pass keeps it, and at now - 1 the second pass ends it.
        pending.expires_at = now;
        pending.relay = RelayPairing{"pr-1", true};
    }
    ASSERT_TRUE((*runtime)->run_remote_timers().ok());
    EXPECT_EQ(wakes, 0) << "not expired while the clock is at its end";
    {
        auto state = (*runtime)->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().pairing.pending->expires_at = now - 1;
    }
    ASSERT_TRUE((*runtime)->run_remote_timers().ok());
    EXPECT_GE(wakes, 1);
    auto state = (*runtime)->lock_remote_state();
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->maps().pairing.pending.has_value());
    EXPECT_EQ(state->maps().pairing.last_outcome, Json::object({{"state", "failed"}, {"error", "expired"}}));
    auto sqlite = sqlite_store_of(state->store());
    ASSERT_TRUE(sqlite.ok());
    // Reads the chain over the runtime's own connection while the guard is held; the order by seq
    // is the order in which the entries were appended.
    auto statement = (*sqlite)->database()->db().prepare("SELECT json_extract(entry_json,'$.op') FROM remote_audit ORDER BY seq");
    ASSERT_TRUE(statement.ok());
    std::vector<std::string> ops;
    // An error ends the loop just as the last row does; the list is then too short and the
    // comparison below fails.
    for (;;) {
        auto row = statement->step();
        if (!row || !*row)
            break;
        auto op = statement->column_text(0);
        ops.push_back(op ? *op : "(not a text)");
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"pair_rejected", "pair_expired"}));
}

TEST_F(RemoteOpenRuntime, AFailedCheckBuildsNoRuntime) {
    own.label = "Moved";  // still the same keys: accepted
    ASSERT_TRUE(open_runtime().ok());
    identity = software_key_of(0x12);  // a key the record does not announce
    EXPECT_EQ(code_of(open_runtime()), "invalid_local_identity");
}

}  // namespace
}  // namespace ct::remote::store::testing
