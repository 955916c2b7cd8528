// A real remote runtime over a real approvals database and vault in a temporary folder: this
// helper's own device, a hand-set clock, scripted production side effects and phone-like
// test devices that answer with signed decisions. What the approval engine's tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "store_fixture.hpp"
#include "support/in_memory_remote.hpp"
#include "support/key_signer.hpp"
#include "support/pairing_test_device.hpp"

namespace ct::remote::store::testing {

// The constructor writes this into the shared clock and decision_for stamps issued_at from that
// same clock, so requests and answers sit on one timeline. A test that needs a later moment
// changes clock->now rather than this constant.
inline constexpr std::int64_t kEngineStart = 1'718'000'000;
// The same id is written out as "requester" in use_canonical, so a new value here has to be copied
// there too.
inline constexpr std::string_view kOwnDevice = "dev-own";
inline constexpr std::string_view kAccount = "acct-1";
// The uid 1000 and the pid below it, 4242, also stand as literals in use_canonical's agent.
// use_input builds the requester key from the constants and expect_client_gone_entry compares the
// audit entry with them, so all these places have to change together.
inline constexpr std::uint32_t kAgentUid = 1000;
inline constexpr std::uint32_t kAgentPid = 4242;

inline Json engine_own_device() {
    Json own = ct::test::device_record_value(kOwnDevice);
    own["label"] = "Desk";
    return own;
}

// The canonical request of a use as the pipeline builds it (no nonce or exp yet).
inline Json use_canonical() {
    // The compiler joins the adjacent raw strings before they are parsed, so a comma between two
    // members has to sit inside one of the pieces. Method, host, path and query keys are repeated
    // in use_input's operation, and a test that changes one side has to change the other to keep
    // describing the same call.
    return json_of(
        R"({"v":1,"kind":"use","requester":"dev-own","credential":"github/main","action":{"kind":"httpRequest"},)"
        R"("method":"GET","host":"api.example.com","path":"/repos/x","query_keys":["page"],)"
        R"("agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,)"
        R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
        R"("purpose":"list repos"})");
}

// Gives each test a running engine and the means to drive it from both ends. A test turns
// use_input into a pending request through create or created, lets a device from pair answer it
// with decision_for, and reads the outcome back with SQL from the tables the runtime wrote. Clock,
// directory and production are held here as well as handed to the runtime, so a test can steer
// them while the engine runs and they outlive a call to build_runtime.
class EngineTest : public StoreTest {
  protected:
    std::shared_ptr<ManualRemoteClock> clock = std::make_shared<ManualRemoteClock>();
    std::shared_ptr<ScriptedDirectory> directory = std::make_shared<ScriptedDirectory>();
    std::shared_ptr<ct::test::ScriptedProduction> production = std::make_shared<ct::test::ScriptedProduction>();
    std::shared_ptr<RemoteRuntime> runtime;
    // Points into the store that the runtime owns. Each build_runtime sets it anew, so a copy
    // taken earlier must not be used after a rebuild.
    SqliteApprovalStore* sqlite = nullptr;
    // Held through pointers so that the references pair returns stay valid when a later pair makes
    // the vector grow.
    std::vector<std::unique_ptr<ct::test::PairingTestDevice>> devices;
    // Counts waiter calls over the whole test. A rebuild does not set it back to zero, so compare
    // it with a value read just before the step under test.
    int woken = 0;

    EngineTest() {
        // Set before the runtime is built, so that whatever reads the clock during construction
        // already sees the start time.
        clock->now = kEngineStart;
        build_runtime();
    }

