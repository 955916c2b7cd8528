// Moving a helper's whole remote state to a recovered account: over a remote folder the real
// bootstrap made (software identity, vault, approvals database), the whole recovery with its
// rebinding, each edge of the rebinding, a stop part way finished by the next start-up, and
// the secrets that never leave the recovery's own buffers.
#include "ct-remote/identity/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/crash_points.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/write_lock.hpp"
#include "identity_fixture.hpp"
#include "recovery_fixture.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote::testing {
namespace {

namespace fs = std::filesystem;
using ct::records::DeviceRecord;

// Each case sets up a folder, optionally marks the runtime, disturbs something before or during
// the rebinding, and then compares four things: the code, the account of the device row, the
// account of the identity and whether the pending record was cleared.
TEST(AccountRebind, EachEdgeOfTheRebindingGivesItsCode) {
    const auto nothing = [](HelperFolder&) {};
    const struct {
        const char* name;
        // Whether the unpaired check runs first. It raises the flag that the rebinding requires,
        // so false gives a refusal with nothing moved.
        bool mark;
        std::function<void(HelperFolder&)> before;
        const char* point;  // empty: none
        // Runs inside the rebinding when the named point is reached, so it changes the state
        // between two steps.
        std::function<void(HelperFolder&)> at_point;
        const char* expected;
        // The account of the one device row afterwards. It moves after the vault records, so it
        // can still be "acct-old" when the identity is already on "acct-new".
        const char* row;
        const char* identity;  // the account of the identity afterwards
        // True when the pending record reads "null" at the end. A run that fails after writing it
        // leaves it in place, so the move can still be finished.
        bool marker_cleared;
    } cases[] = {
        {"the row in the account left", true, nothing, "", nothing, "ok", "acct-new", "acct-new", true},
        {"the row already in the recovered account", true,
         [](HelperFolder& f) { f.exec("UPDATE devices SET account_id='acct-new'"); }, "", nothing, "ok", "acct-new",
         "acct-new", true},
        {"the row in a third account", true,
         [](HelperFolder& f) { f.exec("UPDATE devices SET account_id='acct-x'"); }, "", nothing,
         "device_directory_mismatch", "acct-x", "acct-new", false},
        {"the pending record gone before it is cleared", true, nothing, "recovery.row",
         [](HelperFolder& f) { f.erase(ct::vault::kRemoteAccountRebindingNamespace); }, "device_directory_mismatch",
         "acct-new", "acct-new", false},
        {"no unpaired mark", false, nothing, "", nothing, "pairing_requires_unpaired_device", "acct-old", "acct-old",
         false},
        {"another device in the directory", true,
         [](HelperFolder& f) {
             auto directory = ct::records::from_value<ct::records::Directory>(
                                  Json::parse(f.stored_text(ct::vault::kRemoteDirectoryNamespace)))
                                  .value();
             // The peer is a copy of the device's own entry under another id. It is added after
             // the mark was set, so the rebinding has to look at the directory again and cannot
             // rely on the earlier check.
             auto peer = directory.records.front();
             peer.record.device_id = "dev-peer";
             directory.records.push_back(peer);
             f.overwrite(ct::vault::kRemoteDirectoryNamespace, ct::records::to_value(directory));
         },
         "", nothing, "pairing_requires_unpaired_device", "acct-old", "acct-old", false},
        {"the directory gone after its rewrite", true, nothing, "rebind.directory",
         [](HelperFolder& f) { f.erase(ct::vault::kRemoteDirectoryNamespace); }, "device_directory_mismatch",
         "acct-old", "acct-new", false},
        {"the directory unreadable after its rewrite", true, nothing, "rebind.directory",
         [](HelperFolder& f) { f.overwrite(ct::vault::kRemoteDirectoryNamespace, Json::parse(R"({"version":"x"})")); },
         "invalid_json", "acct-old", "acct-new", false},
        {"an approvals database others may write", true,
         [](HelperFolder& f) { ::chmod((f.dir / std::string(store::kStateFileName)).c_str(), 0666); }, "", nothing,
         "untrusted_state_file", "acct-old", "acct-new", false},
    };
    for (const auto& c : cases) {
        HelperFolder f;
        // Keeps the first runtime alive, so it can be compared with the new one below.
        const auto old_runtime = f.outcome.runtime;
        if (c.mark) {
            // The mark comes before the case's own change; in the other order the check itself
            // would refuse some of these states.
            ASSERT_EQ(recovery_outcome(require_unpaired_device(f.runtime())), "ok") << c.name;
        }
        c.before(f);
        // The callback refers to this round's folder and case, so it has to be disarmed before
        // they go away, even when its point was not reached.
        if (*c.point)
            arm_crash_point(c.point, CrashAction::run_callback, [&] { c.at_point(f); });
        auto rebound = rebind_recovered_account(f.runtime(), f.outcome.vault, f.dir.path(), "acct-new");
        disarm_crash_points();
        EXPECT_EQ(recovery_outcome(rebound), c.expected) << c.name;
        ::chmod((f.dir / std::string(store::kStateFileName)).c_str(), 0600);
        EXPECT_EQ(f.row_accounts(), std::vector<std::string>{c.row}) << c.name;
        // A late failure shows the order of the steps: with the untrusted database the identity is
        // already "acct-new", the row is still "acct-old" and the pending record remains.
        EXPECT_EQ(f.stored_account(ct::vault::kRemoteIdentityNamespace), c.identity) << c.name;
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace) == "null", c.marker_cleared) << c.name;
        // The old runtime keeps its account and stays shut while it is marked.
        EXPECT_EQ(old_runtime->account_id(), "acct-old") << c.name;
        if (!rebound)
            continue;
        auto& fresh = **rebound;
        // Success hands back a new runtime object with the same device, key and clock; the account
        // is what differs.
        EXPECT_NE(&fresh, old_runtime.get()) << c.name;
        EXPECT_EQ(fresh.account_id(), "acct-new") << c.name;
        EXPECT_EQ(fresh.own_device(), old_runtime->own_device()) << c.name;
        EXPECT_EQ(fresh.identity_key(), old_runtime->identity_key()) << c.name;
        EXPECT_EQ(fresh.clock_handle(), old_runtime->clock_handle()) << c.name;
        EXPECT_EQ(f.stored_account(ct::vault::kRemoteDirectoryNamespace), "acct-new") << c.name;
        // Remote work can go on with the new runtime, while the old one still refuses its lock, so
        // a holder of the old one cannot act for the account that was left.
        EXPECT_EQ(recovery_outcome(fresh.lock_remote_state()), "ok") << c.name;
        EXPECT_EQ(recovery_outcome(old_runtime->lock_remote_state()), "remote_identity_changed") << c.name;
    }
}

