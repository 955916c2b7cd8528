// Creating pending approvals over a real runtime and approvals database: the merge of a
// recent duplicate, levels and scope options, the refusals that leave nothing behind, and
// one sealed request per approver device.
#include "ct-remote/approvals/create.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ct-records/record.hpp"
#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::ApprovalKind;
using ct::records::ApprovalLevel;
using ct::records::ScopeOption;
using ct::records::Tier;

// Every test here starts with one paired device that may approve, including requests that need the
// strong level. Without it each creation would end in `no_approver` before reaching what the test
// is about.
class ApprovalCreate : public EngineTest {
  protected:
    ApprovalCreate() { pair("dev-phone"); }

    // Nothing of a refused creation is left but its one rejection entry.
    void expect_refused_without_trace(const std::string& code, const std::string& label) {
        // The counts cover the whole database and not one request, so this check only works in a
        // test where no creation has succeeded before. It covers each place that a successful
        // creation writes to: the row, the outbox, the delivery setting and the audit entry.
        EXPECT_EQ(row_count(), 0) << label;
        EXPECT_EQ(outbox_count(), 0) << label;
        EXPECT_EQ(number("SELECT COUNT(*) FROM settings WHERE key LIKE 'delivery:%'"), 0) << label;
        EXPECT_EQ(number("SELECT COUNT(*) FROM remote_audit WHERE json_extract(entry_json,'$.op')='approval_requested'"),
                  0)
            << label;
        const auto rejected = last_entry("approval_rejected");
        // The assertion leaves only this helper, not the calling test, and keeps the lines below
        // from reading an entry that is not there.
        ASSERT_TRUE(rejected) << label;
        EXPECT_EQ((*rejected)["reason"], ct::base::json::text(code)) << label;
        // The refused request has no approval to refer to, so the entry carries an empty id
        // instead of one that could not be found anywhere.
        EXPECT_EQ((*rejected)["approval_id"], "") << label;
        EXPECT_EQ((*rejected)["ok"], false) << label;
    }
};

// Follows one successful creation through all its results: the returned request, the stored row,
// one envelope for the approver, an empty delivery list, the audit entry and the staged operation.
// They are tied together by the approval id.
TEST_F(ApprovalCreate, ANewApprovalWritesItsRowEnvelopeSettingAuditAndStagedOperation) {
    const auto request = create(use_input());
    ASSERT_TRUE(request.ok()) << code_of(request);
    EXPECT_EQ(request->approval_id.size(), 26u);
    EXPECT_EQ(request->merged_count, 1u);
    EXPECT_EQ(request->requester.device_id, "dev-own");
    EXPECT_EQ(request->requester.label, "Desk");
    EXPECT_EQ(request->requester.protection.kind.text(), "software_key");
    EXPECT_EQ(request->agent.runtime.text(), "codex");
    EXPECT_EQ(request->agent.user, "1000");
    EXPECT_EQ(request->agent.pid, kAgentPid);
    EXPECT_EQ(request->delivery.escalate_after_s, 30u);
    EXPECT_EQ(request->min_level, ApprovalLevel::quick);
    EXPECT_EQ(request->exp, kEngineStart + 600);  // the configuration's default class lifetime
    EXPECT_EQ(request->nonce.size(), 22u);

    const std::string& id = request->approval_id;
    EXPECT_EQ(row_state(id), "waiting");
    EXPECT_EQ(text("SELECT kind FROM pending_approvals WHERE id=?1", {SqlValue(id)}), "use");
    EXPECT_EQ(text("SELECT session_id FROM pending_approvals WHERE id=?1", {SqlValue(id)}), "s-1");
    EXPECT_EQ(number("SELECT agent_pid FROM pending_approvals WHERE id=?1", {SqlValue(id)}), kAgentPid);
    // The stored text must equal the canonical text of the returned request exactly, so a member
    // changed after storing would show up here.
    EXPECT_EQ(text("SELECT request_json FROM pending_approvals WHERE id=?1", {SqlValue(id)}),
              ct::records::approval_request_canonical_text(*request).value());
    // The digest covers the members creation added to the canonical request.
    const auto stored = load_pending_approval(store(), id);
    ASSERT_TRUE(stored.ok());
    // The digest is computed again from what was stored. If a member were added or changed after
    // the digest was taken, the two would differ.
    EXPECT_EQ(ct::records::approval_digest(stored->canonical).value(), request->digest);
    EXPECT_EQ(stored->canonical.extra_fields["session_id"], "s-1");
    // 43200 is the configured default for the unlock lifetime; a stored `unlock_ttl` setting
    // replaces it, as a later test shows.
    EXPECT_EQ(stored->canonical.extra_fields["unlock_ttl_s"], 43200);
    EXPECT_TRUE(stored->canonical.extra_fields["execution_sha256"].is_string());

    EXPECT_EQ(texts("SELECT json_extract(envelope_json,'$.to') FROM remote_outbox"),
              std::vector<std::string>{"dev-phone"});
    // The delivery record exists from the start as an empty list, under a key made of `delivery:`
    // and the approval id.
    EXPECT_EQ(text("SELECT value_json FROM settings WHERE key=?1", {SqlValue("delivery:" + id)}), "[]");
    const auto requested = last_entry("approval_requested");
    ASSERT_TRUE(requested);
    EXPECT_EQ((*requested)["approval_id"], ct::base::json::text(id));
    EXPECT_EQ((*requested)["kind"], "use");
    EXPECT_EQ((*requested)["tier"], "T0");
    EXPECT_EQ((*requested)["min_level"], "quick");
    EXPECT_EQ((*requested)["agent_pid"], kAgentPid);
    EXPECT_EQ((*requested)["digest"], ct::base::json::text(request->digest));
    EXPECT_TRUE(staged(id));
    // At least one wake-up is needed once the envelope is in the outbox. The exact number is left
    // open.
    EXPECT_GE(woken, 1);
}

