// The device listing and renaming of the owner's command line, through the request entry and
// the dispatcher over a real runtime and approvals database; a device that renames itself
// through a directive is a second real runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-remote/state/change_subscription.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/ops/device_ops.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "engine_fixture.hpp"
#include "issuing_peers.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"

namespace ct::remote::store::testing {

namespace {

using ct::records::RemoteOp;

// The fields are the runtime budget, the uid, the pid and the kind of caller. The budget is what
// the status report gives back.
RemotePeer owner_cli() { return RemotePeer{kCallerRuntimeBudgetSeconds, 0, 0, RemoteCaller::cli}; }

class DeviceStatusAuditOps : public EngineTest {
  protected:
    // Takes the same road as a real request, through the entry with the dispatcher as its handler,
    // and runs it to its end before returning. Checks on who is calling are therefore part of
    // every answer. Tests pass another `peer` to see what an MCP caller gets.
    RemoteAnswer call(RemoteOp op, Json params, RemotePeer peer = owner_cli()) {
        RemoteRequest request;
        request.op = op;
        request.params = JsonBox(std::move(params));
        request.extra = JsonBox(Json::object());
        return ct::test::run_task(enter_remote_request(std::move(request), runtime, peer, dispatch_remote_op));
    }
    // Adds this computer's own row, which the rename table needs to rename it like any other
    // device.
    void add_own_device() {
        EXPECT_EQ(code_of(insert_device(
                      store(), ct::records::from_value<ct::records::DeviceRecord>(engine_own_device()).value(),
                      kAccount, 1)),
                  "ok");
    }
    std::optional<std::string> label_of(const std::string& id) {
        return text("SELECT label FROM devices WHERE id=?1", {SqlValue(id)});
    }
    // The label is kept twice, in its own column and inside the record's JSON. A rename has to
    // change both, or readers of the two would disagree.
    std::optional<std::string> stored_label_of(const std::string& id) {
        return text("SELECT json_extract(record_json,'$.label') FROM devices WHERE id=?1", {SqlValue(id)});
    }
    // Asks the runtime for the label and not the devices table. A failure comes back in
    // parentheses, as in "(code)", so that it cannot pass for a label.
    std::string own_label() {
        auto state = runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        auto label = runtime->get_device_label(*state);
        return label ? *label : "(" + code_of(label) + ")";
    }
    // Counts over the whole audit chain, so a test that renames more than once compares the count
    // before and after.
    std::size_t renamed_entries() {
        const std::vector<std::string> ops = chain_ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "device_renamed"));
    }
    // The value is a JSON string and carries its quotes. It is a plain INSERT, meant to run once
    // in a store.
    void set_relay_url() {
        exec("INSERT INTO settings(key, value_json, set_by, set_at) VALUES('relay_url','\"https://relay.example\"',"
             "'local',1)");
    }
};

