// Devices, nonces, the outbox and directory commits, with the device rename and the owner's
// grant mode as remote settings.
#include "ct-remote/store/device_rows.hpp"

#include "ct-records/canonical_request.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/store/audit_chain.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "store_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

struct AuditCall {
    std::string op;
    std::string members;
};

class StoreRows : public StoreTest {
  protected:
    ScriptedDirectory directory;
    ManualRemoteClock clock;
    std::vector<AuditCall> audited;
    DeviceRowsRuntime runtime{
        store(), directory, "acct-1", "dev-own", clock, [this](std::string_view op, Json members) -> Status {
            audited.push_back({std::string(op), compact(members)});
            return {};
        }};

    void add_device(std::string_view id, std::string_view account = "acct-1") {
        ASSERT_EQ(code_of(insert_device(store(), device(id), account, 100)), "ok");
    }
    std::int64_t rows(std::string_view table) { return number("SELECT COUNT(*) FROM " + std::string(table)); }
};

// Refuses a device whose quick approval key is its identity key.
Status distinct_keys(const ct::records::DeviceRecord& record) {
    if (record.ak_q && record.ak_q->pub == record.dk_pub)
        return ct::base::coded_error("invalid_key");
    return {};
}

TEST_F(StoreRows, ADeviceRowHoldsTheRecordsColumnsAndItsCanonicalText) {
    add_device("dev-1");
    EXPECT_EQ(texts("SELECT id || '|' || account_id || '|' || label || '|' || os || '|' || key_kind || '|' || "
                    "akq_alg || '|' || caps || '|' || trust || '|' || added_at FROM devices"),
              std::vector<std::string>{"dev-1|acct-1|Desk|linux|tpm2|ES256|[\"approve_quick\"]|verified_sas|100"});
    EXPECT_EQ(text("SELECT dk_pub FROM devices"), R"({"crv":"P-256","kty":"EC","x":"AAAA","y":"BBBB"})");
    EXPECT_EQ(text("SELECT akq_pub FROM devices"), R"({"crv":"P-256","kty":"EC","x":"CCCC","y":"DDDD"})");
    EXPECT_EQ(number("SELECT aks_pub IS NULL AND aks_alg IS NULL AND attestation IS NULL AND revoked_at IS NULL "
                     "FROM devices"),
              1);
    EXPECT_EQ(text("SELECT record_json FROM devices"), ct::records::canonical_json_bytes(device("dev-1")).value());

    EXPECT_EQ(code_of(insert_device(store(), device("dev-1"), "acct-1", 200)), "state_unavailable");
    ct::records::DeviceRecord unwritable = device("dev-2");
    unwritable.label = "\xff";
    EXPECT_EQ(code_of(insert_device(store(), unwritable, "acct-1", 200)), "invalid_json");
    EXPECT_EQ(rows("devices"), 1);
}