// A merge returns the existing approval with a higher count. It adds no row and sends no second
// envelope, so the approver is not asked twice for the same thing.
TEST_F(ApprovalCreate, AnEqualUseOfTheSameSessionWithin29SecondsIsMerged) {
    const auto first = create(use_input());
    ASSERT_TRUE(first.ok()) << code_of(first);
    clock->now += 10;
    const auto second = create(use_input());
    ASSERT_TRUE(second.ok()) << code_of(second);
    EXPECT_EQ(second->approval_id, first->approval_id);
    EXPECT_EQ(second->merged_count, 2u);
    EXPECT_EQ(row_count(), 1);
    EXPECT_EQ(outbox_count(), 1);
    // The count is read back from the database because the returned request alone would not show
    // that the merge was stored.
    const auto stored = load_pending_approval(store(), first->approval_id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->request.merged_count, 2u);

    // The clock has moved by 10 and then 20 seconds. The third request comes only 20 seconds after
    // the merge but 30 after the first creation, so the window runs from the first request and a
    // merge does not extend it.
    clock->now += 20;  // 30 s after the first
    const auto third = create(use_input());
    ASSERT_TRUE(third.ok()) << code_of(third);
    EXPECT_NE(third->approval_id, first->approval_id);
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(outbox_count(), 2);
}

// Each round creates a plain T0 use in session `s-1` and one second later a request that differs
// in a single respect. The time is well inside the window, so only that difference can be what
// prevents the merge.
TEST_F(ApprovalCreate, RequestsThatAreNeverMergedTable) {
    struct Case {
        const char* name;
        std::string session;
        Tier tier;
        const char* kind;
    };
    const Case cases[] = {
        {"another session", "s-2", Tier::T0, "use"},
        {"tier T2", "s-1", Tier::T2, "use"},
        {"unlock", "s-1", Tier::T0, "unlock"},
        {"admin", "s-1", Tier::T0, "admin"},
    };
    for (const Case& c : cases) {
        Json canonical = use_canonical();
        OperationRequest input = use_input(c.session, canonical);
        ASSERT_TRUE(create(use_input()).ok()) << c.name;
        // An unlock names no credential, so it is removed from the canonical request here and from
        // the input below. Creation refuses an unlock that still has one with
        // `invalid_approval_request`.
        canonical["kind"] = ct::base::json::text(c.kind);
        if (std::string(c.kind) == "unlock")
            canonical.erase("credential");
        // The input is built again from the edited canonical request so that both describe the
        // same thing.
        input = use_input(c.session, canonical);
        input.tier = c.tier;
        if (std::string(c.kind) == "unlock") {
            input.credential.reset();
            input.operation.reset();
        }
        // Counted after the plain request was created, so the increase by one belongs to the
        // second request alone.
        const auto before = row_count();
        clock->now += 1;
        const auto other = create(std::move(input));
        ASSERT_TRUE(other.ok()) << c.name << ": " << code_of(other);
        EXPECT_EQ(other->merged_count, 1u) << c.name;
        EXPECT_EQ(row_count(), before + 1) << c.name;
        clock->now += 60;  // the next case starts outside every window
    }
}