// Checks which source the listing trusts for each field, what one damaged record does to it, and
// who may ask.
TEST_F(DeviceStatusAuditOps, TheDeviceListing) {
    const RemoteAnswer empty = call(RemoteOp::devices_list, Json::object());
    ASSERT_TRUE(empty.ok) << empty.code;
    EXPECT_EQ(empty.result, json_of(R"({"devices":[]})"));

    // Added out of id order: the listing keeps the order the rows were added in.
    pair_with_caps("dev-zed", {"approve_quick"});
    pair_with_caps("dev-abe", {"execute"});
    // Sets the column alone; the record's JSON is not touched, and the listing must still say
    // revoked.
    exec("UPDATE devices SET revoked_at=5 WHERE id='dev-abe'");
    // The opposite case: the JSON claims a revocation and a verified attestation, while the column
    // `revoked_at` stays empty. The listing must show false and "unverified", so neither claim may
    // be taken from the JSON.
    exec("UPDATE devices SET record_json=json_set(record_json,'$.revoked',7,'$.attestation_status','verified') "
         "WHERE id='dev-zed'");
    // An unknown parameter is passed over, not refused.
    const RemoteAnswer listed = call(RemoteOp::devices_list, json_of(R"({"ignored":true})"));
    ASSERT_TRUE(listed.ok) << listed.code;
    const Json& devices = listed.result.at("devices");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].at("device_id"), "dev-zed");
    EXPECT_EQ(devices[0].at("revoked"), false);
    EXPECT_EQ(devices[0].at("attestation_status"), "unverified");
    EXPECT_EQ(devices[1].at("device_id"), "dev-abe");
    EXPECT_EQ(devices[1].at("revoked"), true);
    EXPECT_EQ(devices[1].at("attestation_status"), "unverified");
    EXPECT_EQ(devices[1].at("caps"), json_of(R"(["execute"])"));

    // Cuts the JSON off in the middle. One unreadable record fails the whole listing, so no
    // shortened list can pass for a complete one.
    exec("UPDATE devices SET record_json='{\"device_id\":' WHERE id='dev-abe'");
    const RemoteAnswer broken = call(RemoteOp::devices_list, Json::object());
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.code, "invalid_json");

    // The damaged record is still in the store here, so "forbidden" in place of "invalid_json"
    // shows that the caller is refused before the rows matter.
    EXPECT_EQ(call(RemoteOp::devices_list, Json::object(), RemotePeer{86400, 0, 4242, RemoteCaller::mcp}).code,
              "forbidden");
}

// Without a relay the owner is asked first and the label's rules and the device's existence are
// checked afterwards. With a relay an unknown device is refused before the question. An empty
// label is refused before either, even for a device that does not exist.
TEST_F(DeviceStatusAuditOps, RenamesOverTheEdgeCases) {
    add_own_device();
    pair_with_caps("dev-plain", {"approve_quick"});
    pair_with_caps("dev-runner", {"execute"});
    struct Case {
        const char* name;
        bool relay_url;
        std::string device_id;
        std::string label;
        // What the owner's prompt returns: a level that was confirmed, or the failure code of a
        // prompt that did not succeed.
        std::variant<ct::core::ApprovalLevel, std::string> confirmation;
        std::string code;  // "ok" or the failure
        bool asked;        // whether the owner was asked
    };
    // The length limit counts bytes: 100 pass and 101 fail. Blanks alone are no label, but blanks
    // around a text are kept, so " Runner " is stored as given. `dev-runner` has the cap "execute"
    // and is renamed here only without a relay; with one, the rename would go to the device as a
    // directive, which the next test covers.
    const Case cases[] = {
        {"an empty label, unknown device", false, "dev-nobody", "", ct::core::ApprovalLevel::strong,
         "invalid_device_label", false},
        {"an empty label", false, "dev-plain", "", ct::core::ApprovalLevel::strong, "invalid_device_label", false},
        {"blanks on the local path", false, "dev-plain", "   ", ct::core::ApprovalLevel::strong,
         "invalid_device_label", true},
        {"a control character", false, "dev-plain", "a\tb", ct::core::ApprovalLevel::strong, "invalid_device_label",
         true},
        {"101 bytes", false, "dev-plain", std::string(101, 'x'), ct::core::ApprovalLevel::strong,
         "invalid_device_label", true},
        {"a quick confirmation", false, "dev-plain", "Phone", ct::core::ApprovalLevel::quick, "insufficient_level",
         true},
        {"a cancelled confirmation", false, "dev-plain", "Phone", std::string("user_cancelled"), "user_cancelled",
         true},
        {"an unknown device on the local path", false, "dev-nobody", "Phone", ct::core::ApprovalLevel::strong,
         "unpaired_device", true},
        {"another device without a relay", false, "dev-runner", " Runner ", ct::core::ApprovalLevel::strong, "ok",
         true},
        {"an unknown device with a relay", true, "dev-nobody", "Phone", ct::core::ApprovalLevel::strong,
         "unpaired_device", false},
        {"a device that runs no directives", true, "dev-plain", "Phone", ct::core::ApprovalLevel::strong, "ok", true},
        {"this device, with a relay", true, std::string(kOwnDevice), "Study", ct::core::ApprovalLevel::strong, "ok",
         true},
        {"100 bytes", true, "dev-plain", std::string(100, 'y'), ct::core::ApprovalLevel::strong, "ok", true},
    };
    bool relay_set = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The relay setting is switched on at the first row that needs it and stays on for the
        // rest of the table.
        if (c.relay_url && !relay_set) {
            set_relay_url();
            relay_set = true;
        }
        // Stops the test if a row without a relay is added after one with it, since that row would
        // run with the setting still in place and check the wrong path.
        ASSERT_EQ(c.relay_url, relay_set) << "the cases without a relay come first";
        production->confirmation = c.confirmation;
        // Emptied for each row, so the count below speaks of this row's prompt alone.
        production->confirmations.clear();
        // Read before the call, because earlier rows have already renamed some of these devices.
        const std::optional<std::string> before = label_of(c.device_id);
        const std::size_t entries_before = renamed_entries();
        const RemoteAnswer answer =
            call(RemoteOp::devices_rename, Json{{"device_id", c.device_id}, {"label", c.label}});
        EXPECT_EQ(production->confirmations.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // The prompt shows the label exactly as it was sent, unchecked and untrimmed, also in
            // the rows where it is refused afterwards.
            EXPECT_EQ(production->confirmations[0].first, "rename_device");
            EXPECT_EQ(production->confirmations[0].second, (Json{{"device_id", c.device_id}, {"label", c.label}}));
        }
        // A refusal must leave no trace: the answer has the code, the label is as before and the
        // audit chain has not grown.
        if (c.code != "ok") {
            EXPECT_EQ(answer.code, c.code);
            EXPECT_EQ(label_of(c.device_id), before);
            EXPECT_EQ(renamed_entries(), entries_before);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.code;
        EXPECT_EQ(answer.result, Json::object());
        EXPECT_EQ(label_of(c.device_id), c.label);
        EXPECT_EQ(stored_label_of(c.device_id), c.label);
        // Exactly one entry for each rename; the entry read next is thus the one this row wrote.
        EXPECT_EQ(renamed_entries(), entries_before + 1);
        const auto entry = last_entry("device_renamed");
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["device_id"], c.device_id);
        EXPECT_EQ((*entry)["by"], "local");
    }
    // Renaming this computer also changes the setting its own label is read from. The last row
    // renames another device and so must leave "Study" standing.
    EXPECT_EQ(own_label(), "Study");
    EXPECT_EQ(text("SELECT set_by FROM settings WHERE key='device_label'"), "local");
}