TEST_F(StoreRows, LoadingADeviceChecksPresenceRevocationAccountAndTrustInThatOrder) {
    add_device("ok");
    add_device("recovered");
    add_device("other-account", "acct-2");
    add_device("revoked-elsewhere", "acct-2");
    add_device("trust-revoked");
    add_device("odd-trust");
    add_device("bad-record", "acct-3");
    exec("UPDATE devices SET trust='recovery' WHERE id='recovered'");
    exec("UPDATE devices SET revoked_at=5 WHERE id='revoked-elsewhere'");
    exec("UPDATE devices SET trust='revoked' WHERE id='trust-revoked'");
    exec("UPDATE devices SET trust='pending' WHERE id='odd-trust'");
    exec("UPDATE devices SET record_json='{}' WHERE id='bad-record'");

    const std::pair<std::string, std::string> cases[] = {
        {"unknown", "unpaired_device"},
        {"ok", "ok"},
        {"recovered", "ok"},
        {"other-account", "untrusted_device"},
        {"revoked-elsewhere", "revoked_device"},
        {"trust-revoked", "revoked_device"},
        {"odd-trust", "untrusted_device"},
    };
    for (const auto& [id, code] : cases)
        EXPECT_EQ(code_of(load_device(store(), id, "acct-1")), code) << id;
    EXPECT_EQ(load_device(store(), "recovered", "acct-1")->device_id, "recovered");
    EXPECT_EQ(code_of(load_device(store(), "bad-record", "acct-3")), "invalid_json");

    const auto trusted = list_trusted_devices(store(), "acct-1");
    ASSERT_TRUE(trusted.ok());
    std::vector<std::string> ids;
    for (const auto& record : *trusted)
        ids.push_back(record.device_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ok", "recovered"}));
    EXPECT_EQ(code_of(list_trusted_devices(store(), "acct-3")), "invalid_json");
    EXPECT_EQ(code_of(list_devices(store())), "invalid_json");  // a bad row is never skipped
}

TEST_F(StoreRows, ANonceIsUsedOnceWhateverItsDigest) {
    EXPECT_EQ(code_of(record_nonce(store(), "n-1", "digest-a", 10, 20)), "ok");
    EXPECT_EQ(code_of(record_nonce(store(), "n-1", "digest-a", 10, 20)), "replay");
    EXPECT_EQ(code_of(record_nonce(store(), "n-1", "digest-b", 11, 30)), "replay");
    EXPECT_EQ(code_of(record_nonce(store(), "n-2", "digest-a", 10, 20)), "ok");
    EXPECT_EQ(rows("nonces"), 2);
}

TEST_F(StoreRows, TheSameEnvelopeTwiceGivesTwoOutboxRowsAndOneReceipt) {
    const auto envelope = ct::records::from_json<ct::records::Envelope>(kEnvelopeText);
    ASSERT_TRUE(envelope.ok());
    ASSERT_EQ(code_of(enqueue_outbox_envelope(store(), *envelope)), "ok");
    ASSERT_EQ(code_of(enqueue_outbox_envelope(store(), *envelope)), "ok");
    EXPECT_EQ(rows("remote_outbox"), 2);
    EXPECT_EQ(rows("remote_outbox_receipts"), 1);
    const std::string stored = *text("SELECT envelope_json FROM remote_outbox WHERE seq=1");
    EXPECT_EQ(stored, ct::records::canonical_json_bytes(*envelope).value());
    EXPECT_EQ(texts("SELECT envelope_hash || ' ' || stage || ' ' || exp FROM remote_outbox_receipts"),
              std::vector<std::string>{ct::records::sha256_hex(stored) + " pending 2"});
    EXPECT_EQ(number("SELECT SUM(exp) FROM remote_outbox"), 4);
}

TEST_F(StoreRows, ReconcilingRestoresTheDirectoryIntoAnEmptyTableOnly) {
    const std::vector<DeviceListEntry> entries{{device("dev-1"), false}, {device("dev-2"), true}};
    clock.now = 500;
    ASSERT_EQ(code_of(reconcile_devices_with_directory(store(), "acct-1", entries, directory, 500, distinct_keys)),
              "ok");
    EXPECT_EQ(directory.calls, std::vector<std::string>{"verify acct-1 2"});
    EXPECT_EQ(texts("SELECT id || ' ' || trust || ' ' || ifnull(revoked_at, '-') FROM devices ORDER BY id"),
              (std::vector<std::string>{"dev-1 verified_sas -", "dev-2 revoked 500"}));
    EXPECT_EQ(list_devices(store()).value(), entries);

    // A table with rows, an empty account or a refusing directory changes nothing.
    EXPECT_EQ(code_of(reconcile_devices_with_directory(store(), "acct-1", entries, directory, 600, distinct_keys)),
              "device_directory_mismatch");
    exec("DELETE FROM devices");
    EXPECT_EQ(code_of(reconcile_devices_with_directory(store(), "", entries, directory, 600, distinct_keys)),
              "device_directory_mismatch");
    directory.verify_answer = ct::base::coded_error("device_directory_mismatch");
    directory.calls.clear();
    EXPECT_EQ(code_of(reconcile_devices_with_directory(store(), "acct-1", entries, directory, 600, distinct_keys)),
              "device_directory_mismatch");
    EXPECT_EQ(directory.calls, std::vector<std::string>{"verify acct-1 2"});
    EXPECT_EQ(rows("devices"), 0);
}

TEST_F(StoreRows, AReconcileEntryWithABadKeySetRollsTheWholeRestoreBack) {
    ct::records::DeviceRecord reused = device("dev-2");
    reused.ak_q->pub = reused.dk_pub;
    const std::vector<DeviceListEntry> entries{{device("dev-1"), false}, {reused, false}};
    EXPECT_EQ(code_of(reconcile_devices_with_directory(store(), "acct-1", entries, directory, 1, distinct_keys)),
              "invalid_key");
    EXPECT_EQ(rows("devices"), 0);
    EXPECT_TRUE(store().db().autocommit());
}

TEST_F(StoreRows, AnUnchangedDeviceListStagesNothing) {
    add_device("dev-1");
    directory.stage_changes = false;
    {
        auto tx = begin_state_transaction(store(), metadata);
        ASSERT_TRUE(tx.ok());
        auto commit = stage_directory_commit(runtime);
        ASSERT_TRUE(commit.ok()) << code_of(commit);
        EXPECT_FALSE(commit->staged());
        EXPECT_EQ(commit->commit_id().size(), 22U);
        ASSERT_EQ(code_of(commit_state_transaction(std::move(*tx))), "ok");
        EXPECT_EQ(code_of(commit->finish()), "ok");
    }
    EXPECT_EQ(directory.calls, std::vector<std::string>{"stage acct-1 1"});
    EXPECT_EQ(rows("directory_commits"), 0);
}

TEST_F(StoreRows, AStagedRevisionIsFinishedAfterTheCommitOrAbortedWhenItFails) {
    add_device("dev-1");
    {
        auto tx = begin_state_transaction(store(), metadata);
        auto commit = stage_directory_commit(runtime);
        ASSERT_TRUE(commit.ok() && commit->staged());
        EXPECT_EQ(directory.staged_entries.size(), 1U);
        ASSERT_EQ(code_of(commit_state_transaction(std::move(*tx))), "ok");
        ASSERT_EQ(code_of(commit->finish()), "ok");
    }
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"stage acct-1 1", "finish"}));
    EXPECT_EQ(
        number("SELECT EXISTS(SELECT 1 FROM directory_commits WHERE id=?1)", {SqlValue(directory.last_commit_id)}), 1);

    directory.calls.clear();
    metadata.failing = {"begin"};
    {
        auto tx = begin_state_transaction(store(), metadata);
        auto commit = stage_directory_commit(runtime);
        ASSERT_TRUE(commit.ok() && commit->staged());
        ASSERT_TRUE(append_audit_entry(store(), metadata, json_of(R"({"op":"device_revoked"})"), 1).ok());
        EXPECT_EQ(code_of(commit_state_transaction(std::move(*tx))), "audit_unavailable");
        EXPECT_EQ(directory.calls, std::vector<std::string>{"stage acct-1 1"});
    }  // the handle is dropped unfinished
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"stage acct-1 1", "abort"}));
    EXPECT_EQ(rows("directory_commits"), 1);
}

