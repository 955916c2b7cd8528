// Moving this device to another account: the marker, the vault records and the device row (a
// run stopped after each step is finished by the start-up: remote_bootstrap_test); and the
// check that the device is still unpaired, with the flag that holds remote work off meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/directory_store.hpp"
#include "identity_fixture.hpp"

namespace ct::remote::testing {
namespace {

// The expected row texts below spell this account out, as in "dev-local unregistered:dev-local",
// so they must change with it.
constexpr std::string_view kProvisional = "unregistered:dev-local";
constexpr std::string_view kRegistered = "acct-real";

// The pending record: the account left, the account to reach and the device that moves. "from" is
// kept because the database step later uses it to recognise the row.
Json marker_of(std::string_view from, std::string_view to, std::string_view device_id) {
    Json marker = Json::object();
    marker["from"] = ct::base::json::text(from);
    marker["to"] = ct::base::json::text(to);
    marker["device_id"] = ct::base::json::text(device_id);
    return marker;
}

// A provisional identity alone in its directory, and its row in the database.
void provisional(RemoteFolder& f) {
    // The 2 is the directory's revision. Moving the account leaves it alone, and a test below
    // checks for that same 2.
    f.seed_alone(kProvisional, 2);
    // The vault steps do not need this row; the database step does, and it looks for it under the
    // account being left.
    f.insert_row(f.local, kProvisional);
}

// Compares both accounts as one value, so a half-finished move fails as a whole and shows both
// sides.
struct RecordAccounts {
    std::string identity;
    std::string directory;
    bool operator==(const RecordAccounts&) const = default;
};

RecordAccounts accounts_of(RemoteFolder& f) { return {f.stored_identity().account, f.stored_directory().account}; }

// GoogleTest finds this through the type's namespace, so it has to stay beside RecordAccounts. A
// failure then prints "identity account / directory account" instead of raw bytes.
void PrintTo(const RecordAccounts& a, std::ostream* os) { *os << a.identity << " / " << a.directory; }

// The limit counts bytes, not characters. Control characters are judged after UTF-8 decoding:
// U+0085 and U+00A0 both begin with the byte c2, yet the first is refused and the second accepted,
// so a test of single bytes would not do.
TEST(AccountRebinding, TheNewAccountHoldsOneTo256BytesWithoutAControlCharacter) {
    const struct {
        const char* name;
        std::string account;
        const char* result;
    } cases[] = {
        {"256 bytes", std::string(256, 'a'), "ok"},
        {"257 bytes", std::string(257, 'a'), "pairing_requires_unpaired_device"},
        {"empty", "", "pairing_requires_unpaired_device"},
        {"U+0007", "acct\x07", "pairing_requires_unpaired_device"},
        {"U+0085", "acct\xc2\x85", "pairing_requires_unpaired_device"},
        {"U+00A0", "acct\xc2\xa0", "ok"},
        {"U+007F", "acct\x7f", "pairing_requires_unpaired_device"},
        {"not UTF-8", "acct\xff", "pairing_requires_unpaired_device"},
    };
    for (const auto& c : cases) {
        RemoteFolder f;
        provisional(f);
        // Taken before the call, so a refusal can be shown to have changed no record at all, not
        // just to have left the marker out.
        const std::string before = f.vault_bytes();
        EXPECT_EQ(code_of(ct::remote::rebind_identity_to_account(*f.vault, c.account, f.local)), c.result) << c.name;
        if (std::string_view(c.result) == "ok") {
            // This call moves the identity and the directory together. The database row is not
            // part of it and waits for finish_store_rebinding.
            EXPECT_EQ(accounts_of(f), (RecordAccounts{c.account, c.account})) << c.name;
            // After success the marker is still pending, with the old account as its "from"; the
            // database step clears it.
            EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace),
                      compact(marker_of(kProvisional, c.account, kLocalId)))
                << c.name;
        } else {
            // "(absent)" means that the marker was never written, unlike "null", which is what a
            // finished move leaves behind.
            EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), "(absent)") << c.name;
            EXPECT_EQ(f.vault_bytes(), before) << c.name;
        }
    }
}