// The previous table has the T2 request arriving second; here it is the one already waiting. Both
// sides have to qualify for a merge. Otherwise a T0 request would join an approval that was
// created under the stricter T2 rules.
TEST_F(ApprovalCreate, AWaitingT2DuplicateIsNoMergeTargetForAT0Request) {
    OperationRequest strong = use_input();
    strong.tier = Tier::T2;
    const auto first = create(std::move(strong));
    ASSERT_TRUE(first.ok()) << code_of(first);
    clock->now += 5;
    const auto second = create(use_input());
    ASSERT_TRUE(second.ok()) << code_of(second);
    EXPECT_NE(second->approval_id, first->approval_id);
    EXPECT_EQ(second->merged_count, 1u);
}

// T2 requests, unlocks and admin requests need the strong level and offer only a single use,
// whatever the caller proposes. The others keep the proposed scopes in a cleaned list. A requested
// scope outside the final list falls back to `per_use`: the T1 row asks for `standing_device`,
// which is not among its choices.
TEST_F(ApprovalCreate, LevelsAndScopeOptionsTable) {
    struct Case {
        const char* name;
        Tier tier;
        const char* kind;
        std::vector<ScopeOption> choices;
        ScopeOption requested;
        ApprovalLevel min_level;
        std::vector<ScopeOption> options;
        ScopeOption chosen;
    };
    // The proposal has a duplicate and does not begin with `per_use`. The expected lists show both
    // put right: `per_use` comes first and `per_session` appears once.
    const std::vector<ScopeOption> many{ScopeOption::per_session, ScopeOption::per_use, ScopeOption::per_session,
                                        ScopeOption::remember_1h};
    const Case cases[] = {
        {"T0 use", Tier::T0, "use", many, ScopeOption::remember_1h, ApprovalLevel::quick,
         {ScopeOption::per_use, ScopeOption::per_session, ScopeOption::remember_1h}, ScopeOption::remember_1h},
        {"T1 outside", Tier::T1, "use", many, ScopeOption::standing_device, ApprovalLevel::quick,
         {ScopeOption::per_use, ScopeOption::per_session, ScopeOption::remember_1h}, ScopeOption::per_use},
        {"T2", Tier::T2, "use", many, ScopeOption::per_session, ApprovalLevel::strong, {ScopeOption::per_use},
         ScopeOption::per_use},
        {"unlock", Tier::T0, "unlock", many, ScopeOption::per_session, ApprovalLevel::strong, {ScopeOption::per_use},
         ScopeOption::per_use},
        {"admin", Tier::T0, "admin", many, ScopeOption::per_session, ApprovalLevel::strong, {ScopeOption::per_use},
         ScopeOption::per_use},
    };
    int n = 0;
    for (const Case& c : cases) {
        Json canonical = use_canonical();
        canonical["kind"] = ct::base::json::text(c.kind);
        if (std::string(c.kind) == "unlock")
            canonical.erase("credential");
        // The clock stands still during this loop, so each case gets its own session, `s-0`, `s-1`
        // and so on. Otherwise a request could be merged into that of an earlier case and return
        // its levels and scopes.
        OperationRequest input = use_input("s-" + std::to_string(n++), canonical);
        if (std::string(c.kind) == "unlock") {
            input.credential.reset();
            input.operation.reset();
        }
        input.tier = c.tier;
        input.scope_choices = c.choices;
        input.requested_scope = c.requested;
        const auto request = create(std::move(input));
        ASSERT_TRUE(request.ok()) << c.name << ": " << code_of(request);
        EXPECT_EQ(request->min_level, c.min_level) << c.name;
        EXPECT_EQ(request->scope_options, c.options) << c.name;
        EXPECT_EQ(request->requested_scope, c.chosen) << c.name;
    }
}