TEST(AccountRebind, AHelperHoldingAnotherDeviceIsNeitherMarkedNorRebound) {
    HelperFolder f;
    auto peer = f.own();
    peer.device_id = "dev-peer";
    {
        // The inner scope closes this second connection before the check reads the database.
        auto connection = store::open_state_store(f.dir / std::string(store::kStateFileName));
        ASSERT_TRUE(connection.ok());
        ASSERT_EQ(recovery_outcome(store::insert_device(*connection, peer, "acct-old", kRecoveryNow)), "ok");
    }
    EXPECT_EQ(recovery_outcome(require_unpaired_device(f.runtime())), "pairing_requires_unpaired_device");
    // Compares the whole vault file, so a pending record written before the refusal would show.
    const std::string vault_before = f.file_text("vault.enc");
    EXPECT_EQ(recovery_outcome(rebind_recovered_account(f.runtime(), f.outcome.vault, f.dir.path(), "acct-new")),
              "pairing_requires_unpaired_device");
    EXPECT_EQ(f.file_text("vault.enc"), vault_before);
    EXPECT_EQ(f.row_accounts(), (std::vector<std::string>{"acct-old", "acct-old"}));
}

TEST(AccountRebind, AStopPartWayIsFinishedByTheNextStartUp) {
    // One point after each step of the move; at each of them a different part of the state has
    // already changed.
    for (const char* point : {"rebind.marker", "rebind.identity", "rebind.directory", "recovery.row"}) {
        HelperFolder f;
        // Lets go of the parent's runtime and vault, so the child and the later start-up each open
        // the folder themselves.
        f.outcome = BootstrapOutcome{};
        const int status = run_in_child([&] {
            auto child = f.bootstrapped();
            // The exit codes tell failures apart: 7 is a failed set-up, 8 a rebinding that
            // returned an error, and 0 one that finished without reaching the point.
            if (!child.runtime || !require_unpaired_device(*child.runtime))
                ::_exit(7);
            // Armed after the child's own start-up, so just the rebinding can reach the point.
            arm_crash_point(point, CrashAction::exit_process);
            ::_exit(rebind_recovered_account(*child.runtime, child.vault, f.dir.path(), "acct-new") ? 0 : 8);
        });
        // 137 is the exit code of the armed stop, which shows that the child ended at the point
        // and not elsewhere.
        ASSERT_EQ(status, 137) << point;
        // An ordinary start-up, with no call to the rebinding. From each of the four stops it must
        // reach the same end: row, identity and directory on the new account and the pending
        // record cleared.
        f.outcome = f.bootstrapped();
        ASSERT_TRUE(f.outcome.runtime) << point;
        EXPECT_EQ(f.runtime().account_id(), "acct-new") << point;
        EXPECT_EQ(f.row_accounts(), std::vector<std::string>{"acct-new"}) << point;
        EXPECT_EQ(f.stored_account(ct::vault::kRemoteIdentityNamespace), "acct-new") << point;
        EXPECT_EQ(f.stored_account(ct::vault::kRemoteDirectoryNamespace), "acct-new") << point;
        EXPECT_EQ(f.stored_text(ct::vault::kRemoteAccountRebindingNamespace), "null") << point;
    }
}

}  // namespace
}  // namespace ct::remote::testing