TEST(AccountRebinding, OnlyADeviceAloneInItsDirectoryWithItsOwnRecordIsRebound) {
    // The same device id under another label. It shows that the caller's whole record must equal
    // the one stored with the identity, not just its id.
    DeviceRecord relabelled = device(kLocalId, "Laptop");
    const struct {
        const char* name;
        // Builds the vault's state. No database row is needed, since these refusals come from the
        // vault step.
        std::function<void(RemoteFolder&)> arrange;
        bool with_other_record;
        const char* result;
    } cases[] = {
        {"two entries",
         [](RemoteFolder& f) { f.seed(kProvisional, {DirectoryEntry{f.local, false}, DirectoryEntry{f.peer, false}}); },
         false, "pairing_requires_unpaired_device"},
        {"its only entry revoked", [](RemoteFolder& f) { f.seed(kProvisional, {DirectoryEntry{f.local, true}}); },
         false, "pairing_requires_unpaired_device"},
        {"a record that is not the identity's", [](RemoteFolder& f) { f.seed_alone(kProvisional); }, true,
         "pairing_requires_unpaired_device"},
        {"no identity", [](RemoteFolder&) {}, false, "remote_metadata_unavailable"},
        {"an identity that is a text",
         [](RemoteFolder& f) {
             // Seeds a full state first and then spoils the identity, so the unreadable record is
             // the one thing wrong.
             f.seed_alone(kProvisional);
             f.overwrite(ct::vault::kRemoteIdentityNamespace, Json("me"));
         },
         false, "invalid_json"},
        {"no directory",
         [](RemoteFolder& f) {
             // Writes the identity alone, so the refusal comes from the missing directory. A
             // missing record gives remote_metadata_unavailable, while a record that is present
             // but unreadable gives invalid_json.
             f.overwrite(ct::vault::kRemoteIdentityNamespace,
                         ct::records::to_value(identity_of(kProvisional, f.local)));
         },
         false, "remote_metadata_unavailable"},
    };
    for (const auto& c : cases) {
        RemoteFolder f;
        c.arrange(f);
        const std::string before = f.vault_bytes();
        EXPECT_EQ(code_of(ct::remote::rebind_identity_to_account(*f.vault, kRegistered,
                                                                 c.with_other_record ? relabelled : f.local)),
                  c.result)
            << c.name;
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), "(absent)") << c.name;
        // The refusals come before the first write, so a caller may correct the state and try
        // again.
        EXPECT_EQ(f.vault_bytes(), before) << c.name;
    }
}

// A marker that is absent, null, a text or an array is not a pending move, and both steps then
// succeed without doing anything. An object with bad members is treated differently: it is
// refused, as a test below shows.
TEST(AccountRebinding, ApplyingWithoutAPendingMarkerWritesNothing) {
    for (const char* marker : {"", "null", R"("acct-real")", R"(["a","b","c"])"}) {
        RemoteFolder f;
        provisional(f);
        // The empty string stands for a vault with no marker, so nothing is written in that case.
        if (*marker != '\0')
            f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, json_of(marker));
        const std::string before = f.vault_bytes();
        EXPECT_EQ(code_of(ct::remote::apply_account_rebinding(*f.vault)), "ok") << marker;
        EXPECT_EQ(f.vault_bytes(), before) << marker;
        // The database step follows the same rule: with nothing pending, the row keeps its
        // account.
        EXPECT_EQ(code_of(ct::remote::finish_store_rebinding(*f.vault, f.db(), f.stored_identity())), "ok") << marker;
        EXPECT_EQ(f.row_accounts(), std::vector<std::string>{"dev-local unregistered:dev-local"}) << marker;
        EXPECT_EQ(f.vault_bytes(), before) << marker;
    }
}

// Applying can be repeated: after a stop the start-up may run it over records that have already
// moved, and must neither fail nor change them again.
TEST(AccountRebinding, ApplyingTheSameMarkerTwiceGivesTheSameRecords) {
    RemoteFolder f;
    provisional(f);
    f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, marker_of(kProvisional, kRegistered, kLocalId));
    ASSERT_EQ(code_of(ct::remote::apply_account_rebinding(*f.vault)), "ok");
    const std::string identity = f.stored_text(ct::vault::kRemoteIdentityNamespace);
    const std::string directory = f.stored_text(ct::vault::kRemoteDirectoryNamespace);
    EXPECT_EQ(accounts_of(f), (RecordAccounts{std::string(kRegistered), std::string(kRegistered)}));
    // The directory keeps the revision it was seeded with, although its account changed.
    EXPECT_EQ(f.stored_directory().revision, 2u);

    // This time both records are already on the "to" account, which counts as done and not as a
    // mismatch.
    ASSERT_EQ(code_of(ct::remote::apply_account_rebinding(*f.vault)), "ok");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteIdentityNamespace), identity);
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryNamespace), directory);
    // The marker waits for the database step.
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace),
              compact(marker_of(kProvisional, kRegistered, kLocalId)));
}