// The device renames itself: the owner confirms the directive, not a rename here, and when
// the device does not answer in time the rename fails with the wait's code, the row here kept.
TEST_F(DeviceStatusAuditOps, ARenameTheDeviceMustRunItselfGoesToItAndDoesNotChangeTheRowHere) {
    // The directive needs a strong confirmation, so this device gets a signer for it, and its
    // record carries the matching public key and the cap "approve_strong".
    const auto strong = std::make_shared<ct::test::KeySigner>();
    Json own = engine_own_device();
    own["ak_s"] = strong->approval_key();
    own["caps"] = json_of(R"(["approve_strong"])");
    build_runtime({}, nullptr, std::move(own), nullptr, strong);
    pair_with_caps("dev-runner", {"execute"});
    set_relay_url();
    const std::optional<std::string> before = label_of("dev-runner");

    // Time here moves by hand: the sleeper advances this clock instead of waiting, so the whole
    // wait passes without real delay.
    ct::test::ManualClock monotonic;
    const auto sleeper = std::make_shared<ct::test::ManualSleeper>(monotonic);
    DirectiveWaitClock wait;
    // Turns the clock's milliseconds into the steady time the wait expects. It holds the clock by
    // reference, which is fine because the operation has ended before this function returns.
    wait.now = [&monotonic] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic.now_unix_millis()));
    };
    wait.sleeper = sleeper;
    // Calls the operation directly, because the way through the entry and the dispatcher has no
    // place for a wait clock.
    const RemoteAnswer answer = ct::test::run_task(
        devices_rename_op(Json{{"device_id", "dev-runner"}, {"label", "New"}}, runtime, std::move(wait)));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, "directive_result_timeout");
    // The wait gave up with the clock at 10'000 ms, which is ten seconds.
    EXPECT_EQ(monotonic.now_unix_millis(), 10'000);

    ASSERT_EQ(production->confirmations.size(), 1u);
    EXPECT_EQ(production->confirmations[0].first, "issue_directive");
    // The owner sees what will be signed: the device it is for, the operation, the new label and
    // the level required.
    const Json& asked = production->confirmations[0].second;
    EXPECT_EQ(asked.at("minimum_level"), "strong");
    EXPECT_EQ(asked.at("directive").at("aud"), "dev-runner");
    EXPECT_EQ(asked.at("directive").at("op"), "set_device_label");
    EXPECT_EQ(asked.at("directive").at("args"), json_of(R"({"label":"New"})"));
    // The timeout does not withdraw the directive. It stays recorded without a result, and its
    // envelope stays in the outbox, so a failed answer here does not mean that nothing was sent
    // out.
    EXPECT_EQ(number("SELECT COUNT(*) FROM issued_directives WHERE peer='dev-runner' AND op='set_device_label' "
                     "AND result_ok IS NULL"),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_outbox WHERE json_extract(envelope_json,'$.to')='dev-runner' "
                     "AND json_extract(envelope_json,'$.type')='directive'"),
              1);
    EXPECT_EQ(label_of("dev-runner"), before);
    EXPECT_EQ(renamed_entries(), 0u);
}