// Each case spoils one aspect of an otherwise valid request. The database is shared by all cases,
// so anything left behind by one refusal would also fail the checks of those after it.
TEST_F(ApprovalCreate, RefusalsLeaveOnlyTheirRejectionEntryTable) {
    struct Case {
        const char* name;
        std::function<void(OperationRequest&)> edit;
        const char* code;
    };
    // Returns an edit that works on a copy of the canonical request, sets the value at the JSON
    // pointer and puts the copy back. The credential and operation beside it are left alone. The
    // value is captured by copy because the edit runs long after this call has returned.
    const auto canonical_edit = [](const char* pointer, Json value) {
        return [pointer, value](OperationRequest& input) {
            Json canonical = *input.canonical;
            canonical[Json::json_pointer(pointer)] = value;
            input.canonical = JsonBox(std::move(canonical));
        };
    };
    // The last two cases change the operation or the credential beside the canonical request but
    // not the canonical request itself. The two descriptions then disagree, which gives
    // `digest_mismatch`: what would be carried out must be what the approver is shown.
    const Case cases[] = {
        {"agent pid 0", canonical_edit("/agent/pid", 0), "invalid_request_identity"},
        {"version 2", canonical_edit("/v", 2), "invalid_request_identity"},
        {"another requester", canonical_edit("/requester", "dev-other"), "invalid_request_identity"},
        {"empty session",
         [](OperationRequest& input) { input.context = JsonBox(json_of(R"({"session_id":""})")); },
         "invalid_request_identity"},
        {"unlock with a credential",
         [](OperationRequest& input) {
             // The operation is cleared as an unlock requires, which leaves the credential as the
             // part that does not belong.
             Json canonical = *input.canonical;
             canonical["kind"] = "unlock";
             input.canonical = JsonBox(std::move(canonical));
             input.operation.reset();
         },
         "invalid_approval_request"},
        {"operation not the canonical one",
         [](OperationRequest& input) { input.operation->path = "/repos/y"; }, "digest_mismatch"},
        {"credential not the canonical one", [](OperationRequest& input) { input.credential->ref = "other"; },
         "digest_mismatch"},
    };
    for (const Case& c : cases) {
        OperationRequest input = use_input();
        c.edit(input);
        const auto request = create(std::move(input));
        EXPECT_EQ(code_of(request), c.code) << c.name;
        expect_refused_without_trace(c.code, c.name);
    }
}

// The lifetime of 600 seconds added to a clock 10 below the largest 64-bit value would overflow.
// The sum has to be checked before it is used, because signed overflow is undefined in C++.
TEST_F(ApprovalCreate, AnExpiryPastTheClockLimitIsInvalidJson) {
    clock->now = std::numeric_limits<std::int64_t>::max() - 10;
    const auto request = create(use_input());
    EXPECT_EQ(code_of(request), "invalid_json");
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(outbox_count(), 0);
    // Counts every setting, which works because this test stores none itself.
    EXPECT_EQ(number("SELECT COUNT(*) FROM settings"), 0);
    // A clock this far out has no canonical timestamp either, so not even the rejection
    // reaches the chain: the chain stays as it was.
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_audit"), 0);
}

// A stored 0 is raised to 1, so the delay never becomes zero. Without the setting the first test
// of this fixture sees 30.
TEST_F(ApprovalCreate, EscalationDelayFromTheSetting) {
    ASSERT_EQ(code_of(put_setting_u64(store(), "presence.escalate_after_s", 0, "local", 1)), "ok");
    const auto request = create(use_input());
    ASSERT_TRUE(request.ok()) << code_of(request);
    EXPECT_EQ(request->delivery.escalate_after_s, 1u);
}