TEST(AccountRebinding, AMalformedMarkerIsRefusedEveryTimeAndStaysForTheOwner) {
    // One byte over the limit of 256. The marker's "to" is held to the same bounds as an account
    // passed to the rebinding, so a stored marker is not simply believed.
    const std::string long_to(257, 'a');
    Json without_to = marker_of(kProvisional, kRegistered, kLocalId);
    // Tests a member that is missing, apart from one that is empty or of the wrong type.
    without_to.erase("to");
    Json numeric_from = marker_of(kProvisional, kRegistered, kLocalId);
    numeric_from["from"] = 7;
    const struct {
        const char* name;
        Json marker;
        // Chooses a directory with a second device; the marker itself is well formed in that case.
        bool two_entries;
    } cases[] = {
        {"\"to\" of 257 bytes", marker_of(kProvisional, long_to, kLocalId), false},
        {"\"to\" empty", marker_of(kProvisional, "", kLocalId), false},
        {"\"to\" missing", without_to, false},
        {"\"from\" a number", numeric_from, false},
        {"the device id of another device", marker_of(kProvisional, kRegistered, kPeerId), false},
        {"a directory of two entries", marker_of(kProvisional, kRegistered, kLocalId), true},
        {"records on neither account", marker_of("unregistered:other", kRegistered, kLocalId), false},
    };
    // The last case has a valid marker, but the records are on "unregistered:dev-local", which is
    // neither its "from" nor its "to", so it cannot belong to this state.
    for (const auto& c : cases) {
        RemoteFolder f;
        if (c.two_entries)
            f.seed(kProvisional, {DirectoryEntry{f.local, false}, DirectoryEntry{f.peer, false}});
        else
            f.seed_alone(kProvisional);
        f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, c.marker);
        const std::string before = f.vault_bytes();
        // Runs twice because a refusal must not change what the next run sees: the answer stays
        // the same at every start-up.
        for (int run = 0; run < 2; ++run)
            EXPECT_EQ(code_of(ct::remote::apply_account_rebinding(*f.vault)), "device_directory_mismatch") << c.name;
        EXPECT_EQ(f.vault_bytes(), before) << c.name;
        // The marker is kept as it was, so the state that caused the refusal can still be looked
        // at.
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), compact(c.marker)) << c.name;
    }
}

TEST(AccountRebinding, APendingMarkerForTheSameAccountKeepsItsFirstFromAndAnotherAccountWaits) {
    RemoteFolder f;
    provisional(f);
    // An earlier run in this process recorded the decision and moved the identity, then stopped.
    const Json marker = marker_of(kProvisional, kRegistered, kLocalId);
    f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, marker);
    // The identity is now on the new account and the directory still on the provisional one, which
    // is the state between the two vault writes.
    f.overwrite(ct::vault::kRemoteIdentityNamespace, ct::records::to_value(identity_of(kRegistered, f.local)));

    const std::string before = f.vault_bytes();
    // While a move to one account is pending, a move to another is refused before anything is
    // written; otherwise the records could end up divided between accounts.
    EXPECT_EQ(code_of(ct::remote::rebind_identity_to_account(*f.vault, "acct-other", f.local)),
              "device_directory_mismatch");
    EXPECT_EQ(f.vault_bytes(), before);

    // Asking again for the pending account takes the move up where it stopped. A marker written
    // afresh from the identity would have "acct-real" as its "from", and the row, still on
    // "unregistered:dev-local", would no longer match.
    EXPECT_EQ(code_of(ct::remote::rebind_identity_to_account(*f.vault, kRegistered, f.local)), "ok");
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), compact(marker));
    EXPECT_EQ(accounts_of(f), (RecordAccounts{std::string(kRegistered), std::string(kRegistered)}));
    // With its first "from" the row still matches and moves.
    EXPECT_EQ(code_of(ct::remote::finish_store_rebinding(*f.vault, f.db(), f.stored_identity())), "ok");
    EXPECT_EQ(f.row_accounts(), std::vector<std::string>{"dev-local acct-real"});
    // Clearing the marker is the last act of the move, done once the row has its new account.
    EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), "null");
}