TEST_F(DeviceStatusAuditOps, ADeviceRevokedWhileTheOwnerConfirmsIsNotRenamed) {
    pair_with_caps("dev-plain", {"approve_quick"});
    // Runs while the owner's prompt is open. The device was in order when the request began, so
    // the rename must look at the row again after the confirmation and before writing.
    production->during_confirmation = [&] { exec("UPDATE devices SET revoked_at=9 WHERE id='dev-plain'"); };
    const RemoteAnswer answer = call(RemoteOp::devices_rename, Json{{"device_id", "dev-plain"}, {"label", "Late"}});
    EXPECT_EQ(answer.code, "revoked_device");
    EXPECT_NE(label_of("dev-plain"), "Late");
    EXPECT_EQ(renamed_entries(), 0u);
}

// Covers how the status differs by caller and which page requests of the audit list are refused.
TEST_F(DeviceStatusAuditOps, TheStatusReportAndTheAuditPages) {
    const RemoteAnswer cli = call(RemoteOp::status, json_of(R"({"ignored":true})"));
    ASSERT_TRUE(cli.ok) << cli.code;
    EXPECT_EQ(cli.result.at("runtime_budget_s"), kCallerRuntimeBudgetSeconds);
    EXPECT_EQ(cli.result.at("account_id"), kAccount);
    ASSERT_TRUE(cli.result.contains("pairing"));  // even with no pairing pending
    EXPECT_TRUE(cli.result.at("pairing").is_null());

    // The budget given back is the caller's own, here 50. For an MCP caller the `pairing` key is
    // missing altogether and not null, so it cannot even tell that the field exists.
    const RemoteAnswer mcp = call(RemoteOp::status, Json::object(), RemotePeer{50, kAgentUid, kAgentPid, RemoteCaller::mcp});
    ASSERT_TRUE(mcp.ok) << mcp.code;
    EXPECT_EQ(mcp.result.at("runtime_budget_s"), 50);
    EXPECT_FALSE(mcp.result.contains("pairing"));

    const RemoteAnswer page = call(RemoteOp::audit_list, json_of(R"({"since":0,"limit":5})"));
    ASSERT_TRUE(page.ok) << page.code;
    EXPECT_TRUE(page.result.at("entries").is_array());
    // Limits of 0 and 201 fall outside the range, and a cursor must be a number. The last one
    // gives `after` 3 together with `through` 2. All four are parsed and then refused as pages.
    for (const char* refused : {R"({"since":0,"limit":0})", R"({"since":0,"limit":201})",
                                R"({"since":0,"limit":5,"after":"1"})", R"({"since":0,"limit":5,"after":3,"through":2})"}) {
        const RemoteAnswer answer = call(RemoteOp::audit_list, json_of(refused));
        EXPECT_FALSE(answer.ok) << refused;
        EXPECT_EQ(answer.code, "invalid_page") << refused;
    }
    // `since` is required. Leaving it out fails while the parameters are read, hence a different
    // code from the page rules above.
    EXPECT_EQ(call(RemoteOp::audit_list, json_of(R"({"limit":5})")).code, "invalid_json");
}