TEST_F(StoreRows, ACommitIdThatCannotBeRecordedAbortsTheStagedRevisionAtOnce) {
    add_device("dev-1");
    exec("CREATE TEMP TRIGGER refuse_commit_ids BEFORE INSERT ON directory_commits BEGIN SELECT RAISE(FAIL, 'no'); END");
    auto tx = begin_state_transaction(store(), metadata);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(code_of(stage_directory_commit(runtime)), "state_unavailable");
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"stage acct-1 1", "abort"}));
}

TEST_F(StoreRows, ALabelIsCheckedAndStoredExactlyAsGiven) {
    add_device("dev-own");
    add_device("dev-2");
    const std::string hundred(100, 'x');
    struct Case {
        std::string name;
        std::string label;
        std::string code;
    };
    const Case cases[] = {
        {"100 bytes", hundred, "ok"},
        {"blanks around", "  Desk  ", "ok"},
        {"101 bytes", hundred + "x", "invalid_device_label"},
        {"blanks only", " \xe2\x80\x83 ", "invalid_device_label"},
        {"empty", "", "invalid_device_label"},
        {"a tab", "De\tsk", "invalid_device_label"},
        {"U+0085", "De\xc2\x85sk", "invalid_device_label"},
        {"DEL", "De\x7fsk", "invalid_device_label"},
        {"not UTF-8", "De\xffsk", "invalid_device_label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(rename_device(runtime, "dev-2", c.label)), c.code);
        if (c.code == "ok") {
            EXPECT_EQ(text("SELECT label FROM devices WHERE id='dev-2'"), c.label);
            EXPECT_EQ(load_device(store(), "dev-2", "acct-1")->label, c.label);
        }
    }
    EXPECT_EQ(rows("settings"), 0);  // another device's label is not this helper's

    clock.now = 777;
    ASSERT_EQ(code_of(rename_device(runtime, "dev-own", " Mine ")), "ok");
    EXPECT_EQ(texts("SELECT key || ' ' || value_json || ' ' || set_by || ' ' || set_at FROM settings"),
              std::vector<std::string>{"device_label \" Mine \" local 777"});
    EXPECT_EQ(code_of(rename_device(runtime, "dev-9", "Nine")), "unpaired_device");
}

TEST_F(StoreRows, TheGrantModeIsStoredAsSettingsAndAudited) {
    using ct::ipc::GrantMode;
    using ct::ipc::Settings;
    struct Case {
        std::string name;
        Settings settings;
        std::string code;
        std::string mode;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"8760 hours", {GrantMode::remember, 8760, 1.0}, "ok", "remember:8760h"},
        {"24 hours", {GrantMode::remember, 24, 5.0}, "ok", "remember:24h"},
        {"half an hour", {GrantMode::remember, 0.5, 5.0}, "ok", "remember:0.5h"},
        {"per session", {GrantMode::per_session, 8, std::nullopt}, "ok", "per_session"},
        {"8760.5 hours", {GrantMode::remember, 8760.5, 1.0}, "invalid_settings", ""},
        {"negative hours", {GrantMode::remember, -1, 1.0}, "invalid_settings", ""},
        {"hours not a number", {GrantMode::remember, nan, 1.0}, "invalid_settings", ""},
        {"a negative end", {GrantMode::remember, 8, -1.0}, "invalid_settings", ""},
        {"an endless end", {GrantMode::remember, 8, std::numeric_limits<double>::infinity()}, "invalid_settings", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM settings");
        audited.clear();
        clock.now = 900;
        EXPECT_EQ(code_of(set_local_grant_mode(runtime, c.settings, "remote:dev-9")), c.code);
        if (c.code != "ok") {
            EXPECT_EQ(rows("settings"), 0);
            EXPECT_TRUE(audited.empty());
            continue;
        }
        EXPECT_EQ(store_get_setting<std::string>(store(), "mode").value(), c.mode);
        EXPECT_EQ(store_get_setting<Settings>(store(), "local_settings").value(), c.settings);
        EXPECT_EQ(texts("SELECT set_by || ' ' || set_at FROM settings"),
                  (std::vector<std::string>{"remote:dev-9 900", "remote:dev-9 900"}));
        ASSERT_EQ(audited.size(), 1U);
        EXPECT_EQ(audited[0].op, "setting_changed");
        EXPECT_EQ(audited[0].members, R"({"by":"remote:dev-9","key":"mode"})");
    }
    ASSERT_EQ(code_of(set_local_grant_mode(runtime, {GrantMode::per_session, 8, std::nullopt}, "local")), "ok");
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key='local_settings'"),
              R"({"grant_mode":"per_session","remember_hours":8,"remember_until":null})");
}

TEST_F(StoreRows, TheGrantModesAuditEntryReachesTheChainThroughTheRuntimesAppend) {
    runtime.append_audit = [this](std::string_view op, Json members) -> Status {
        members["op"] = ct::base::json::text(op);
        members["account_id"] = "acct-1";
        members["source_device"] = "dev-own";
        return append_audit_entry(store(), metadata, std::move(members), clock.now_unix_secs());
    };
    clock.now = 1718000000;
    ASSERT_EQ(code_of(set_local_grant_mode(runtime, {ct::ipc::GrantMode::per_use, 8, std::nullopt}, "local")), "ok");
    EXPECT_EQ(text("SELECT entry_json FROM remote_audit"),
              R"({"account_id":"acct-1","audit_seq":1,"by":"local","key":"mode","op":"setting_changed",)"
              R"("source_device":"dev-own","ts_unix":1718000000})");
    EXPECT_EQ(code_of(verify_audit_chain(store())), "ok");
}

}  // namespace
}  // namespace ct::remote::store::testing