// The step moves one row, and just when it is the single row in the table, belongs to this device
// and is on the marker's "from" account. In the other cases the rows and the marker stay as they
// were.
TEST(AccountRebinding, TheDatabaseStepNeedsExactlyOneDeviceRowThatMoves) {
    const struct {
        const char* name;
        std::function<void(RemoteFolder&)> arrange;
        const char* result;
        // Each text is a device id, a space and the account. Two rows are refused even though the
        // device's own row would match.
        std::vector<std::string> rows;  // afterwards
    } cases[] = {
        {"the one row", [](RemoteFolder&) {}, "ok", {"dev-local acct-real"}},
        {"two rows", [](RemoteFolder& f) { f.insert_row(f.peer, kProvisional); }, "device_directory_mismatch",
         {"dev-local unregistered:dev-local", "dev-peer unregistered:dev-local"}},
        {"no row", [](RemoteFolder& f) { f.exec("DELETE FROM devices"); }, "device_directory_mismatch", {}},
        {"the row on a third account",
         [](RemoteFolder& f) { f.exec("UPDATE devices SET account_id='acct-third'"); }, "device_directory_mismatch",
         {"dev-local acct-third"}},
        {"the row of another device",
         [](RemoteFolder& f) {
             f.exec("DELETE FROM devices");
             f.insert_row(f.peer, kProvisional);
         },
         "device_directory_mismatch", {"dev-peer unregistered:dev-local"}},
        {"a marker whose from is not a text",
         [](RemoteFolder& f) {
             Json marker = marker_of(kProvisional, kRegistered, kLocalId);
             // An object whose "from" is null is a faulty marker and not a finished one, so the
             // step refuses it instead of returning success.
             marker["from"] = nullptr;
             f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, marker);
         },
         "device_directory_mismatch", {"dev-local unregistered:dev-local"}},
    };
    for (const auto& c : cases) {
        RemoteFolder f;
        provisional(f);
        f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, marker_of(kProvisional, kRegistered, kLocalId));
        // The vault records move first, as in a real run, so each failure below comes from the
        // database side or from the changed marker.
        ASSERT_EQ(code_of(ct::remote::apply_account_rebinding(*f.vault)), "ok") << c.name;
        // Comes after the vault step; a changed marker set up earlier would already be refused
        // there.
        c.arrange(f);
        // Read after the case's change, because one case replaces the marker and its own version
        // is what must survive.
        const std::string marker = f.stored_text(ct::vault::kRemoteAccountRebindingNamespace);
        EXPECT_EQ(code_of(ct::remote::finish_store_rebinding(*f.vault, f.db(), f.stored_identity())), c.result)
            << c.name;
        EXPECT_EQ(f.row_accounts(), c.rows) << c.name;
        // Success leaves "null". After a refusal the marker is still pending, so the next start-up
        // meets the same decision.
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace),
                  std::string_view(c.result) == "ok" ? "null" : marker)
            << c.name;
    }
}

// The first use adds one statement to the connection's cache and the second finds it there, so the
// count rises by 1 in all and not by 2.
TEST(AccountRebinding, TheRowStatementComesFromTheStatementCache) {
    RemoteFolder f;
    const std::size_t before = f.db().db().cached_statements();
    {
        // The inner scope gives the statement up before the count is read and before it is asked
        // for again.
        auto statement = ct::remote::rebind_device_account(f.db());
        ASSERT_TRUE(statement.ok());
        EXPECT_EQ(statement->parameter_count(), 3);
    }
    EXPECT_EQ(f.db().db().cached_statements(), before + 1);
    { ASSERT_TRUE(ct::remote::rebind_device_account(f.db()).ok()); }
    EXPECT_EQ(f.db().db().cached_statements(), before + 1);
}