// Without a relay the revocation stays in this store; the owner's strong confirmation first.
TEST_F(DeviceStatusAuditOps, ARevocationAsksTheOwnerAndRevokesTheDeviceHere) {
    pair_with_caps("dev-gone", {"approve_quick"});
    production->confirmation = ct::core::ApprovalLevel::quick;
    // A quick confirmation is too weak for a revocation, and the row must still be unrevoked
    // afterwards.
    EXPECT_EQ(call(RemoteOp::devices_revoke, json_of(R"({"device_id":"dev-gone"})")).code, "insufficient_level");
    EXPECT_EQ(number("SELECT COUNT(*) FROM devices WHERE id='dev-gone' AND revoked_at IS NULL"), 1);

    production->confirmation = ct::core::ApprovalLevel::strong;
    // Drops what the refused attempt recorded, so the count below is for the second call only.
    production->confirmations.clear();
    const RemoteAnswer revoked = call(RemoteOp::devices_revoke, json_of(R"({"device_id":"dev-gone"})"));
    ASSERT_TRUE(revoked.ok) << revoked.code;
    EXPECT_EQ(revoked.result, Json::object());
    ASSERT_EQ(production->confirmations.size(), 1u);
    EXPECT_EQ(production->confirmations[0].first, "revoke_device");
    EXPECT_EQ(number("SELECT COUNT(*) FROM devices WHERE id='dev-gone' AND revoked_at IS NOT NULL"), 1);

    // An id of the wrong type is refused as bad input and not as an unknown device.
    EXPECT_EQ(call(RemoteOp::devices_revoke, json_of(R"({"device_id":7})")).code, "invalid_json");
}

// This helper and a device that runs directives, each a real runtime: the test carries the
// directive to the device and its result back, as the relay would.
class DeviceRenameOnDevice : public ct::remote::testing::IssuingPeersTest {
  protected:
    // The relay address on `a` sends its rename out as a directive instead of a write to its own
    // table. The label's setting on `b` is not prepared, so the value found there later comes from
    // the directive.
    DeviceRenameOnDevice() {
        a.exec("INSERT INTO settings(key, value_json, set_by, set_at) VALUES('relay_url','\"https://relay.example\"',"
               "'local',1)");
        b.exec("INSERT INTO settings(key, value_json, set_by, set_at) VALUES('mode','\"per_use\"','local',1)");
    }

    // `dev-a` renames `dev-b` through the dispatcher, while a forwarder carries the directive
    // to `dev-b` once it is queued and the answer back.
    RemoteAnswer rename_b(const std::string& label) {
        // Both coroutines run on this one context and take turns: while the rename waits for the
        // device's result, the forwarder can work. They hold this function's locals by reference,
        // which stay alive because `run` returns only after both are done.
        boost::asio::io_context io;
        std::optional<RemoteAnswer> out;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // The subscription is made before the outbox is first looked at, so an envelope
                // queued between the look and the wait still wakes the loop.
                ChangeSubscription change(a.runtime(), co_await boost::asio::this_coro::executor);
                // Looks again after each wake, because a change may concern something other than
                // the outbox.
                while (a.outbox().empty())
                    (void)co_await change.channel().async_receive(ct::async::use_tuple);
                // The order is fixed: `b` has an answer to send only after the directive has
                // reached it.
                to_b = deliver(a, b);
                to_a = deliver(b, a);
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                RemoteRequest request;
                request.op = RemoteOp::devices_rename;
                request.params = JsonBox(Json{{"device_id", "dev-b"}, {"label", label}});
                request.extra = JsonBox(Json::object());
                out.emplace(co_await enter_remote_request(std::move(request), a.rt->runtime, owner_cli(),
                                                          dispatch_remote_op));
            },
            boost::asio::detached);
        io.run();
        // EXPECT, since this function returns a value; the failure built below then stands in for
        // the missing answer.
        EXPECT_TRUE(out.has_value());
        return out.value_or(RemoteAnswer::failure("none", "none"));
    }
    // Both stores have a row for `dev-b`, so the same question shows the label as either side
    // knows it. `at(0)` throws if the row is missing.
    std::string b_label_at(ct::remote::testing::IssuingPeer& holder) {
        return holder.texts("SELECT label FROM devices WHERE id='dev-b'").at(0);
    }
    std::size_t renamed_here() {
        const std::vector<std::string> ops = a.chain_ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "device_renamed"));
    }

    // The outcome of each delivered envelope, one list for each direction. They tell whether an
    // envelope was accepted, not whether the operation in it succeeded.
    std::vector<std::string> to_b;
    std::vector<std::string> to_a;
};