// Each stored setting takes the place of a value seen without it: the label `Desk` and the unlock
// lifetime of 43200. The lifetime is part of the canonical request and therefore of its digest,
// while the epoch is read from the stored approval.
TEST_F(ApprovalCreate, TheSettingsOfUnlockLifetimeEpochAndLabelAreUsed) {
    ASSERT_EQ(code_of(put_setting_u64(store(), "unlock_ttl", 60, "local", 1)), "ok");
    ASSERT_EQ(code_of(put_setting_u64(store(), "epoch", 3, "local", 1)), "ok");
    ASSERT_EQ(code_of(put_setting_text(store(), "device_label", "Work laptop", "local", 1)), "ok");
    const auto request = create(use_input());
    ASSERT_TRUE(request.ok()) << code_of(request);
    EXPECT_EQ(request->requester.label, "Work laptop");
    const auto stored = load_pending_approval(store(), request->approval_id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->canonical.extra_fields["unlock_ttl_s"], 60);
    EXPECT_EQ(stored->epoch, 3u);
}

// The class matches the credential of the standard request, so its 120 seconds replace the default
// of 600.
TEST_F(ApprovalCreate, TheClassesSettingSetsTheExpiryAndABadOneRefusesTheRequest) {
    ASSERT_EQ(code_of(put_setting_json(store(), "classes",
                                       json_of(R"({"gh":{"match":{"credential":"github/*"},"exp_s":120}})"), "dev-phone",
                                       1)),
              "ok");
    const auto request = create(use_input());
    ASSERT_TRUE(request.ok()) << code_of(request);
    EXPECT_EQ(request->exp, kEngineStart + 120);

    // The same key is written again, now with a text as the lifetime. The class still matches, so
    // creation has to fail; falling back to the default would hide the broken setting.
    ASSERT_EQ(code_of(put_setting_json(store(), "classes",
                                       json_of(R"({"gh":{"match":{"credential":"github/*"},"exp_s":"soon"}})"),
                                       "dev-phone", 1)),
              "ok");
    clock->now += 60;
    // The new session and the 60 seconds keep the first approval from being a merge target, so the
    // class really has to be evaluated again. The one row counted afterwards is that first
    // approval.
    EXPECT_EQ(code_of(create(use_input("s-2"))), "invalid_approval_class");
    EXPECT_EQ(row_count(), 1);
}

// Starts without a paired approver, because the table below sets up the devices of each case
// itself.
class ApprovalCreateDevices : public EngineTest {};

TEST_F(ApprovalCreateDevices, WhoReceivesTheRequestTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> devices;  // caps of dev-0, dev-1, …
        Tier tier;
        const char* code;
        std::vector<std::string> recipients;
    };
    // A T2 request needs at least one device able to approve strongly. Once there is one, the
    // quick approver receives the request as well, which is why both devices are listed in the
    // third row. Devices that can only sync or execute never receive it.
    const Case cases[] = {
        {"sync and execute only", {{"sync"}, {"execute"}}, Tier::T0, "no_approver", {}},
        {"quick only, strong needed", {{"approve_quick"}}, Tier::T2, "no_approver", {}},
        {"strong and quick, strong needed", {{"approve_strong"}, {"approve_quick"}}, Tier::T2, "ok",
         {"dev-0", "dev-1"}},
        {"an executor beside an approver", {{"execute"}, {"approve_quick"}}, Tier::T0, "ok", {"dev-1"}},
    };
    for (const Case& c : cases) {
        // Devices and envelopes of the previous case would add recipients, and a waiting approval
        // could be merged into or spoil the row count. All three tables are therefore emptied
        // before each case.
        exec("DELETE FROM devices");
        exec("DELETE FROM remote_outbox");
        exec("DELETE FROM pending_approvals");
        for (std::size_t i = 0; i < c.devices.size(); ++i)
            pair_with_caps("dev-" + std::to_string(i), c.devices[i]);
        OperationRequest input = use_input();
        input.tier = c.tier;
        const auto request = create(std::move(input));
        EXPECT_EQ(code_of(request), c.code) << c.name;
        // Ordered by `seq` so that the envelopes can be compared as a list; they come in the order
        // the devices were paired.
        EXPECT_EQ(texts("SELECT json_extract(envelope_json,'$.to') FROM remote_outbox ORDER BY seq"), c.recipients)
            << c.name;
        if (std::string(c.code) != "ok") {
            EXPECT_EQ(row_count(), 0) << c.name;
        }
        clock->now += 60;
    }

    // This device's own row, able to approve as it is when its keys are in a TPM, never receives
    // its own request, and alone it is nobody to ask.
    for (const bool other : {true, false}) {
        exec("DELETE FROM devices");
        exec("DELETE FROM remote_outbox");
        exec("DELETE FROM pending_approvals");
        // This device gets both capabilities, so nothing but its identity can be the reason for
        // leaving it out.
        pair_with_caps(runtime->own_device_id(), {"approve_quick", "approve_strong"});
        if (other)
            pair_with_caps("dev-1", {"approve_strong"});
        OperationRequest input = use_input();
        input.tier = Tier::T2;
        // With `dev-1` present the request goes to it alone. Without it the answer is
        // `no_approver`, although a strong approver is still listed in the table.
        EXPECT_EQ(code_of(create(std::move(input))), other ? "ok" : "no_approver");
        EXPECT_EQ(texts("SELECT json_extract(envelope_json,'$.to') FROM remote_outbox ORDER BY seq"),
                  other ? std::vector<std::string>{"dev-1"} : std::vector<std::string>{});
        clock->now += 60;
    }
}

// Only two kinds change their name: `pcp_tpm` becomes `windows_hello` and `software` becomes
// `software_key`. The others pass through as they are, including one the code has never heard of,
// so a newer device can still be described.
TEST(ApprovalCreateForms, ProtectionKindOfEachKeyKindTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"secure_enclave", "secure_enclave"}, {"tpm2", "tpm2"},
        {"pcp_tpm", "windows_hello"},         {"windows_hello", "windows_hello"},
        {"software", "software_key"},         {"nitro_enclave_ephemeral", "nitro_enclave_ephemeral"},
        {"kms_asymmetric", "kms_asymmetric"}, {"webcrypto", "webcrypto"},
        {"yubikey_piv", "yubikey_piv"},       {"a-new-kind", "a-new-kind"},
    };
    for (const auto& [key, protection] : cases)
        EXPECT_EQ(protection_kind_for_key_kind(ct::records::KeyKind::parse(key)).text(), protection) << key;
}

// Any text is accepted as a runtime name, known or not. A number or null is `invalid_json` and is
// not turned into a text.
TEST(ApprovalCreateForms, AgentRuntimeFromAValue) {
    EXPECT_EQ(agent_runtime_from_value(Json("claude-code")).value().text(), "claude-code");
    EXPECT_EQ(agent_runtime_from_value(Json("my-agent")).value().text(), "my-agent");
    EXPECT_EQ(code_of(agent_runtime_from_value(Json(3))), "invalid_json");
    EXPECT_EQ(code_of(agent_runtime_from_value(Json(nullptr))), "invalid_json");
}

// The result keeps the input order, `c` before `b`, and is sorted neither by id nor by strength.
// `self` is dropped despite its strong capability, while `a` and `d` are dropped for having none
// that approves.
TEST(ApprovalCreateForms, ApproverDevicesKeepTheirOrderAndLeaveThisDeviceOut) {
    std::vector<ct::records::DeviceRecord> devices;
    for (const auto& [id, cap] : std::vector<std::pair<std::string, std::string>>{
             {"c", "approve_strong"}, {"a", "sync"}, {"self", "approve_strong"}, {"b", "approve_quick"}, {"d", "execute"}}) {
        // Starts from a complete record and replaces only the capabilities, so the parsing below
        // can't fail for a missing member.
        Json value = ct::test::device_record_value(id);
        value["caps"] = Json::array({ct::base::json::text(cap)});
        devices.push_back(ct::records::from_value<ct::records::DeviceRecord>(value).value());
    }
    std::vector<std::string> kept;
    for (const auto& device : filter_approver_devices(devices, "self"))
        kept.push_back(device.device_id);
    EXPECT_EQ(kept, (std::vector<std::string>{"c", "b"}));
}

}  // namespace
}  // namespace ct::remote::store::testing