    // The runtime over the test's database, with `config` as its approval configuration,
    // `other` (when given) as its production side effects instead of the scripted ones, `own`
    // as its own device record and the signers of its approval keys (none by default); a
    // runtime built before is let go first.
    void build_runtime(ApprovalConfig config = {}, std::shared_ptr<ApprovalProduction> other = nullptr,
                       Json own = engine_own_device(), std::shared_ptr<RemoteSigner> quick_signer = nullptr,
                       std::shared_ptr<RemoteSigner> strong_signer = nullptr) {
        // This drops just the fixture's own reference. A test that kept a copy of the pointer
        // keeps the old runtime and its store alive beside the new one, both over the same
        // database file. Until the new store is made, `sqlite` points at nothing usable.
        runtime.reset();
        auto connection = open_state_store(db_path());
        EXPECT_TRUE(connection.ok());
        SqliteStoreParts parts{std::move(*connection), vault_metadata, directory,
                               OutboundContext{std::string(kOwnDevice), std::string(kAccount), clock,
                                               software_key_of(0x31)}};
        auto owned = std::make_unique<SqliteApprovalStore>(std::move(parts));
        // The raw pointer has to be taken before the move below, which leaves `owned` null.
        sqlite = owned.get();
        RuntimeParts runtime_parts;
        runtime_parts.store = std::move(owned);
        runtime_parts.clock = clock;
        // The cast gives both arms of the conditional the same type, since `production` is
        // declared with the scripted class. When `other` is passed, the runtime does not get the
        // scripted object, and expectations on `production` say nothing about it.
        runtime_parts.production = other ? std::move(other) : std::shared_ptr<ApprovalProduction>(production);
        runtime_parts.own_device = JsonBox(std::move(own));
        runtime_parts.quick_signer = std::move(quick_signer);
        runtime_parts.strong_signer = std::move(strong_signer);
        runtime_parts.account_id = std::string(kAccount);
        runtime_parts.local_audit = vault_metadata;
        runtime_parts.approval_config = std::move(config);
        runtime = std::make_shared<RemoteRuntime>(std::move(runtime_parts));
        // Each new runtime gets its own waiter, which is why the count carries on across rebuilds.
        // The lambda holds a bare pointer to the fixture, so the runtime must not wake anyone
        // after the test object is gone.
        runtime->add_waiter([this] { ++woken; });
    }

    // A phone-like device of the account, trusted as a finished pairing leaves it.
    ct::test::PairingTestDevice& pair(std::string id, ct::test::PairingTestDevice::Options options = {}) {
        devices.push_back(std::make_unique<ct::test::PairingTestDevice>(std::move(id), options));
        // Comparing the code instead of a bare success flag puts the actual error code into the
        // failure message.
        EXPECT_EQ(code_of(insert_device(store(), devices.back()->record(), kAccount, 1)), "ok");
        return *devices.back();
    }
    // A device of the account with exactly these capabilities (and the approval keys they need).
    void pair_with_caps(std::string id, std::vector<std::string> caps) {
        // The capabilities are appended to whatever this record starts with, so "exactly" holds as
        // long as the helper's record lists none itself.
        Json device = ct::test::device_record_value(id);
        for (const std::string& cap : caps) {
            device["caps"].push_back(ct::base::json::text(cap));
            // The signer is a temporary and its key is stored without it. Such a device is not
            // added to `devices` either, so it can be asked for an approval but has nothing here
            // to sign one with; use pair for a device that answers.
            if (cap == "approve_quick")
                device["ak_q"] = ct::test::KeySigner().approval_key();
            if (cap == "approve_strong")
                device["ak_s"] = ct::test::KeySigner().approval_key();
        }
        EXPECT_EQ(code_of(insert_device(store(), ct::records::from_value<ct::records::DeviceRecord>(device).value(),
                                        kAccount, 1)),
                  "ok");
    }

    OperationRequest use_input(std::string session = "s-1", Json canonical = use_canonical()) {
        OperationRequest input;
        input.canonical = JsonBox(std::move(canonical));
        Json context = Json::object();
        // The session goes into the context and not into the canonical request: use_input("s-1")
        // and use_input("s-2") differ in session while their canonical requests are equal.
        context["session_id"] = ct::base::json::text(session);
        input.context = JsonBox(std::move(context));
        input.requester = RequesterKey{kAgentUid, kAgentPid};
        input.binding.label = "httpRequest";
        // The token in these bytes appears in neither the canonical request nor the operation, so
        // finding it in a stored row would mean the binding itself had been written there.
        input.binding.bytes = ct::base::SecretBuffer(std::string_view("GET /repos/x token=s3cret"));
        input.tier = ct::records::Tier::T0;
        input.level = ct::records::ApprovalLevel::quick;
        // The offered choices hold per_session alone, while the scope asked for below is per_use.
        // Tests about scope have to set both fields deliberately.
        input.scope_choices = {ct::records::ScopeOption::per_session};
        input.requested_scope = ct::records::ScopeOption::per_use;
        input.credential = ct::records::from_value<ct::records::Credential>(
                               json_of(R"({"ref":"github/main","kind":"static","display":"GitHub","proxy_only":false})"))
                               .value();
        input.operation = ct::records::from_value<ct::records::Operation>(
                              json_of(R"({"summary":"GET /repos/x","method":"GET","host":"api.example.com",)"
                                      R"("path":"/repos/x","query_keys":["page"],"body_bytes":0})"))
                              .value();
        return input;
    }