TEST_F(DeviceRenameOnDevice, TheDeviceRenamesItselfAndItsResultAnswers) {
    // The blanks at both ends make any trimming visible on the way: in the directive, in the
    // device's setting and in the row here.
    const RemoteAnswer answer = rename_b(" Laptop Two ");
    ASSERT_TRUE(answer.ok) << answer.code;
    EXPECT_EQ(answer.result, Json::object());
    EXPECT_EQ(to_b, std::vector<std::string>{"ok"});
    EXPECT_EQ(to_a, std::vector<std::string>{"ok"});

    // The owner confirmed the directive only; the device ran the rename under its own rule.
    const auto& asked = a.rt->production->confirmations;
    // One prompt in all on this side, so the rename did not ask a second time.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "issue_directive");
    EXPECT_EQ(b_label_at(b), " Laptop Two ");
    EXPECT_EQ(b.texts("SELECT value_json || ' ' || set_by FROM settings WHERE key='device_label'"),
              std::vector<std::string>{"\" Laptop Two \" remote:dev-a"});
    // Here, no rename of its own: the label the device reported reaches the row through the
    // directive's result.
    EXPECT_EQ(renamed_here(), 0u);
    // The result must be recorded as a success, and the label in this store must now match the one
    // on the device.
    EXPECT_EQ(a.number("SELECT result_ok FROM issued_directives WHERE peer='dev-b'"), 1);
    EXPECT_EQ(b_label_at(a), " Laptop Two ");
}

TEST_F(DeviceRenameOnDevice, ARefusalOnTheDeviceFailsTheRenameAndChangesNothing) {
    // Both sides are read beforehand, since the refusal must leave the label alone in either
    // store.
    const std::string before_here = b_label_at(a);
    const std::string before_there = b_label_at(b);
    // Blanks pass this helper, which applies no label rule on this road; the device refuses them.
    const RemoteAnswer answer = rename_b("   ");
    EXPECT_FALSE(answer.ok);
    // The caller gets a general code for a rename that the device turned down; the device's own
    // reason is kept in the stored result, as checked below.
    EXPECT_EQ(answer.code, "device_rename_failed");
    // Both deliveries still say "ok", because a refused operation is an ordinary answer that
    // travels back like a successful one.
    EXPECT_EQ(to_b, std::vector<std::string>{"ok"});
    EXPECT_EQ(to_a, std::vector<std::string>{"ok"});
    EXPECT_EQ(a.texts("SELECT result_ok || ' ' || result_summary FROM issued_directives WHERE peer='dev-b'"),
              std::vector<std::string>{"0 invalid_device_label"});
    EXPECT_EQ(b_label_at(a), before_here);
    EXPECT_EQ(b_label_at(b), before_there);
    // The audit chain here gets no rename entry either, as on the successful path, because the
    // rename itself is the device's affair.
    EXPECT_EQ(renamed_here(), 0u);
}

}  // namespace
}  // namespace ct::remote::store::testing