// Each step writes over the value it read earlier. If another writer has changed that value in
// between, the step fails and leaves the newer value in place.
TEST(AccountRebinding, AnotherWriterBetweenTwoStepsKeepsItsValue) {
    {
        RemoteFolder f;
        provisional(f);
        f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, marker_of(kProvisional, kRegistered, kLocalId));
        // Differs from the seeded directory by its revision, 3 instead of 2, which is enough for
        // the write to be refused.
        const Json theirs = ct::records::to_value(f.directory_of(kProvisional, {DirectoryEntry{f.local, false}}, 3));
        // The callback falls between the identity's write and the directory's, so the directory
        // changes after it was read and before it is replaced.
        arm_crash_point("rebind.identity", CrashAction::run_callback,
                        [&] { f.overwrite(ct::vault::kRemoteDirectoryNamespace, theirs); });
        EXPECT_EQ(code_of(ct::remote::apply_account_rebinding(*f.vault)), "remote_metadata_unavailable");
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteDirectoryNamespace), compact(theirs));
    }
    {
        RemoteFolder f;
        provisional(f);
        ASSERT_EQ(code_of(ct::remote::rebind_identity_to_account(*f.vault, kRegistered, f.local)), "ok");
        // The same device and "from" but another target. Clearing it blindly would lose a move
        // that someone else has just recorded.
        const Json theirs = marker_of(kProvisional, "acct-other", kLocalId);
        // Falls between the change of the row and the clearing of the marker.
        arm_crash_point("rebind.row", CrashAction::run_callback,
                        [&] { f.overwrite(ct::vault::kRemoteAccountRebindingNamespace, theirs); });
        EXPECT_EQ(code_of(ct::remote::finish_store_rebinding(*f.vault, f.db(), f.stored_identity())),
                  "remote_metadata_unavailable");
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), compact(theirs));
    }
}

// The runtime's store as the unpaired-device check reaches it: the approvals database and
// nothing else of the store's interface.
class DatabaseOnlyStore final : public ApprovalStore {
  public:
    explicit DatabaseOnlyStore(store::RemoteStore db) : db_(std::move(db)) {}
    // Points into this object, so it is valid as long as the runtime that owns the store.
    store::RemoteStore* database() noexcept override { return &db_; }

    // From here on the members refuse with state_unavailable. A check that used one of them would
    // fail the "ok" cases below instead of quietly passing.
    ct::base::Result<PendingApproval> load_pending_approval(std::string_view) override { return refused(); }
    ct::base::Status mark_approved_unused(std::string_view) override { return refused(); }
    ct::base::Status mark_executed(std::string_view) override { return refused(); }
    ct::base::Status mark_claimed(std::string_view, std::int64_t) override { return refused(); }
    ct::base::Status consume_approval_tx(std::string_view, PendingState) override { return refused(); }
    ct::base::Result<JsonBox> load_device(std::string_view) override { return refused(); }
    ct::base::Result<std::vector<JsonBox>> list_trusted_devices() override { return refused(); }
    ct::base::Result<std::optional<ct::ipc::Settings>> get_local_settings() override { return refused(); }
    ct::base::Result<std::optional<std::string>> get_setting_string(std::string_view) override { return refused(); }
    ct::base::Result<std::optional<std::uint64_t>> get_setting_u64(std::string_view) override { return refused(); }
    ct::base::Status put_local_settings(const ct::ipc::Settings&, std::string_view, std::int64_t) override {
        return refused();
    }
    ct::base::Status put_mode_setting(std::string_view, std::string_view, std::int64_t) override { return refused(); }
    ct::base::Result<std::unique_ptr<StateTransaction>> begin_state_transaction() override { return refused(); }
    ct::base::Status commit_state_transaction(std::unique_ptr<StateTransaction>) override { return refused(); }
    ct::base::Status set_local_grant_mode(StateTransaction&, const ct::ipc::Settings&, std::string_view) override {
        return refused();
    }
    ct::base::Status append_remote_audit(std::string_view, const Json&) override { return refused(); }
    ct::base::Status run_remote_timers(std::int64_t) override { return refused(); }
    // Has no way to report an error, so it answers that tracking is off.
    bool presence_tracking_on() override { return false; }