    ct::base::Result<ct::records::ApprovalRequest> create(OperationRequest input) {
        return create_pending_approval(*runtime, std::move(input));
    }

    // A request that must be created.
    ct::records::ApprovalRequest created(OperationRequest input) {
        auto request = create(std::move(input));
        // ASSERT macros need a function returning void, so a failure is recorded here and a
        // default request is returned. The test runs on with an empty approval_id, and the later
        // failures then follow from this one.
        EXPECT_TRUE(request.ok()) << code_of(request);
        return request.ok() ? *request : ct::records::ApprovalRequest{};
    }

    // The device's signed answer to a stored request.
    ct::records::ApprovalDecision decision_for(ct::test::PairingTestDevice& device,
                                               const ct::records::ApprovalRequest& request,
                                               ct::records::Decision answer = ct::records::Decision::allow,
                                               ct::records::ApprovalLevel level = ct::records::ApprovalLevel::quick) {
        ct::records::ApprovalDecision decision;
        decision.approval_id = request.approval_id;
        // Digest and nonce are copied from the request passed in, so a test gets a mismatching but
        // properly signed answer by altering its copy of the request first.
        decision.digest = request.digest;
        decision.nonce = request.nonce;
        decision.decision = answer;
        decision.level = level;
        decision.approver = device.id();
        decision.approver_kind = ct::records::DecisionApproverKind::parse("device");
        // Read at the time of the call: move the clock before calling this to get a later answer,
        // or afterwards to let the answer age.
        decision.issued_at = clock->now;
        // Signing comes last, once every field above is set. A field changed on the returned
        // decision is no longer the one that was signed.
        return device.sign_decision(std::move(decision));
    }

    std::vector<std::string> chain_ops() {
        return texts("SELECT json_extract(entry_json,'$.op') FROM remote_audit ORDER BY seq");
    }
    std::int64_t outbox_count() { return number("SELECT COUNT(*) FROM remote_outbox"); }
    std::int64_t row_count() { return number("SELECT COUNT(*) FROM pending_approvals"); }
    std::optional<std::string> row_state(const std::string& id) {
        return text("SELECT state FROM pending_approvals WHERE id=?1", {SqlValue(id)});
    }
    // The newest entry wins: with the same op at seq 3 and seq 7, the one at 7 is returned.
    // Nothing is returned when the chain has no such op, which tests can use to check that an
    // event was not recorded.
    std::optional<Json> last_entry(std::string_view op) {
        auto entry = text("SELECT entry_json FROM remote_audit WHERE json_extract(entry_json,'$.op')=?1 "
                          "ORDER BY seq DESC LIMIT 1",
                          {SqlValue(std::string(op))});
        if (!entry)
            return std::nullopt;
        return json_of(*entry);
    }
    // The chain's last "client_timeout_observed": the agent's own ids, its client gone while
    // waiting under a budget of `budget_s`.
    void expect_client_gone_entry(std::int64_t budget_s) {
        const auto entry = last_entry("client_timeout_observed");
        // Stops this helper before the empty optional is read, but not the calling test, which
        // carries on after the recorded failure.
        ASSERT_TRUE(entry);
        EXPECT_EQ((*entry)["agent_pid"], kAgentPid);
        EXPECT_EQ((*entry)["uid"], kAgentUid);
        EXPECT_EQ((*entry)["reason"], "client_disconnected_while_waiting");
        EXPECT_EQ((*entry)["runtime_budget_s"], budget_s);
    }
    bool staged(const std::string& id) {
        // The lock is held until the return. False also covers a state that could not be locked,
        // so a test expecting "not staged" should know the state is still usable.
        auto state = runtime->lock_remote_state();
        return state && state->maps().retries.contains(id);
    }
};

}  // namespace ct::remote::store::testing