  private:
    // An Error converts both to a Status and to a Result of any type, so one function serves all
    // of the overrides.
    static ct::base::Error refused() { return ct::base::coded_error(store::kStateUnavailable); }
    store::RemoteStore db_;
};

// Hands the folder's open database to the runtime. The folder cannot use it afterwards, so rows
// have to be arranged before this call.
std::shared_ptr<RemoteRuntime> runtime_over(RemoteFolder& f, const DeviceRecord& own) {
    RuntimeParts parts;
    parts.store = std::make_unique<DatabaseOnlyStore>(std::move(*f.opened));
    // The moved-from store is dropped at once, so nothing can use the empty shell by mistake.
    f.opened.reset();
    parts.clock = std::make_shared<store::testing::ManualRemoteClock>();
    // The record the runtime takes for its own. The check compares it with the row in the
    // database, so passing a different one makes them disagree.
    parts.own_device = JsonBox(ct::records::to_value(own));
    return std::make_shared<RemoteRuntime>(std::move(parts));
}

// The lock lives just until the code has been read, so calls can follow each other without
// blocking.
std::string lock_code(RemoteRuntime& runtime) { return code_of(runtime.lock_remote_state()); }

// The check wants one device row, equal to the runtime's own record and not revoked, and no open
// work. Rows count by being there, whatever their state: an approval already "denied" still
// refuses. A presence hint is not work and does not stand in the way.
TEST(UnpairedDevice, AnyOtherDeviceOpenPairingOrPendingWorkRefusesTheChangeAndLeavesTheFlag) {
    // The statement is captured by value, because the returned function runs long after the
    // argument is gone.
    const auto row = [](std::string sql) { return [sql](RemoteFolder& f) { f.exec(sql); }; };
    const auto none = [](RemoteFolder&) {};
    const auto no_work = [](RemoteMaps&) {};
    const struct {
        const char* name;
        // Changes the database, before the runtime takes it over. Dropping a table makes the query
        // fail, which gives state_unavailable: work that cannot be counted is not taken as none.
        std::function<void(RemoteFolder&)> arrange_rows;
        // Changes the state held in memory, such as open pairings and running executions, which
        // the database does not show.
        std::function<void(RemoteMaps&)> arrange_state;
        bool other_own_record;
        const char* result;
    } cases[] = {
        {"its only row revoked", row("UPDATE devices SET revoked_at=1,trust='revoked'"), no_work, false,
         "pairing_requires_unpaired_device"},
        {"a second device", [](RemoteFolder& f) { f.insert_row(f.peer, kRegistered); }, no_work, false,
         "pairing_requires_unpaired_device"},
        {"no device row", row("DELETE FROM devices"), no_work, false, "pairing_requires_unpaired_device"},
        {"a row that is not the runtime's own record", none, no_work, true, "pairing_requires_unpaired_device"},
        {"an open pairing", none, [](RemoteMaps& m) { m.pairing.pending.emplace(); }, false,
         "pairing_requires_unpaired_device"},
        {"a staged execution", none,
         [](RemoteMaps& m) { (void)insert_or_wipe(m.retries, "a1", ExecutionBinding{"label", {}}); }, false,
         "pairing_requires_unpaired_device"},
        {"an execution in progress", none, [](RemoteMaps& m) { m.executions.insert("a1"); }, false,
         "pairing_requires_unpaired_device"},
        {"an execution result", none, [](RemoteMaps& m) { m.results.emplace("a1", JsonBox(Json::object())); }, false,
         "pairing_requires_unpaired_device"},
        {"a pending approval",
         row("INSERT INTO pending_approvals (id,kind,digest,nonce,canonical_json,exp,state,created_at,request_json,"
             "session_id,epoch) VALUES ('a1','use','d','n','{}',1,'denied',1,'{}','s',0)"),
         no_work, false, "pairing_requires_unpaired_device"},
        {"a grant",
         row("INSERT INTO grants (jti,iss,iss_alg,aud,level,max_tier,origin,sig,installed_at,object_json,"
             "authority_json) VALUES ('g1','i','ES256','a','quick','T1','o','s',1,'{}','{}')"),
         no_work, false, "pairing_requires_unpaired_device"},
        {"an issued grant",
         row("INSERT INTO issued_grants (jti,peer,level,max_tier,origin,issued_at) "
             "VALUES ('g1','p','quick','T1','o',1)"),
         no_work, false, "pairing_requires_unpaired_device"},
        {"an issued approval",
         row("INSERT INTO issued_approvals (approval_id,peer,kind,digest,decision,level,issued_at,summary_text) "
             "VALUES ('a1','p','use','d','allow','quick',1,'')"),
         no_work, false, "pairing_requires_unpaired_device"},
        {"an issued directive",
         row("INSERT INTO issued_directives (id,peer,op,issued_at) VALUES ('d1','p','lock',1)"), no_work, false,
         "pairing_requires_unpaired_device"},
        {"a directive",
         row("INSERT INTO directives (id,iss,op,args_json,applied_at,ok) VALUES ('d1','i','lock','{}',1,1)"), no_work,
         false, "pairing_requires_unpaired_device"},
        {"a nonce", row("INSERT INTO nonces (nonce,digest,used_at,exp) VALUES ('n1','d',1,2)"), no_work, false,
         "pairing_requires_unpaired_device"},
        {"an outbox row", row("INSERT INTO remote_outbox (envelope_json,exp) VALUES ('{}',2)"), no_work, false,
         "pairing_requires_unpaired_device"},
        {"the activity query failing", row("DROP TABLE remote_outbox"), no_work, false, "state_unavailable"},
        {"a presence hint only", none, [](RemoteMaps& m) { m.presence_hints["dev-peer"].received_at = 1; }, false, "ok"},
        {"nothing else", none, no_work, false, "ok"},
    };
    // Same id, other label: with the database row unchanged, this record alone makes the check
    // refuse.
    const DeviceRecord relabelled = device(kLocalId, "Laptop");
    for (const auto& c : cases) {
        RemoteFolder f;
        f.insert_row(f.local, kRegistered);
        c.arrange_rows(f);
        const auto runtime = runtime_over(f, c.other_own_record ? relabelled : f.local);
        {
            // Held in an inner scope, because the check takes the same lock itself and must find
            // it free.
            auto state = runtime->lock_remote_state();
            ASSERT_TRUE(state.ok()) << c.name;
            c.arrange_state(state->maps());
        }
        EXPECT_EQ(code_of(ct::remote::require_unpaired_device(*runtime)), c.result) << c.name;
        if (std::string_view(c.result) != "ok") {
            // A refused check leaves the flag down, so ordinary remote work continues as before.
            EXPECT_EQ(lock_code(*runtime), "ok") << c.name;
            continue;
        }
        // Success raises the flag, and from then on the lock is refused. Asking twice shows that
        // reading the flag does not use it up.
        EXPECT_EQ(lock_code(*runtime), "remote_identity_changed") << c.name;
        EXPECT_EQ(lock_code(*runtime), "remote_identity_changed") << c.name;
        // A second check finds the runtime held off as well.
        EXPECT_EQ(code_of(ct::remote::require_unpaired_device(*runtime)), "remote_identity_changed") << c.name;
        // The way back when the change of account is given up: the same runtime can be locked
        // again.
        ct::remote::clear_identity_changed_flag(*runtime);
        EXPECT_EQ(lock_code(*runtime), "ok") << c.name;
    }
}

// A runtime becomes marked when a holder of its state leaves by an exception, since the state may
// be half changed. Clearing the identity flag must not lift that mark.
TEST(UnpairedDevice, ClearingTheFlagOnAMarkedRuntimeReportsNothingAndChangesNothing) {
    RemoteFolder f;
    f.insert_row(f.local, kRegistered);
    const auto runtime = runtime_over(f, f.local);
    try {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        // Thrown while the lock is held, so unwinding releases it during an exception; that is
        // what marks the runtime.
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    // Returns no status, so the caller learns nothing of the mark here; the next lock reports it.
    ct::remote::clear_identity_changed_flag(*runtime);
    EXPECT_EQ(lock_code(*runtime), "state_unavailable");
    // The check passes on the lock's own code and does not turn it into
    // pairing_requires_unpaired_device, so a broken runtime is not mistaken for a paired one.
    EXPECT_EQ(code_of(ct::remote::require_unpaired_device(*runtime)), "state_unavailable");
}

}  // namespace
}  // namespace ct::remote::testing
